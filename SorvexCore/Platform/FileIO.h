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

// The whole contents of a regular file (symlinks followed), opened without blocking: a FIFO or
// a device fails with EINVAL and the message "Not a regular file" and is never read; a folder
// fails with EISDIR.
std::expected<std::string, SystemError> readRegularFile(const std::filesystem::path& path,
                                                        std::size_t maxBytes = SIZE_MAX);

// A new folder inside `parent`, named prefix + six random characters, mode 0700.
std::expected<std::filesystem::path, SystemError> makeTemporaryFolder(const std::filesystem::path& parent,
                                                                      std::string_view prefix);

// Replaces the file's contents all at once: a temporary file in the same folder is written, flushed
// to disk and renamed over the target, so readers see the old or the new contents, never a mix.
// The file keeps its permission bits (and, where allowed, its owner); a new file gets newFileMode
// exactly. A symlink is followed and its target written. On failure the old file is untouched and
// no temporary file remains.
std::expected<void, SystemError> writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                                     mode_t newFileMode = 0644);

}  // namespace sorvex
