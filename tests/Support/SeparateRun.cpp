#include "SorvexCore/Platform/ChildWatch.h"
#include "Support/SeparateRun.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace sorvex::testing {

namespace {

constexpr const char* kMarker = "SORVEX_TEST_SEPARATE_RUN";
constexpr const char* kWorkVariable = "SORVEX_TEST_SEPARATE_WORK";
constexpr std::string_view kValuePrefix = "SORVEX_TEST_SEPARATE_VALUE_";
constexpr int kUnavailable = 77;
// Where a worker finds the write end of its reports: above the descriptors a program opens at its
// start, so that nothing the worker opens before its work takes it.
constexpr int kReportsDescriptor = 100;

// Writes `text` to a file of /proc; only system calls, for the child of a threaded program.
bool writeProcFile(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Starts the current test again in a program of its own; `reports`, when not -1, becomes its
// kReportsDescriptor. The child of this threaded program makes only system calls until the exec.
pid_t startSeparateRun(const std::vector<std::pair<std::string, std::string>>& values, Mounts mounts, int reports,
                       std::string_view work) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> arguments{"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                                     "--gtest_repeat=1", "--gtest_shuffle=0", "--gtest_brief=1"};
  std::vector<std::string> environment{std::string(kMarker) + "=1"};
  if (!work.empty()) environment.push_back(std::string(kWorkVariable) + "=" + std::string(work));
  for (const auto& [name, value] : values) environment.push_back(std::string(kValuePrefix) + name + "=" + value);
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
  if (child != 0) return child;
  if (reports >= 0) {
    // A descriptor dup2'd onto itself would keep its close-on-exec flag.
    const bool moved = reports == kReportsDescriptor ? ::fcntl(reports, F_SETFD, 0) == 0
                                                     : ::dup2(reports, kReportsDescriptor) == kReportsDescriptor;
    if (!moved) ::_exit(127);
  }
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

std::map<std::string, SeparateWork, std::less<>>& registeredWork() {
  static std::map<std::string, SeparateWork, std::less<>> works;
  return works;
}

// Runs the work a worker was started for as the program's tests begin, before any environment or
// test, and ends the program with it.
class RegisteredWorkRunner : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* name = std::getenv(kWorkVariable);
    if (name == nullptr) return;
    const auto found = registeredWork().find(std::string_view(name));
    const int status = found == registeredWork().end() ? 127 : found->second();
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

}  // namespace

bool registerSeparateWork(std::string_view name, SeparateWork work) {
  static const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RegisteredWorkRunner);
    return true;
  }();
  (void)listening;
  return registeredWork().emplace(std::string(name), work).second;
}

bool inSeparateRun() { return std::getenv(kMarker) != nullptr; }

SeparateRun separateOutcome(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return SeparateRun::unavailable;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SeparateRun::passed : SeparateRun::failed;
}

SeparateRun runSeparately(Mounts mounts) {
  const pid_t child = startSeparateRun({}, mounts, -1, {});
  if (child < 0) return SeparateRun::failed;
  return separateOutcome(ChildWatch::shared().wait(child));
}

SeparateWorker::SeparateWorker(const std::vector<std::pair<std::string, std::string>>& values, Mounts mounts,
                               std::string_view work) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  pid_ = startSeparateRun(values, mounts, ends[1], work);
  ::close(ends[1]);
  if (pid_ > 0) {
    reports_ = ends[0];
  } else {
    ::close(ends[0]);
  }
}

SeparateWorker::~SeparateWorker() {
  if (pid_ > 0) kill();
  if (reports_ >= 0) ::close(reports_);
}

bool SeparateWorker::read(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (reports_ >= 0 && got < size) {
    const ssize_t count = ::read(reports_, bytes + got, size - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    got += static_cast<std::size_t>(count);
  }
  return got == size;
}

int SeparateWorker::kill() {
  if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
  return wait();
}

int SeparateWorker::wait() {
  if (pid_ > 0 && !waited_) {
    status_ = ChildWatch::shared().wait(pid_);
    waited_ = true;
  }
  return status_;
}

std::string separateValue(std::string_view name) {
  const char* value = std::getenv((std::string(kValuePrefix) + std::string(name)).c_str());
  return value ? value : "";
}

int separateReports() { return kReportsDescriptor; }

}  // namespace sorvex::testing
