#pragma once

// Platform-internal: the pidfd calls every process holder makes.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace sorvex::platform {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares them without C linkage.
inline int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// 0, or -1 with errno set.
inline int pidfdSendSignal(int pidfd, int signalNumber, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, flags));
}

}  // namespace sorvex::platform
