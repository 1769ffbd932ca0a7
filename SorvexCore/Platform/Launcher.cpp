/*
 * Finds programs in the folders of PATH and starts them through Process, either collecting their
 * output or only waiting for a launcher to report. Collecting rests on one poll loop over the two
 * output pipes and a third, the wake pipe, into which the exit callback writes a byte. That byte
 * lets the loop stop when the program ends, even if a background child still holds the output
 * pipes open.
 */
#include "SorvexCore/Platform/Launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace sorvex {

std::optional<std::filesystem::path> findProgramOnPath(std::string_view name) {
  const char* variable = std::getenv("PATH");
  std::string_view folders = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
  // With PATH set to "/a::b:/c" only /a and /c are tried, in that order.
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // Empty and relative entries would make the working folder decide what runs.
    if (!folder.empty() && folder.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

namespace {

// Appends what the descriptor has; false at its end or on an error other than "try again".
bool appendAvailable(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    // One successful read per call, so that the caller's poll loop takes turns between the streams
    // and neither pipe is left full for long.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

std::expected<ProgramOutput, ProcessLaunchError> runProgram(ProcessOptions options) {
  auto wake = makePipe();
  if (!wake) return std::unexpected(ProcessLaunchError{options.executable, wake.error()});
  // Shared between this call and the exit callback, so the write end stays open until both have
  // let go of it.
  auto wakeWriter = std::make_shared<OwnedFD>(std::move(wake->writeEnd));

  // These settings replace whatever the caller put in `options`; the loop below needs both outputs
  // to be pipes.
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::pipe;
  options.standardError = ProcessStream::pipe;
  options.contained = true;
  auto spawned = Process::spawn(options, [wakeWriter](ProcessStatus) { (void)writeAll(wakeWriter->get(), "x"); });
  if (!spawned) return std::unexpected(spawned.error());
  auto process = std::move(*spawned);

  OwnedFD streams[2] = {process->takeStandardOutput(), process->takeStandardError()};
  ProgramOutput result;
  bool ended = false;
  while (streams[0] || streams[1]) {
    pollfd fds[3];
    OwnedFD* owners[2];
    nfds_t count = 0;
    for (auto& stream : streams) {
      // `fds` and `owners` are filled with the same index, so a ready entry leads back to its
      // stream after the other one has closed.
      if (stream) fds[count] = {stream.get(), POLLIN, 0}, owners[count++] = &stream;
    }
    const nfds_t streamCount = count;
    // The wake pipe comes after the open streams: with one stream left it is fds[1], and
    // streamCount is 1.
    if (!ended) fds[count++] = {wake->readEnd.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < streamCount; ++i) {
      // A hang-up also sets revents; the read then meets the end of the pipe and the stream is
      // closed, which brings the loop nearer its end.
      if (fds[i].revents && !appendAvailable(owners[i]->get(), result.output)) owners[i]->reset();
    }
    if (count > streamCount && fds[streamCount].revents) ended = true;
    if (ended) {
      // Everything the program wrote before it ended is in the pipes now; what a background
      // child of it writes later is not waited for.
      for (auto& stream : streams) {
        if (!stream) continue;
        ::fcntl(stream.get(), F_SETFL, ::fcntl(stream.get(), F_GETFL) | O_NONBLOCK);
        // With the descriptor non-blocking, an empty pipe that is still open returns true without
        // adding bytes. The comparison of sizes ends the loop in that case, and a false result
        // ends it at the end of the pipe.
        std::size_t before;
        do {
          before = result.output.size();
        } while (appendAvailable(stream.get(), result.output) && result.output.size() > before);
        stream.reset();
      }
    }
  }
  // A program may close both outputs and go on running, so the loop can finish before it has
  // ended.
  result.status = process->wait();
  return result;
}

bool launchDesktopApplication(std::string_view desktopID, double launcherTimeoutSeconds) {
  auto launcher = findProgramOnPath("gtk-launch");
  if (!launcher) return false;
  ProcessOptions options;
  options.executable = *launcher;
  options.arguments = {std::string(desktopID)};
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  auto process = Process::spawn(options);
  if (!process) return false;
  auto status = (*process)->wait(launcherTimeoutSeconds);
  // No status means the wait ran out of time.
  return !status || status->succeeded();
}

}  // namespace sorvex
