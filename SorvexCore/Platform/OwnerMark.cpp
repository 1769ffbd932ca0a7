/*
 * Builds a mark for the running process from /etc and /proc, turns marks into text and back, and
 * judges whether a mark's process still runs. current() gathers the five values once per process
 * id and keeps them in a cache guarded by a mutex. liveness() compares a mark with current() from
 * the widest scope to the narrowest, and reads /proc/<pid>/stat only once machine, boot and
 * namespace agree, because a process id means nothing outside them.
 */
#include "SorvexCore/Platform/OwnerMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

namespace sorvex {
namespace {

// A small file of /proc or /etc; empty when it cannot be read.
std::string readSmallFile(const char* path, int* error = nullptr) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (error) *error = errno;
    return text;
  }
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The size is checked before the append, so the text can reach 4096 bytes plus one last chunk
    // of at most 1024.
    if (got <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The first 16 hexadecimal digits of an id file (dashes skipped), 0 without one.
std::uint64_t leadingHex(const char* path) {
  std::uint64_t value = 0;
  int digits = 0;
  for (char c : readSmallFile(path)) {
    if (c == '-') continue;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // The newline at the end stops the loop, and so does a seventeenth digit, which would push the
    // first one out of the 64 bits. "1a-2b" gives 0x1a2b.
    if (digit < 0 || digits == 16) break;
    value = value << 4 | static_cast<std::uint64_t>(digit);
    ++digits;
  }
  return value;
}

struct ProcessState {
  char state = 0;
  std::uint64_t started = 0;
};

// Fields 3 and 22 of /proc/<pid>/stat; the command name before them may hold spaces and ")".
std::optional<ProcessState> processState(std::uint64_t pid, int& error) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  error = 0;
  const std::string text = readSmallFile(path.c_str(), &error);
  // The last ")" ends the command name, since only a state letter and numbers follow it: in "12
  // (a) b) S 1" field 3 is "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    // A failed open keeps its own errno, so liveness() can tell a process that is gone from text
    // that makes no sense.
    if (error == 0) error = EINVAL;
    return std::nullopt;
  }
  ProcessState result;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (at >= end) {
      error = EINVAL;
      return std::nullopt;
    }
    if (field == 3) result.state = text[at];
    if (field == 22) std::from_chars(text.data() + at, text.data() + end, result.started);
    at = end;
  }
  return result;
}

std::uint64_t namespaceOfSelf() {
  struct stat info;
  return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

}  // namespace

OwnerMark OwnerMark::current() {
  static std::mutex lock;
  static OwnerMark cached;
  const auto pid = static_cast<std::uint64_t>(::getpid());
  std::lock_guard guard(lock);
  // The empty cache holds pid 0, which getpid() never returns, so the first call always fills it.
  if (cached.pid != pid) {
    OwnerMark mark;
    mark.machine = leadingHex("/etc/machine-id");
    mark.boot = leadingHex("/proc/sys/kernel/random/boot_id");
    mark.namespaceId = namespaceOfSelf();
    mark.pid = pid;
    int error = 0;
    if (auto state = processState(pid, error)) mark.started = state->started;
    cached = mark;
  }
  return cached;
}

std::optional<OwnerMark> OwnerMark::parse(std::string_view text) {
  OwnerMark mark;
  std::uint64_t* fields[] = {&mark.machine, &mark.boot, &mark.namespaceId, &mark.pid, &mark.started};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const std::size_t end = i + 1 < std::size(fields) ? text.find('-') : text.size();
    // Sixteen hexadecimal digits fill 64 bits exactly, so the conversion below cannot overflow.
    // The last field takes all the remaining text, and a further "-" in it fails the digit check.
    if (end == std::string_view::npos || end == 0 || end > 16) return std::nullopt;
    const std::string_view field = text.substr(0, end);
    // One spelling per value: no leading zero, no capitals.
    if ((field.size() > 1 && field[0] == '0') || field.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      return std::nullopt;
    std::from_chars(field.data(), field.data() + field.size(), *fields[i], 16);
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return mark;
}

std::string OwnerMark::text() const {
  std::string out;
  char buffer[17];
  for (std::uint64_t value : {machine, boot, namespaceId, pid, started}) {
    if (!out.empty()) out += '-';
    // std::to_chars writes lowercase digits without leading zeros or a terminator, which is the
    // one spelling parse() accepts.
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr);
  }
  return out;
}

OwnerMark::Liveness OwnerMark::liveness() const {
  const OwnerMark self = current();
  if (machine != self.machine) return Liveness::unknown;
  if (boot != self.boot) return Liveness::dead;
  if (namespaceId != self.namespaceId || namespaceId == 0) return Liveness::unknown;
  // An equal id with another start time means that the id was handed out again, so the maker is
  // gone.
  if (pid == self.pid) return started == self.started ? Liveness::alive : Liveness::dead;
  int error = 0;
  auto state = processState(pid, error);
  if (!state) return error == ENOENT || error == ESRCH ? Liveness::dead : Liveness::unknown;
  // A zombie has ended: only its parent's wait is missing.
  if (state->state == 'Z' || state->state == 'X' || state->started != started) return Liveness::dead;
  return Liveness::alive;
}

}  // namespace sorvex
