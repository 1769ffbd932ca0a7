#include "SorvexCore/Platform/ChildWatch.h"
#include "Support/SeparateRun.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace sorvex::testing {

namespace {

constexpr const char* kMarker = "SORVEX_TEST_SEPARATE_RUN";
constexpr int kUnavailable = 77;

// Writes `text` to a file of /proc; only system calls, for the child of a threaded program.
bool writeProcFile(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

bool inSeparateRun() { return std::getenv(kMarker) != nullptr; }

SeparateRun runSeparately(Mounts mounts) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> arguments{"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                                     "--gtest_repeat=1", "--gtest_shuffle=0", "--gtest_brief=1"};
  std::vector<std::string> environment{std::string(kMarker) + "=1"};
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  // Built before the fork: the child of a threaded program may only make system calls.
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const bool ownNamespace = mounts == Mounts::ownNamespace;
  const bool ownUser = mounts == Mounts::ownUserNamespace;
  const std::string userMap = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string groupMap = "0 " + std::to_string(::getegid()) + " 1";

  const pid_t child = ChildWatch::shared().start([] { return ::fork(); });
  if (child < 0) return SeparateRun::failed;
  if (child == 0) {
    if (ownNamespace &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      ::_exit(kUnavailable);
    }
    if (ownUser && (::unshare(CLONE_NEWUSER) != 0 || !writeProcFile("/proc/self/uid_map", userMap) ||
                    !writeProcFile("/proc/self/setgroups", "deny") || !writeProcFile("/proc/self/gid_map", groupMap))) {
      ::_exit(kUnavailable);
    }
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  const int status = ChildWatch::shared().wait(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return SeparateRun::unavailable;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SeparateRun::passed : SeparateRun::failed;
}

}  // namespace sorvex::testing
