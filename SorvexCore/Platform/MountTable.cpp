/*
 * Reads the process's mount table from /proc/self/mountinfo, turns it into entries, asks a file
 * system for its size, and watches the table for changes. The text is read whole, split into lines
 * and fields, and only then are a field's escapes decoded, so a decoded space cannot shift the
 * fields. Option lists stay escaped in the entry, since they are still to be split at commas. The
 * watch runs a thread of its own and says only that something changed; what changed takes a new
 * read and parse.
 */
#include "SorvexCore/Platform/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "SorvexCore/Platform/Eventfd.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/ThreadScheduling.h"

namespace sorvex {

namespace {

// mountinfo writes space, tab, line feed and backslash as "\ooo".
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte ("\377" is 255); "\040" gives 0 *
    // 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Fields stand between single spaces, and one may be empty (a mount whose source is "").
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

// "major:minor", as st_dev holds it.
std::optional<std::uint64_t> parseDevice(std::string_view field) {
  unsigned int major = 0;
  unsigned int minor = 0;
  const char* end = field.data() + field.size();
  const auto first = std::from_chars(field.data(), end, major);
  // The end is tested before the ":" is looked at, as a field such as "8" leaves nothing there to
  // read.
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ':') return std::nullopt;
  const auto second = std::from_chars(first.ptr + 1, end, minor);
  if (second.ec != std::errc() || second.ptr != end) return std::nullopt;
  return static_cast<std::uint64_t>(makedev(major, minor));
}

// Compares whole items, so "ro" is not found in "errors=remount-ro".
bool listHasOption(std::string_view list, std::string_view option) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == option) return true;
    start = end + 1;
  }
  return false;
}

class PollingMountTableWatch final : public MountTableWatch {
 public:
  PollingMountTableWatch(int tableFD, int wakeFD, std::function<void()> changed)
      : tableFD_(tableFD), wakeFD_(wakeFD), thread_([this, changed = std::move(changed)] { run(changed); }) {}

  // Waits for a running `changed` to return, so the watch must not be destroyed from within it: a
  // thread cannot join itself.
  ~PollingMountTableWatch() override {
    platform::wakeEventfd(wakeFD_.get());
    thread_.join();
  }

 private:
  void run(const std::function<void()>& changed) {
    setThreadSlice(kResponsiveSlice);  // a mounted volume shows at once
    for (;;) {
      struct pollfd fds[2] = {{tableFD_.get(), POLLPRI, 0}, {wakeFD_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the table, so no further call starts once the destructor has woken the
      // thread.
      if (fds[1].revents) return;
      // The kernel reports a changed table once per change as POLLERR | POLLPRI.
      if (fds[0].revents & (POLLPRI | POLLERR)) changed();
      // Poll would report this at once each time, and the loop would spin.
      if (fds[0].revents & POLLNVAL) return;
    }
  }

  // The thread is declared last: it starts in the initializer list and uses both descriptors at
  // once.
  OwnedFD tableFD_;
  OwnedFD wakeFD_;
  std::thread thread_;
};

}  // namespace

bool MountEntry::hasOption(std::string_view option) const {
  return listHasOption(mountOptions, option) || listHasOption(superOptions, option);
}

std::vector<std::string> MountEntry::layers() const {
  std::vector<std::string> folders;
  if (fileSystemType != "overlay") return folders;
  constexpr std::string_view keys[] = {"lowerdir=", "upperdir=", "workdir=", "lowerdir+=", "datadir+="};
  // A comma inside a value is written "\054" by mountinfo, so every raw comma ends an option.
  std::size_t start = 0;
  while (start <= superOptions.size()) {
    std::size_t end = superOptions.find(',', start);
    if (end == std::string::npos) end = superOptions.size();
    // Decoded only after the split, or a "\054" in a folder's name would end the option early.
    const std::string option = unescaped(std::string_view(superOptions).substr(start, end - start));
    start = end + 1;
    for (std::string_view key : keys) {
      if (!option.starts_with(key)) continue;
      // Layers of a lowerdir stand between ":" ("::" before data-only ones); a layer's own ":" and
      // "\" have a "\" before them.
      const bool stacked = key == "lowerdir=";
      std::string folder;
      // Runs one past the last character, so that the end closes the last layer as a ":" does.
      // "lowerdir=/a:/b::/c" gives /a, /b and /c, the empty piece between the two colons being
      // dropped.
      for (std::size_t i = key.size(); i <= option.size(); ++i) {
        if (i == option.size() || (stacked && option[i] == ':')) {
          if (!folder.empty()) folders.push_back(std::move(folder));
          folder.clear();
        } else if (option[i] == '\\' && i + 1 < option.size()) {
          // Steps over the escaped character, so a ":" after a "\" is never taken for a separator.
          folder += option[++i];
        } else {
          folder += option[i];
        }
      }
      break;
    }
  }
  return folders;
}

// A line that cannot be parsed is left out, and the others are still returned.
std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto fields = splitFields(text.substr(start, end - start));
    start = end + 1;

    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Also drops a line with no "-" or too few fields, which makes the fixed indexes below valid.
    if (separator + 2 >= fields.size()) continue;
    const auto device = parseDevice(fields[2]);
    if (!device) continue;
    MountEntry entry;
    const auto idEnd = fields[0].data() + fields[0].size();
    const auto id = std::from_chars(fields[0].data(), idEnd, entry.id);
    if (id.ec != std::errc() || id.ptr != idEnd) continue;
    entry.device = *device;
    entry.root = unescaped(fields[3]);
    entry.mountPoint = unescaped(fields[4]);
    entry.mountOptions = std::string(fields[5]);
    entry.fileSystemType = unescaped(fields[separator + 1]);
    entry.source = unescaped(fields[separator + 2]);
    if (separator + 3 < fields.size()) entry.superOptions = std::string(fields[separator + 3]);
    if (!entry.mountPoint.is_absolute()) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> readMountInfo() {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A failed read gives nothing rather than part of a table, which would look like unmounted
    // volumes.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<VolumeSpace, int> volumeSpace(const std::filesystem::path& path) {
  // The C string would end at the NUL, and another path would be measured.
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(errno);
  VolumeSpace space;
  // Block counts are in units of f_frsize, not f_bsize; widened before multiplying. Below,
  // f_bavail leaves out blocks reserved for privileged users.
  space.total = static_cast<std::int64_t>(info.f_blocks) * static_cast<std::int64_t>(info.f_frsize);
  space.available = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
  return space;
}

// Changes count from the open here, so a caller that reads the table after this returns misses
// none. `changed` runs on the watch's thread, possibly before this returns.
std::expected<std::unique_ptr<MountTableWatch>, int> watchMountTable(std::function<void()> changed) {
  int tableFD = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (tableFD < 0) return std::unexpected(errno);
  int wakeFD = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFD < 0) {
    // Saved first, as close may overwrite errno.
    int error = errno;
    ::close(tableFD);
    return std::unexpected(error);
  }
  return std::make_unique<PollingMountTableWatch>(tableFD, wakeFD, std::move(changed));
}

}  // namespace sorvex
