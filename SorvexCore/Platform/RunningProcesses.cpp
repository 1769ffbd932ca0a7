/*
 * Reads the process table from /proc and signals processes by pidfd, so that a reused process id
 * does not lead a signal astray. One parser of the stat file serves both one-off reads and a file
 * kept open. The pid and start time it yields identify a process: a handle opens the pidfd first,
 * reads the start time again afterwards, and then signals through that pidfd. Signalling a tree
 * builds on both, walking a single listing from parents to children and opening a handle for each
 * process it is about to signal.
 */
#include "SorvexCore/Platform/RunningProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "SorvexCore/Platform/Pidfd.h"

namespace sorvex {

namespace {

std::vector<pid_t> processIds() {
  std::vector<pid_t> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const std::string_view name(entry->d_name);
      pid_t pid = 0;
      auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // The whole name must parse as a number: "self" fails at its first letter, and "12a" leaves
      // `end` short of the name's end, so both are skipped.
      if (error == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(proc);
  }
  // readdir promises no order, so the ascending ids that callers rely on are made here.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Reads a /proc/<pid>/stat file, from its start.
ssize_t readFromStart(int fd, std::array<char, 1024>& buffer) {
  ssize_t length;
  do {
    // Reading at offset 0 leaves the file position alone, so a descriptor kept open can be read
    // again and shows the process as it is by then.
    length = ::pread(fd, buffer.data(), buffer.size(), 0);
  } while (length < 0 && errno == EINTR);
  return length;
}

// The command name in parentheses may hold anything, ")" and spaces included, so the fields are
// counted from the last ")".
std::optional<ProcessListing> parseStat(pid_t pid, const std::array<char, 1024>& buffer, ssize_t length,
                                         std::uint64_t* processorTicks = nullptr) {
  if (length <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(length));
  // A mount over /proc/<pid> shows another process's file: the one read must name `pid`.
  const std::string own = std::to_string(pid) + " (";
  if (!text.starts_with(own)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ")": state (field 3), parent (4), group (5), ..., start time (22).
  std::string_view rest = text.substr(close + 1);
  // A field's index is its number minus 3, which puts the start time (field 22) at index 19, the
  // last one needed. For "42 (a) b) S 1 42 ..." the last ")" ends the name, leaving "S" at index
  // 0, parent 1 at index 1 and group 42 at index 2.
  std::array<std::string_view, 20> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (count < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessListing listing;
  listing.pid = pid;
  listing.state = fields[0][0];
  auto number = [](std::string_view field, auto& value) {
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size();
  };
  if (!number(fields[1], listing.parent) || !number(fields[2], listing.group) ||
      !number(fields[19], listing.startTime)) {
    return std::nullopt;
  }
  if (processorTicks) {
    // utime, stime, cutime, cstime (fields 14 to 17).
    *processorTicks = 0;
    for (std::size_t field = 11; field <= 14; ++field) {
      std::uint64_t ticks = 0;
      if (!number(fields[field], ticks)) return std::nullopt;
      *processorTicks += ticks;
    }
  }
  return listing;
}

std::optional<ProcessListing> readStat(pid_t pid, std::uint64_t* processorTicks = nullptr) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const OwnedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, 1024> buffer;
  return parseStat(pid, buffer, readFromStart(fd.get(), buffer), processorTicks);
}

}  // namespace

std::vector<std::string> runningExecutablePaths() {
  std::vector<std::string> paths;
  std::array<char, 4096> buffer;
  for (pid_t pid : processIds()) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink adds no terminator, so the returned length bounds the text. A failure here covers a
    // process that has ended as well as one whose link may not be read.
    if (length <= 0) continue;
    std::string_view path(buffer.data(), static_cast<std::size_t>(length));
    path = path.substr(0, path.find('\0'));
    paths.emplace_back(path);
  }
  return paths;
}

std::vector<ProcessListing> runningProcesses() {
  std::vector<ProcessListing> result;
  for (pid_t pid : processIds()) {
    if (auto listing = readStat(pid)) result.push_back(*listing);
  }
  return result;
}

std::optional<ProcessListing> runningProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readStat(pid);
}

std::optional<double> processorSeconds(pid_t pid) {
  std::uint64_t ticks = 0;
  if (pid <= 0 || !readStat(pid, &ticks)) return std::nullopt;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return std::nullopt;
  // For example, 250 ticks at 100 per second give 2.5 seconds.
  return static_cast<double>(ticks) / static_cast<double>(perSecond);
}

ProcessStop stopOf(const ProcessListing& listing) {
  switch (listing.state) {
    case 'T': return ProcessStop::stopped;
    case 't': return ProcessStop::traced;
    default: return ProcessStop::none;
  }
}

std::optional<ProcessStatFile> ProcessStatFile::open(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  OwnedFD file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  ProcessStatFile opened(pid, std::move(file));
  // Kept only when it is the process's own, not another's mounted over its entry.
  if (!opened.read()) {
    // read() clears errno first, so zero here means the file was read but its contents were
    // refused, for instance because they name another pid. Callers still get a reason that way.
    if (errno == 0) errno = ESRCH;
    return std::nullopt;
  }
  return opened;
}

std::optional<ProcessListing> ProcessStatFile::read() const {
  std::array<char, 1024> buffer;
  errno = 0;
  return parseStat(pid_, buffer, readFromStart(file_.get(), buffer));
}

std::optional<ProcessHandle> ProcessHandle::open(const ProcessListing& listing) {
  if (listing.pid <= 0) return std::nullopt;
  const int fd = platform::pidfdOpen(listing.pid);
  if (fd < 0) return std::nullopt;
  OwnedFD pidfd(fd);
  // The id may have been handed to another process between the listing and the open; the same
  // start time afterwards proves the pidfd holds the listed one.
  const auto now = readStat(listing.pid);
  if (!now || now->startTime != listing.startTime) return std::nullopt;
  return ProcessHandle(listing, std::move(pidfd));
}

bool ProcessHandle::hasEnded() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends, and the zero timeout makes this a look rather
  // than a wait. A poll that fails counts as ended too.
  return ready != 0;
}

bool ProcessHandle::hasListedParent() const {
  // A zombie still has a stat entry that names its parent, so the end is tested first. The start
  // time then guards against the id having been reused before the read.
  if (hasEnded()) return false;
  const auto now = readStat(listing_.pid);
  return now && now->startTime == listing_.startTime && now->parent == listing_.parent;
}

bool ProcessHandle::signal(int signalNumber) const {
  return platform::pidfdSendSignal(pidfd_.get(), signalNumber) == 0;
}

bool ProcessHandle::signalGroup(int signalNumber) const { return signalProcessGroup(pidfd_.get(), signalNumber); }

bool signalProcessGroup(int pidfd, int signalNumber) {
  // Linux 6.9 and later; the flag's value is fixed by the kernel's interface.
  constexpr unsigned kProcessGroup = 1U << 2;
  return pidfd >= 0 && platform::pidfdSendSignal(pidfd, signalNumber, kProcessGroup) == 0;
}

// Walks the tree breadth-first. If 11 is a child of `root`, 12 of 11 and 13 of 12, the order is
// 11, 12, 13; passing 13 as `first` makes it 13, 11, 12. A `first` that is not among the
// descendants changes nothing and is not signalled.
std::size_t signalDescendants(pid_t root, int signalNumber, pid_t first) {
  std::vector<ProcessListing> table = runningProcesses();
  // Children of one parent lie side by side once sorted by parent.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.parent < b.parent; });
  // Indexes into `table`, serving as both the queue of the walk and its result, so the table must
  // not be reordered from here on.
  std::vector<std::size_t> order;
  std::vector<bool> taken(table.size(), false);
  auto addChildren = [&](pid_t parent) {
    auto at = std::lower_bound(table.begin(), table.end(), parent,
                               [](const ProcessListing& listing, pid_t pid) { return listing.parent < pid; });
    for (; at != table.end() && at->parent == parent; ++at) {
      // A pid handed out again during the listing could close a loop; each listing counts once.
      const auto index = static_cast<std::size_t>(at - table.begin());
      if (taken[index]) continue;
      taken[index] = true;
      order.push_back(index);
    }
  };
  addChildren(root);
  // The size is read again on each turn because addChildren appends to the list being walked.
  for (std::size_t next = 0; next < order.size(); ++next) addChildren(table[order[next]].pid);
  if (first > 0) {
    std::stable_partition(order.begin(), order.end(), [&](std::size_t index) { return table[index].pid == first; });
  }
  std::size_t signalled = 0;
  for (std::size_t index : order) {
    const ProcessListing& listing = table[index];
    // Ended processes are passed over here, not during the walk, so listed children of theirs are
    // still reached.
    if (listing.state == 'Z' || listing.state == 'X') continue;
    if (auto handle = ProcessHandle::open(listing); handle && handle->signal(signalNumber)) ++signalled;
  }
  return signalled;
}

}  // namespace sorvex
