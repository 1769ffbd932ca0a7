#include "SorvexCore/Platform/ThreadScheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvex {
namespace {

// The kernel's sched_attr (its header clashes with the C library's sched_param).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilMin;
  std::uint32_t utilMax;
};

// SCHED_FLAG_RESET_ON_FORK, from the same header.
constexpr std::uint64_t kResetOnFork = 0x01;

bool ownAttributes(SchedAttr& attr) { return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0; }

}  // namespace

int threadNiceValue() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

void setThreadNiceValue(int nice) { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice); }

std::uint64_t threadSlice() {
  SchedAttr attr{};
  return ownAttributes(attr) ? attr.runtime : 0;
}

void setThreadSlice(std::uint64_t nanoseconds) {
  SchedAttr attr{};
  if (!ownAttributes(attr)) return;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  // Resetting on fork also lifts a negative nice value to 0: above the default priority, what
  // this thread starts keeps its slice rather than lose that priority.
  const std::uint64_t flags = attr.nice >= 0 ? kResetOnFork : 0;
  // A thread that inherited its slice has it without the flag.
  if (attr.runtime == nanoseconds && (attr.flags & kResetOnFork) == flags) return;
  attr.size = sizeof attr;
  attr.flags = flags;
  attr.runtime = nanoseconds;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace sorvex
