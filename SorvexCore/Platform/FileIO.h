#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// The whole contents of a regular file (symlinks followed), opened as a `ContentFile`: a FIFO or a
// device there cannot stall the caller or stream without end. A folder fails with EISDIR, anything
// else that is not a regular file with EINVAL and the text "Not a regular file", a file larger than
// maxBytes with EFBIG. Every reader of a file a user may have placed goes through here.
std::expected<std::string, SystemError> readWholeFile(const std::filesystem::path& path,
                                                      std::size_t maxBytes = SIZE_MAX);
// The same for `name` inside an open folder, as a walk reads the files it meets.
std::expected<std::string, SystemError> readWholeFileAt(int directoryFD, const char* name,
                                                        std::size_t maxBytes = SIZE_MAX);

// A new folder inside `parent`, named prefix + six random characters, mode 0700.
std::expected<std::filesystem::path, SystemError> makeTemporaryFolder(const std::filesystem::path& parent,
                                                                      std::string_view prefix);

// Replaces the file's contents all at once: a temporary file in the same folder is written, flushed
// to disk and renamed over the target, so readers see the old or the new contents, never a mix.
// The temporary is named ".<name>.sorvex-", the writer's `OwnerMark` and six characters; those
// that writes cut short by a kill left beside the target are removed on the way, once their
// names say that their writers have ended. A file system that refuses locks changes nothing.
// The file keeps its permission bits (and, where allowed, its owner); a new file gets newFileMode
// exactly. A symlink is followed and its target written. On failure the old file is untouched and
// no temporary file remains.
std::expected<void, SystemError> writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                     mode_t newFileMode = 0644);
// The same, for a file in a folder others may write to: a symlink at the path is itself replaced
// by the new file (as newFileMode), never followed, so nothing outside the path is written.
std::expected<void, SystemError> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                       mode_t newFileMode = 0644);
// The same, returning the file it left under the path (CopiedObject::made): what a later removal
// of only this file judges by.
std::expected<CopiedObject, SystemError> replaceFileAtomicallyMaking(const std::filesystem::path& path,
                                                                     std::string_view data, mode_t newFileMode = 0644);

// Writes a new file into `folder` under the first free name of `name(1)`, `name(2)`, ...: the data
// is written and flushed under a hidden name, then moved to a name that nothing holds, so a reader
// never sees half of it and nothing that holds a name (a link, another user's file) is written
// through or replaced. The file gets `mode` exactly. Returns the file's path.
std::expected<std::filesystem::path, SystemError> createFileAtomically(
    const std::filesystem::path& folder, std::string_view data, mode_t mode,
    const std::function<std::string(unsigned attempt)>& name);

// Keeps the regular file `file` beside itself under the first free name of "<name><suffix>",
// "<name><suffix>-2", "<name><suffix>-3", ...: a copy of its contents with its permission bits, so
// the file itself never goes missing for a moment, or, when it cannot be read, the file itself,
// moved. Nothing that holds a name is replaced. Returns the name it was kept under. Fails with
// ENOENT when nothing is there, EISDIR or EINVAL ("Not a regular file") for anything else.
std::expected<std::filesystem::path, SystemError> keepBeside(const std::filesystem::path& file, std::string_view suffix,
                                                             std::size_t maxBytes = SIZE_MAX);

// A regular file opened for reading its content. Whatever the path leads to after following links
// must be a regular file: a FIFO, a device, a socket or a folder is refused (EINVAL, EISDIR for a
// folder) before it is opened, and checked again on the open descriptor, which is opened
// non-blocking so that a FIFO swapped in meanwhile cannot block the open.
class ContentFile {
 public:
  static std::expected<ContentFile, SystemError> open(const std::filesystem::path& path);
  // `name` inside an open folder, or a path from the working folder with AT_FDCWD.
  static std::expected<ContentFile, SystemError> openAt(int directoryFD, const char* name);

  ContentFile(ContentFile&&) noexcept = default;
  ContentFile& operator=(ContentFile&&) noexcept = default;

  // One read of up to buffer.size() bytes; 0 at the end of the file. EINTR is retried.
  std::expected<std::size_t, SystemError> read(std::span<std::byte> buffer);
  // The size when the file was opened.
  std::int64_t size() const { return size_; }
  int descriptor() const { return fd_.get(); }

 private:
  explicit ContentFile(int fd) : fd_(fd) {}
  OwnedFD fd_;
  std::int64_t size_ = 0;
};

// Whether both paths name one file (symlinks followed): the same device and inode. A path that
// cannot be reached names no file, so it is never the same.
bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes one file or symlink (never a folder).
std::expected<void, SystemError> removeFile(const std::filesystem::path& path);
// Removes a folder only when it is empty (rmdir); ENOTEMPTY otherwise.
std::expected<void, SystemError> removeEmptyFolder(const std::filesystem::path& path);

}  // namespace sorvex
