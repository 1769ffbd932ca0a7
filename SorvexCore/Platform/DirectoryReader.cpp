#include "SorvexCore/Platform/DirectoryReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvex {

std::expected<std::vector<std::string>, int> namesIn(int folderFD) {
  // "." of the folder already open: no name is resolved, so nothing can be swapped in.
  int copy = ::openat(folderFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(error);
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
                                                            std::vector<RawDirectoryEntry>& entries) {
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
