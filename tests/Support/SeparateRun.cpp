#include "SorvexCore/Platform/ChildWatch.h"
#include "Support/SeparateRun.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace sorvex::testing {

namespace {

constexpr const char* kMarker = "SORVEX_TEST_SEPARATE_RUN";
constexpr int kUnavailable = 77;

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

  const pid_t child = ChildWatch::shared().start([] { return ::fork(); });
  if (child < 0) return SeparateRun::failed;
  if (child == 0) {
    if (ownNamespace &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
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
