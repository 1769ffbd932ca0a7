#include "SorvexCore/Platform/RunCgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The name of one cgroup inside the open cgroup folder `folder`, if it holds one.
std::optional<std::string> firstInnerCgroup(int folder) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return std::nullopt;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // A cgroup's own files are never folders; every folder in it is a cgroup.
    struct stat facts {};
    if (::fstatat(folder, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(facts.st_mode)) {
      found = std::string(name);
      break;
    }
  }
  ::closedir(entries);
  return found;
}

// Steps of a removal at most: a chain of cgroups is walked again from the top after each folder
// removed, and a cgroup that will not go must not keep us.
constexpr int kMostRemovalSteps = 100'000;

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

std::optional<double> RunCgroup::processorSeconds() const {
  const OwnedFD stat(::openat(folder_.get(), "cpu.stat", O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  char text[1024];
  ssize_t length;
  do {
    length = ::read(stat.get(), text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  const std::string_view content(text, static_cast<std::size_t>(length));
  constexpr std::string_view kUsage = "usage_usec ";
  if (!content.starts_with(kUsage) && content.find("\nusage_usec ") == std::string_view::npos) return std::nullopt;
  const auto at = content.starts_with(kUsage) ? kUsage.size() : content.find("\nusage_usec ") + 1 + kUsage.size();
  std::uint64_t microseconds = 0;
  const auto [end, error] = std::from_chars(content.data() + at, content.data() + content.size(), microseconds);
  if (error != std::errc()) return std::nullopt;
  return static_cast<double>(microseconds) / 1e6;
}

bool RunCgroup::isPopulated() const {
  const OwnedFD events(::openat(folder_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  return events && !saysEmpty(events.get());
}

bool RunCgroup::holds(pid_t pid) const {
  const OwnedFD file(::open(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char text[4096];
  ssize_t length;
  do {
    length = ::read(file.get(), text, sizeof text);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return false;
  // The cgroup v2 line, "0::" and the path; our folder's name is one of its parts.
  std::string_view content(text, static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    const std::string_view line = content.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("0::")) continue;
    for (std::size_t part = 3; part < line.size();) {
      const std::size_t next = std::min(line.find('/', part + 1), line.size());
      if (line.substr(part + 1, next - part - 1) == name_) return true;
      part = next;
    }
  }
  return false;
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

bool RunCgroup::remove() const {
  // Without cgroups inside it, one step that needs no descriptor (a start short of them removes
  // the cgroup it made).
  if (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  // Names below ours down to the folder at hand. A cgroup v2 folder cannot be renamed, so a name
  // opened again from the top reaches the same cgroup or none.
  std::vector<std::string> below;
  for (int step = 0; step < kMostRemovalSteps; ++step) {
    OwnedFD above;
    OwnedFD at(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    std::size_t depth = 0;
    for (; at && depth < below.size(); ++depth) {
      above = std::move(at);
      at.reset(::openat(above.get(), below[depth].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!at) {
      // Gone meanwhile: go on from its parent.
      below.resize(depth > 0 ? depth - 1 : 0);
      if (depth == 0) return false;
      continue;
    }
    if (auto inner = firstInnerCgroup(at.get())) {
      below.push_back(std::move(*inner));
      continue;
    }
    if (below.empty()) return ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    if (::unlinkat(above.get(), below.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    below.pop_back();
  }
  return false;
}

}  // namespace sorvex
