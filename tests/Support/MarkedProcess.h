#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/OwnerMark.h"

namespace sorvex::testing {

// Another process that does nothing until it is ended, and its `OwnerMark`: what names its files
// while it is at work.
class MarkedProcess {
 public:
  MarkedProcess() {
    pid_ = ChildWatch::shared().start([] { return ::fork(); });
    // The child only waits: after a fork of a process with threads, an allocation in the child can
    // wait for ever on a lock another thread held at the fork.
    if (pid_ == 0) {
      for (;;) ::pause();
    }
    if (pid_ < 0) return;
    OwnerMark mark = OwnerMark::current();
    mark.pid = static_cast<std::uint64_t>(pid_);
    if (auto started = startTime(pid_)) {
      mark.started = *started;
      mark_ = mark.text();
    }
  }
  ~MarkedProcess() { end(); }
  MarkedProcess(const MarkedProcess&) = delete;
  MarkedProcess& operator=(const MarkedProcess&) = delete;

  // Empty when the process could not be started.
  const std::string& mark() const { return mark_; }
  pid_t pid() const { return pid_; }
  // Kills it and waits for its end.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ChildWatch::shared().wait(pid_);
    pid_ = -1;
  }

 private:
  // Field 22 of /proc/<pid>/stat, counted after the command name, which may hold spaces and ")".
  static std::optional<std::uint64_t> startTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
      if (number == 22) return std::stoull(field);
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  std::string mark_;
};

}  // namespace sorvex::testing
