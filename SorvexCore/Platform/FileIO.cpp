#include "SorvexCore/Platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/Process.h"

namespace sorvex {
namespace {

std::unexpected<SystemError> lastError() { return std::unexpected(SystemError::fromErrno(errno)); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result: a failed close may be the first sign of a failed write.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The file a write to `path` lands on: symlinks in the last component are followed, a dangling
// one names the file to create.
std::expected<std::filesystem::path, SystemError> finalTarget(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return lastError();
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return lastError();
    if (static_cast<std::size_t>(length) >= buffer.size()) return std::unexpected(SystemError::fromErrno(ENAMETOOLONG));
    std::filesystem::path link(std::string(buffer.data(), static_cast<std::size_t>(length)));
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(SystemError::fromErrno(ELOOP));
}

// ".<name>.XXXXXX", short enough for any file name limit.
std::string temporaryLeaf(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  constexpr std::size_t kKeep = 200;
  if (name.size() > kKeep) name.resize(kKeep);
  return "." + name + ".XXXXXX";
}

// Reads an open regular file of `size` bytes (as it was opened) to its end.
std::expected<std::string, SystemError> readOpenFile(int fd, std::int64_t size, std::size_t maxBytes) {
  std::size_t expected = 0;
  if (size > 0) {
    if (static_cast<std::uintmax_t>(size) > maxBytes) return std::unexpected(SystemError::fromErrno(EFBIG));
    expected = static_cast<std::size_t>(size);
  }
  // One read past the expected size notices growth and the end of files that report no size.
  std::string contents;
  contents.resize(std::max<std::size_t>(expected + 1, 4096));
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) contents.resize(contents.size() * 2);
    ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > maxBytes) return std::unexpected(SystemError::fromErrno(EFBIG));
  }
  contents.resize(filled);
  return contents;
}

}  // namespace

std::expected<std::string, SystemError> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
  auto file = ContentFile::open(path);
  if (!file) return std::unexpected(file.error());
  return readOpenFile(file->descriptor(), file->size(), maxBytes);
}

std::expected<std::filesystem::path, SystemError> makeTemporaryFolder(const std::filesystem::path& parent,
                                                                      std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) return lastError();
  return std::filesystem::path(std::move(pattern));
}

namespace {

// Writes a temporary file beside `target` and renames it over the target's entry. With
// `followLinks` off a symlink there is no old file: the entry is replaced as it stands.
std::expected<void, SystemError> writeOver(const std::filesystem::path& target, std::string_view data,
                                           mode_t newFileMode, bool followLinks) {
  mode_t mode = newFileMode & 07777;
  bool existed = false;
  struct stat old;
  if ((followLinks ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old)) == 0) {
    if (S_ISDIR(old.st_mode)) return std::unexpected(SystemError::fromErrno(EISDIR));
    if (!S_ISLNK(old.st_mode)) {
      // Renaming over a device or a pipe would replace it with a plain file.
      if (!S_ISREG(old.st_mode)) return std::unexpected(SystemError::fromErrno(EINVAL));
      existed = true;
      mode = old.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return lastError();
  }

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temporary = (folder / temporaryLeaf(target)).native();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return lastError();

  auto fail = [&](int code) -> std::unexpected<SystemError> {
    ::unlink(temporary.c_str());
    return std::unexpected(SystemError::fromErrno(code));
  };
  if (auto written = writeAll(file.get(), data); !written) return fail(written.error().code);
  // Owner first: a change of owner clears set-id bits that the mode then restores.
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(file.get(), old.st_uid, old.st_gid);  // only root may give files away; best effort
  if (::fchmod(file.get(), mode) != 0) return fail(errno);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename itself reaches the disk with the folder's entries.
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return {};
}

}  // namespace

std::expected<void, SystemError> writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                     mode_t newFileMode) {
  auto target = finalTarget(path);
  if (!target) return std::unexpected(target.error());
  return writeOver(*target, data, newFileMode, true);
}

std::expected<void, SystemError> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                       mode_t newFileMode) {
  if (hasEmbeddedNul(path)) return std::unexpected(SystemError::fromErrno(EINVAL));
  return writeOver(path, data, newFileMode, false);
}

std::expected<std::filesystem::path, SystemError> createFileAtomically(
    const std::filesystem::path& folder, std::string_view data, mode_t mode,
    const std::function<std::string(unsigned attempt)>& name) {
  if (hasEmbeddedNul(folder)) return std::unexpected(SystemError::fromErrno(EINVAL));
  std::string temporary = (folder / ".sorvex-new.XXXXXX").native();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return lastError();
  auto fail = [&](int code) -> std::unexpected<SystemError> {
    ::unlink(temporary.c_str());
    return std::unexpected(SystemError::fromErrno(code));
  };
  if (auto written = writeAll(file.get(), data); !written) return fail(written.error().code);
  if (::fchmod(file.get(), mode & 07777) != 0) return fail(errno);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  for (unsigned attempt = 1;; ++attempt) {
    const std::string leaf = name(attempt);
    if (leaf.empty() || leaf.find('/') != std::string::npos || hasEmbeddedNul(leaf)) return fail(EINVAL);
    const std::filesystem::path target = folder / leaf;
    int moved = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a new hard link cannot replace anything either.
      moved = ::link(temporary.c_str(), target.c_str());
      if (moved == 0) ::unlink(temporary.c_str());
    }
    if (moved == 0) {
      FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory.get() >= 0) (void)::fsync(directory.get());
      return target;
    }
    if (errno != EEXIST) return fail(errno);
  }
}

std::expected<ContentFile, SystemError> ContentFile::open(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::unexpected(SystemError::fromErrno(EINVAL));
  auto notRegular = [](mode_t mode) {
    return std::unexpected(S_ISDIR(mode) ? SystemError::fromErrno(EISDIR) : SystemError{EINVAL, "Not a regular file"});
  };
  // A device is never opened at all: opening one may already act (a tape rewinds, a modem dials).
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  ContentFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd_ < 0) return lastError();
  if (::fstat(file.fd_, &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  file.size_ = info.st_size;
  return file;
}

ContentFile::ContentFile(ContentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ContentFile& ContentFile::operator=(ContentFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

ContentFile::~ContentFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, SystemError> ContentFile::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return lastError();
  }
}

bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  if (a.native().find('\0') != std::string::npos || b.native().find('\0') != std::string::npos) return false;
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::expected<void, SystemError> removeFile(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(SystemError::fromErrno(EINVAL));
  if (::unlink(path.c_str()) != 0) return std::unexpected(SystemError::fromErrno(errno));
  return {};
}

std::expected<void, SystemError> removeEmptyFolder(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(SystemError::fromErrno(EINVAL));
  if (::rmdir(path.c_str()) != 0) return std::unexpected(SystemError::fromErrno(errno));
  return {};
}

}  // namespace sorvex
