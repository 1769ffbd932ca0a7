#include "SorvexCore/Platform/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace sorvex {

void fillRandomBytes(std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here; identifiers must never repeat.
      std::abort();
    }
  }
}

}  // namespace sorvex
