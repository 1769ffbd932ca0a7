#pragma once

// Platform-internal: wakes whoever polls an eventfd.

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace sorvex::platform {

// Adds one to the counter. A full counter (never reached by our wakers) already wakes the poller.
inline void wakeEventfd(int eventfd) {
  const std::uint64_t one = 1;
  while (::write(eventfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace sorvex::platform
