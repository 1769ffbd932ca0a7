#include "SorvexCore/Platform/FileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "SorvexCore/Platform/Process.h"

namespace sorvex {
namespace {

std::unexpected<SystemError> failedWithErrno() { return std::unexpected(SystemError::fromErrno(errno)); }

// The file a write to `path` lands on: symlinks in the last component are followed, a dangling
// one names the file to create.
std::expected<std::filesystem::path, SystemError> finalTarget(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return failedWithErrno();
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return failedWithErrno();
    if (static_cast<std::size_t>(length) >= buffer.size()) return std::unexpected(SystemError::fromErrno(ENAMETOOLONG));
    std::filesystem::path link(std::string(buffer.data(), static_cast<std::size_t>(length)));
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(SystemError::fromErrno(ELOOP));
}

// ".<name>.sorvex-", short enough for any file name limit with the owner's mark and six random
// characters after it: a write to `target` works in a temporary named so.
std::string temporaryPrefix(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  constexpr std::size_t kKeep = 150;
  if (name.size() > kKeep) name.resize(kKeep);
  return "." + name + ".sorvex-";
}

// The prefix of the temporaries of createFileAtomically, whatever the file's final name.
constexpr std::string_view kNewFilePrefix = ".sorvex-new.";

// The maker of a temporary named `prefix`, an owner's mark, "-" and the six characters mkostemp
// adds; none for any other name. A name a person gave (".x.sorvex-backup") carries no mark, and
// the temporaries of other programs (rsync's ".<name>.XXXXXX") lack the prefix.
std::optional<OwnerMark> temporaryOwner(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kRandom = 6;
  if (!name.starts_with(prefix) || name.size() < prefix.size() + kRandom + 2) return std::nullopt;
  const std::string_view random = name.substr(name.size() - kRandom);
  const bool plain = std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!plain || name[name.size() - kRandom - 1] != '-') return std::nullopt;
  return OwnerMark::parse(name.substr(prefix.size(), name.size() - prefix.size() - kRandom - 1));
}

int lockFile(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Removes the temporaries of ours in `folder` that writes cut short (a kill, a crash) left behind:
// regular files of this user whose name says they were made by a process that has ended. The name
// decides, not a lock: some file systems refuse locks and some grant them to everyone. A lock that
// is held all the same (a child that kept the descriptor) keeps the file. Whatever cannot be
// judged (another machine's) stays: a leftover costs a little room, never data.
void removeStaleTemporaries(const std::filesystem::path& folder, std::string_view prefix) {
  OwnedFD directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return;
  const auto listed = namesIn(directory.get());
  if (!listed) return;
  const uid_t self = ::geteuid();
  for (const auto& name : *listed) {
    const auto owner = temporaryOwner(name, prefix);
    if (!owner || owner->liveness() != OwnerMark::Liveness::dead) continue;
    // A device is never opened, another user's file never touched.
    struct stat seen;
    if (::fstatat(directory.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(seen.st_mode) || seen.st_uid != self) continue;
    OwnedFD file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || opened.st_ino != seen.st_ino || opened.st_dev != seen.st_dev)
      continue;
    if (lockFile(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat now;
    if (::fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != opened.st_ino ||
        now.st_dev != opened.st_dev)
      continue;
    (void)::unlinkat(directory.get(), name.c_str(), 0);
  }
}

// Renames a file unless something holds the new name (EEXIST). A file system without
// RENAME_NOREPLACE gets a new hard link instead, which cannot replace anything either.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// A new temporary in `folder` named `prefix`, this process's mark and six random characters. It
// is also locked, where the file system allows, as a second sign that its writer is at work.
std::expected<std::pair<OwnedFD, std::string>, SystemError> makeTemporary(const std::filesystem::path& folder,
                                                                                 std::string_view prefix) {
  std::string path = (folder / (std::string(prefix) + OwnerMark::current().text() + "-XXXXXX")).native();
  OwnedFD file(::mkostemp(path.data(), O_CLOEXEC));
  if (file.get() < 0) return failedWithErrno();
  (void)lockFile(file.get(), LOCK_EX | LOCK_NB);
  return std::pair<OwnedFD, std::string>(std::move(file), std::move(path));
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
      return failedWithErrno();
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

std::expected<std::string, SystemError> readWholeFileAt(int directoryFD, const char* name, std::size_t maxBytes) {
  auto file = ContentFile::openAt(directoryFD, name);
  if (!file) return std::unexpected(file.error());
  return readOpenFile(file->descriptor(), file->size(), maxBytes);
}

std::expected<std::filesystem::path, SystemError> makeTemporaryFolder(const std::filesystem::path& parent,
                                                                      std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) return failedWithErrno();
  return std::filesystem::path(std::move(pattern));
}

namespace {

// Writes a temporary file beside `target` and renames it over the target's entry. With
// `followLinks` off a symlink there is no old file: the entry is replaced as it stands.
std::expected<CopiedObject, SystemError> writeOver(const std::filesystem::path& target, std::string_view data,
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
    return failedWithErrno();
  }

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = temporaryPrefix(target);
  removeStaleTemporaries(folder, prefix);
  auto made = makeTemporary(folder, prefix);
  if (!made) return std::unexpected(made.error());
  auto& [file, temporary] = *made;
  // Holds the lock until the temporary has its final name: closing `file` early reports what
  // a failed write may only show then.
  OwnedFD holder(::dup(file.get()));

  auto fail = [&](int code) -> std::unexpected<SystemError> {
    ::unlink(temporary.c_str());
    return std::unexpected(SystemError::fromErrno(code));
  };
  if (holder.get() < 0) return fail(errno);
  if (auto written = writeAll(file.get(), data); !written) return fail(written.error().code);
  // Owner first: a change of owner clears set-id bits that the mode then restores.
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(file.get(), old.st_uid, old.st_gid);  // only root may give files away; best effort
  if (::fchmod(file.get(), mode) != 0) return fail(errno);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename itself reaches the disk with the folder's entries.
  OwnedFD directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
  // Read once it has its name, which changed it.
  struct stat named;
  if (::fstat(holder.get(), &named) != 0) return std::unexpected(SystemError::fromErrno(errno));
  return CopiedObject::made(named);
}

}  // namespace

std::expected<void, SystemError> writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                     mode_t newFileMode) {
  auto target = finalTarget(path);
  if (!target) return std::unexpected(target.error());
  auto written = writeOver(*target, data, newFileMode, true);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<void, SystemError> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                       mode_t newFileMode) {
  auto written = replaceFileAtomicallyMaking(path, data, newFileMode);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<CopiedObject, SystemError> replaceFileAtomicallyMaking(const std::filesystem::path& path,
                                                                     std::string_view data, mode_t newFileMode) {
  if (hasEmbeddedNul(path)) return std::unexpected(SystemError::fromErrno(EINVAL));
  return writeOver(path, data, newFileMode, false);
}

std::expected<std::filesystem::path, SystemError> createFileAtomically(
    const std::filesystem::path& folder, std::string_view data, mode_t mode,
    const std::function<std::string(unsigned attempt)>& name) {
  if (hasEmbeddedNul(folder)) return std::unexpected(SystemError::fromErrno(EINVAL));
  removeStaleTemporaries(folder, kNewFilePrefix);
  auto made = makeTemporary(folder, kNewFilePrefix);
  if (!made) return std::unexpected(made.error());
  auto& [file, temporary] = *made;
  OwnedFD holder(::dup(file.get()));  // the lock, until the file has its name
  auto fail = [&](int code) -> std::unexpected<SystemError> {
    ::unlink(temporary.c_str());
    return std::unexpected(SystemError::fromErrno(code));
  };
  if (holder.get() < 0) return fail(errno);
  if (auto written = writeAll(file.get(), data); !written) return fail(written.error().code);
  if (::fchmod(file.get(), mode & 07777) != 0) return fail(errno);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  for (unsigned attempt = 1;; ++attempt) {
    const std::string leaf = name(attempt);
    if (leaf.empty() || leaf.find('/') != std::string::npos || hasEmbeddedNul(leaf)) return fail(EINVAL);
    const std::filesystem::path target = folder / leaf;
    if (renameWithoutReplacing(temporary, target) == 0) {
      OwnedFD directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory.get() >= 0) (void)::fsync(directory.get());
      return target;
    }
    if (errno != EEXIST) return fail(errno);
  }
}

std::expected<std::filesystem::path, SystemError> keepBeside(const std::filesystem::path& file, std::string_view suffix,
                                                             std::size_t maxBytes) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string base = file.filename().native() + std::string(suffix);
  auto name = [&](unsigned attempt) { return attempt == 1 ? base : base + "-" + std::to_string(attempt); };
  auto content = readWholeFile(file, maxBytes);
  if (content) {
    struct stat status;
    const mode_t mode = ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0600;
    return createFileAtomically(folder, *content, mode, name);
  }
  const int code = content.error().code;
  if (code == ENOENT || code == EISDIR || code == EINVAL || code == ENOTDIR || code == ELOOP)
    return std::unexpected(content.error());
  // A regular file that cannot be read (no permission, too large) moves aside whole.
  for (unsigned attempt = 1;; ++attempt) {
    const std::filesystem::path kept = folder / name(attempt);
    if (renameWithoutReplacing(file, kept) == 0) return kept;
    if (errno != EEXIST) return failedWithErrno();
  }
}

std::expected<ContentFile, SystemError> ContentFile::open(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::unexpected(SystemError::fromErrno(EINVAL));
  return openAt(AT_FDCWD, path.c_str());
}

std::expected<ContentFile, SystemError> ContentFile::openAt(int directoryFD, const char* name) {
  auto notRegular = [](mode_t mode) {
    return std::unexpected(S_ISDIR(mode) ? SystemError::fromErrno(EISDIR) : SystemError{EINVAL, "Not a regular file"});
  };
  // A device is never opened at all: opening one may already act (a tape rewinds, a modem dials).
  struct stat info;
  if (::fstatat(directoryFD, name, &info, 0) != 0) return failedWithErrno();
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  ContentFile file(::openat(directoryFD, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.fd_) return failedWithErrno();
  if (::fstat(file.fd_.get(), &info) != 0) return failedWithErrno();
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  file.size_ = info.st_size;
  return file;
}

std::expected<std::size_t, SystemError> ContentFile::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return failedWithErrno();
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
