#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// The whole contents of a file (symlinks followed). A file larger than maxBytes fails with EFBIG,
// a folder with EISDIR.
std::expected<std::string, SystemError> readWholeFile(const std::filesystem::path& path,
                                                      std::size_t maxBytes = SIZE_MAX);

// The whole contents of a file that comes from outside: the open never blocks, so a FIFO or a
// device there cannot stall the caller, and only a regular file is read (symlinks followed; a
// folder fails with EISDIR, anything else that is not a regular file with EINVAL).
std::expected<std::string, SystemError> readRegularFile(const std::filesystem::path& path,
                                                        std::size_t maxBytes = SIZE_MAX);

// Replaces the file's contents all at once: a temporary file in the same folder is written, flushed
// to disk and renamed over the target, so readers see the old or the new contents, never a mix.
// The file keeps its permission bits (and, where allowed, its owner); a new file gets newFileMode
// exactly. A symlink is followed and its target written. On failure the old file is untouched and
// no temporary file remains.
std::expected<void, SystemError> writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                     mode_t newFileMode = 0644);

// Whether both paths name one file (symlinks followed): the same device and inode. A path that
// cannot be reached names no file, so it is never the same.
bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes one file or symlink (never a folder).
std::expected<void, SystemError> removeFile(const std::filesystem::path& path);

}  // namespace sorvex
