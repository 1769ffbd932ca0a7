#include "SorvexCore/Platform/RunCgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

namespace sorvex {

namespace {

// Whether cgroup.events, read from its start, says "populated 0"; true when it cannot be read,
// since a cgroup whose files are gone holds nothing.
bool saysEmpty(int events) {
  char text[256];
  ssize_t length;
  do {
    length = ::pread(events, text, sizeof text - 1, 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return true;
  const std::string_view content(text, static_cast<std::size_t>(length));
  const auto at = content.find("populated ");
  return at == std::string_view::npos || content.substr(at + 10, 1) == "0";
}

}  // namespace

bool RunCgroup::kill() const {
  const OwnedFD control(::openat(folder_.get(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
  if (!control) return false;
  ssize_t written;
  do {
    written = ::write(control.get(), "1", 1);
  } while (written < 0 && errno == EINTR);
  return written == 1;
}

bool RunCgroup::isPopulated() const {
  const OwnedFD events(::openat(folder_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  return events && !saysEmpty(events.get());
}

bool RunCgroup::waitUntilEmpty(double seconds) const {
  const OwnedFD events(::openat(folder_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events) return true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (saysEmpty(events.get())) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // A change of the file raises POLLPRI; the bound only guards against a missed one.
    pollfd changed{events.get(), POLLPRI, 0};
    ::poll(&changed, 1, left > 100 ? 100 : static_cast<int>(left));
  }
}

void RunCgroup::remove() const { ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR); }

}  // namespace sorvex
