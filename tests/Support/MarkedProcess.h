#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/OwnerMark.h"

namespace sorvex::testing {

// Another process that does nothing until it is ended, and its `OwnerMark`: what names its files
// while it is at work.
class MarkedProcess {
 public:
  MarkedProcess() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = ChildWatch::shared().start([] { return ::fork(); });
    if (pid_ == 0) {
      const std::string text = OwnerMark::current().text();
      if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
      ::close(ends[1]);
      for (;;) ::pause();
    }
    ::close(ends[1]);
    char buffer[128];
    for (ssize_t got; pid_ > 0 && (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      mark_.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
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
  pid_t pid_ = -1;
  std::string mark_;
};

}  // namespace sorvex::testing
