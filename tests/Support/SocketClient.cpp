/*
 * Gathers what a Unix socket delivers into whole lines, reading only when something is ready.
 * SocketClient::poll takes in what is there now and returns at once; waitForLines repeats it
 * between timed waits until there are enough lines, the stream ends or the deadline passes. The
 * last two functions count this process's open descriptors and wait for the count to fall.
 */
#include "Support/SocketClient.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex::testing {

SocketClient::SocketClient(const std::filesystem::path& path) : fd_(connectUnixSocket(path)) {}

SocketClient::~SocketClient() { close(); }

void SocketClient::send(std::string_view data) {
  if (!sendAll(fd_, data)) throw std::runtime_error("send failed");
}

void SocketClient::shutdownWriting() { ::shutdown(fd_, SHUT_WR); }

void SocketClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close, such as the destructor's, does nothing; the old number may by then
  // belong to another descriptor.
  fd_ = -1;
}

bool SocketClient::poll() {
  while (fd_ >= 0 && !atEnd_) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 0) <= 0) break;
    char buffer[65536];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      atEnd_ = true;
      break;
    }
    partial_.append(buffer, static_cast<std::size_t>(n));
    // With "ab\ncd" held, "ab" becomes a line and "cd" stays in partial_ for a later read to
    // complete.
    std::size_t start = 0;
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
      lines_.push_back(partial_.substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
  }
  return atEnd_;
}

bool SocketClient::waitForLines(std::size_t count, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (fd_ >= 0 && !poll() && lines_.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd_, POLLIN, 0};
    // Waits of at most 1 s keep the value within an int; an interrupted one goes round again.
    if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
  }
  return lines_.size() >= count;
}

int openDescriptorCount() {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return -1;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count - 1;  // the listing's own descriptor
}

bool openDescriptorsSettleAtMost(int count) {
  // 3000 tries with 10 ms between them: it gives up after about 30 s.
  for (int i = 0; i < 3000; ++i) {
    if (openDescriptorCount() <= count) return true;
    ::usleep(10'000);
  }
  return false;
}

}  // namespace sorvex::testing
