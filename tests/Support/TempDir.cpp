/*
 * Gives tests scratch folders, fixture files, ways to read a folder tree back, and shell commands
 * with captured output. TempDir owns a folder from construction to destruction, while the free
 * functions work on whatever path they are given. runShell builds a ShellEnvironment, which asks
 * searchPath for its PATH, and hands both command and environment to runShellWith. searchPath
 * itself calls runShellWith with the plain process environment, because going through runShell
 * would re-enter its own initialisation. Setup failures of the folder, the fixtures or the spawn
 * throw, while the functions that list or read folders return what they got.
 */
#include "SorvexCore/Platform/ChildWatch.h"
#include "Support/TempDir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sorvex::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "sorvex-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer with a terminating null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(buffer.data());
}

TempDir::~TempDir() {
  // A destructor must not throw, so failures of the clean-up go into an error code and are
  // dropped.
  std::error_code ec;
  // Make everything writable again so that tests may leave read-only folders behind.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions follow links, so a link is skipped lest its target outside the folder be
    // changed. A folder gets its permissions before the iterator descends into it on the next
    // increment.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view relative, std::string_view contents) const {
  // The path must be relative: joining an absolute one would discard path_ and write outside the
  // folder.
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

void writeNumberedFiles(const fs::path& folder, std::string_view prefix, int count, std::string_view contents) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("cannot open " + folder.native());
  std::string name(prefix);
  for (int index = 0; index < count; ++index) {
    // Cuts the last number off again, so prefix "f" gives f0, f1 and so on rather than f01.
    name.resize(prefix.size());
    name += std::to_string(index);
    // O_NOFOLLOW makes an existing link of that name fail instead of being written through.
    const int file = ::openat(descriptor, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Empty contents need no write, and a short write counts as a failure.
    const bool written = file >= 0 && (contents.empty() || ::write(file, contents.data(), contents.size()) ==
                                                              static_cast<ssize_t>(contents.size()));
    if (file >= 0) ::close(file);
    if (!written) {
      ::close(descriptor);
      throw std::runtime_error("cannot write " + name + " in " + folder.native());
    }
  }
  ::close(descriptor);
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    names.push_back(it->path().filename());
  // Directory order is unspecified, so sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Keys look like "sub/a.txt". The type test follows links, so a link to a file gives its
    // target's contents.
    found[it->path().lexically_relative(folder).string()] =
        it->is_regular_file() ? readFile(it->path()) : std::string("/");
  }
  return found;
}

fs::path TempDir::mkdir(std::string_view relative) const {
  fs::path dir = path_ / relative;
  fs::create_directories(dir);
  return dir;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::path binaryPath(std::string_view program) { return fs::path(SORVEX_BIN_DIR) / program; }
fs::path sourcePath(std::string_view relative) { return fs::path(SORVEX_SOURCE_DIR) / relative; }

namespace {
// Takes over the descriptor: reads until end of file or an error other than an interrupted call,
// then closes it.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}
}  // namespace

namespace {

CommandResult runShellWith(const std::string& command, std::string_view input, char* const* environment) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other children, where a stray copy of a write end
  // would hold back end of file. The dup2 actions below give this child its three streams without
  // that flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Spawned, not forked: a fork of this sanitized program copies its page tables, and every page
  // it writes before the child's exec becomes a copy-on-write fault.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
  // Known to the child watch, which would otherwise reap it as an orphan.
  const pid_t pid = ChildWatch::shared().start([&] {
    pid_t spawned = -1;
    // posix_spawn returns an error number rather than -1, so failure is translated to the -1
    // tested below.
    const int failed = posix_spawn(&spawned, "/bin/sh", &actions, nullptr, const_cast<char* const*>(arguments),
                                   environment);
    return failed == 0 ? spawned : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw std::runtime_error("spawn");
  }
  // The child's ends must be closed here, or drain would never see end of file while this process
  // held a write end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Input and both outputs move at the same time: a child blocked on a full output pipe stops
  // reading its input, and writing it all first would then deadlock.
  std::thread writer([fd = in[1], data = std::string(input)] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  CommandResult result;
  std::thread errReader([&] { result.err = drain(err[0]); });
  result.out = drain(out[0]);
  errReader.join();
  writer.join();
  const int status = ChildWatch::shared().wait(pid);
  // A death by signal is reported as a shell does, so signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// This program's environment as it is now, with PATH as searchPath() gives it: the strings and the
// array execve takes.
struct ShellEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  ShellEnvironment() {
    for (char** entry = environ; *entry; ++entry) {
      if (!std::string_view(*entry).starts_with("PATH=")) entries.emplace_back(*entry);
    }
    entries.push_back("PATH=" + searchPath());
    // Taken once entries is complete, since a growing vector moves its strings and would leave
    // these pointers dangling.
    for (auto& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
  }
};

}  // namespace

const std::string& searchPath() {
  // Worked out once, on first use. If python3 prints "/opt/py/bin", the result is "/opt/py/bin:"
  // and the inherited PATH; if it fails or prints nothing, the inherited PATH stands alone.
  static const std::string path = [] {
    const char* inherited = std::getenv("PATH");
    const std::string rest = inherited ? inherited : "/usr/bin:/bin";
    auto found = runShellWith("python3 -c 'import os, sys; print(os.path.dirname(os.path.realpath(sys.executable)))'", {},
                              environ);
    const std::string folder = found.out.substr(0, found.out.find('\n'));
    return found.exitCode == 0 && !folder.empty() ? folder + ":" + rest : rest;
  }();
  return path;
}

CommandResult runShell(const std::string& command, std::string_view input) {
  ShellEnvironment environment;
  return runShellWith(command, input, environment.pointers.data());
}

}  // namespace sorvex::testing
