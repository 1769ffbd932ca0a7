/*
 * Keeps descriptors open on /dev/null so that closing them frees numbers for other work, and
 * separately counts the numbers still unused. Refilling tops up what is held and ends either full
 * or empty.
 */
#include "SorvexCore/Platform/DescriptorReserve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace sorvex {

DescriptorReserve::DescriptorReserve(std::size_t count) : count_(count) { refill(); }

bool DescriptorReserve::refill() {
  while (held_.size() < count_) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A partial reserve is handed back at once, so a failed refill takes no room from the
      // process.
      release();
      return false;
    }
    held_.emplace_back(fd);
  }
  return true;
}

std::optional<std::size_t> DescriptorReserve::available() {
  constexpr rlim_t countable = 65'536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > countable) {
    return std::nullopt;
  }
  // Every number below the limit that is not open is one the process may still open.
  std::vector<pollfd> numbers(limit.rlim_cur);
  // With no events requested, poll still reports POLLNVAL for closed numbers: a limit of 1024 with
  // 10 open below it counts 1014.
  for (std::size_t fd = 0; fd < numbers.size(); ++fd) numbers[fd] = pollfd{static_cast<int>(fd), 0, 0};
  if (::poll(numbers.data(), numbers.size(), 0) < 0) return std::nullopt;
  std::size_t closed = 0;
  for (const pollfd& number : numbers) closed += (number.revents & POLLNVAL) ? 1 : 0;
  return closed;
}

void DescriptorReserve::release() {
  held_.clear();
}

}  // namespace sorvex
