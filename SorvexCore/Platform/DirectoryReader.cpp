#include "SorvexCore/Platform/DirectoryReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvex {

namespace {

// Calls `take(name, type)` for every entry but "." and "..", from where `fd`'s offset stands.
template <typename Take>
std::expected<void, int> readEntries(int fd, std::span<std::byte> buffer, Take&& take) {
  for (;;) {
    ssize_t bytes = ::getdents64(fd, buffer.data(), buffer.size());
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes < 0) return std::unexpected(errno);
    if (bytes == 0) return {};
    // The records are packed back to back; d_reclen keeps each one 8-byte aligned.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(bytes);) {
      auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
      offset += record->d_reclen;
      const std::string_view name = record->d_name;
      if (name != "." && name != "..") take(name, record->d_type);
    }
  }
}

}  // namespace

std::expected<std::vector<FolderEntry>, int> entriesIn(int folderFD, std::span<std::byte> buffer) {
  std::vector<FolderEntry> entries;
  auto read = readEntries(folderFD, buffer, [&](std::string_view name, unsigned char type) {
    entries.push_back({std::string(name), type});
  });
  if (!read) return std::unexpected(read.error());
  return entries;
}

std::expected<std::vector<std::string>, int> namesIn(int folderFD) {
  // "." of the folder already open: no name is resolved, so nothing can be swapped in.
  OwnedFD copy(::openat(folderFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.isValid()) return std::unexpected(errno);
  // As much as one read of readdir's takes.
  std::vector<std::byte> buffer(32 * 1024);
  std::vector<std::string> names;
  auto read = readEntries(copy.get(), buffer, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  if (!read) return std::unexpected(read.error());
  return names;
}

std::expected<void, int> SystemDirectoryReader::open(const std::filesystem::path& folder) {
  if (borrowed_) return fd_ >= 0 ? std::expected<void, int>() : std::unexpected(EBADF);
  closeLanes();
  owned_.reset();
  fd_ = -1;
  if (hasEmbeddedNul(folder)) return std::unexpected(EINVAL);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  owned_.reset(fd);
  fd_ = fd;
  return {};
}

std::expected<void, int> SystemDirectoryReader::openSubfolder(const SystemDirectoryReader& parent, const char* name) {
  if (parent.fd_ < 0) return std::unexpected(EBADF);
  int fd = ::openat(parent.fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  closeLanes();
  owned_.reset(fd);
  fd_ = fd;
  borrowed_ = false;
  return {};
}

std::expected<std::size_t, int> SystemDirectoryReader::read(std::span<std::byte> buffer,
                                                            RawDirectoryEntries& entries) {
  if (fd_ < 0) return std::unexpected(EBADF);
  ssize_t bytes;
  do {
    bytes = ::getdents64(fd_, buffer.data(), buffer.size());
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0) return std::unexpected(errno);

  // The records are packed back to back; d_reclen keeps each one 8-byte aligned.
  std::size_t offset = 0;
  while (offset < static_cast<std::size_t>(bytes)) {
    auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
    entries.push_back({record->d_name, std::strlen(record->d_name), record->d_type});
    offset += record->d_reclen;
  }
  return static_cast<std::size_t>(bytes);
}

void SystemDirectoryReader::closeLanes() {
  for (auto& lane : lanes_) lane.reset();
  laneOpened_ = {};
}

std::expected<FileStatus, int> SystemDirectoryReader::laneStatus(const char* name, unsigned lane) {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (lane == 0 || lane >= laneCount) return fileStatusAt(fd_, name);
  if (!laneOpened_[lane]) {
    laneOpened_[lane] = true;
    // "." of the open folder: no name is resolved, so it is the folder `fd_` holds.
    lanes_[lane].reset(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return fileStatusAt(lanes_[lane].get() >= 0 ? lanes_[lane].get() : fd_, name);
}

bool SystemDirectoryReader::isDirectoryFollowingLinks(const char* name) {
  return fd_ >= 0 && sorvex::isDirectoryFollowingLinks(fd_, name);
}

std::expected<std::vector<FallbackDirectoryEntry>, int> SystemDirectoryReader::contents() {
  if (fd_ < 0) return std::unexpected(EBADF);
  // The names are read on a descriptor of their own, from the start of the folder.
  auto names = namesIn(fd_);
  if (!names) return std::unexpected(names.error());
  std::vector<FallbackDirectoryEntry> result;
  result.reserve(names->size());
  for (std::string& name : *names) {
    FallbackDirectoryEntry item;
    if (auto status = fileStatusAt(fd_, name.c_str())) {
      item.status = *status;
      item.isDirectoryFollowingLinks =
          status->isDirectory() || (status->isSymlink() && sorvex::isDirectoryFollowingLinks(fd_, name.c_str()));
    }
    item.name = std::move(name);
    result.push_back(std::move(item));
  }
  return result;
}

}  // namespace sorvex
