#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/FileSystem/BatchAttributeChange.h"
#include "SorvexCore/FileSystem/FileSystemError.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// Reads and changes the metadata of single items, handing a snapshot of what a change replaces to
// the caller before changing anything, so that the snapshot's restoreChange undoes it.
//
// On Linux: extended attribute names are those of the user namespace without "user." (nothing
// else is ever listed, captured or removed); hidden means a leading "." in the name, so changing it
// fails with "Operation not supported", as does setting a creation date; locked is the immutable
// inode flag. A symbolic link is never changed through: permissions or the lock asked of a link fail
// with "Operation not supported", dates are read and written on the link itself. These refusals
// come before the snapshot, so a refused change records none.
struct FileAttributes {
  struct Info {
    std::int64_t permissions = 0;  // mode & 0o7777
    bool hidden = false;
    bool locked = false;
    std::optional<Date> modified;
    std::optional<Date> created;  // none where the file system keeps no birth time
    bool isDirectory = false;     // the item itself; a link to a folder is not one
    friend bool operator==(const Info&, const Info&) = default;
  };

  static constexpr std::string_view quarantine = "com.apple.quarantine";
  // Never selected by "*".
  static const std::set<std::string>& protectedAttributes();
  // Values longer than this are neither captured nor removed.
  static constexpr std::size_t maxCapturedValueBytes = 1'048'576;

  // The item's own status (a link is not followed); none when it cannot be read.
  static std::optional<Info> info(const std::filesystem::path& url);
  // What `change` would replace; none when the item's status cannot be read.
  static std::optional<BatchAttributeSnapshot> snapshot(const std::filesystem::path& url,
                                                        const BatchAttributeChange& change);

  // Applies the change to its item and, for a recursive change of permissions on a folder, to
  // everything below it (links skipped, folders getting directoryMode), walked by descriptors so
  // that a folder swapped for a link meanwhile is never followed out of the tree. `snapshot`
  // receives one snapshot per item, before that item is changed; `isCancelled` is asked at every
  // 256th entry of the walk. The first failure ends the work; what was done stays done. A date
  // beyond what statx gives is refused before the snapshot.
  static std::expected<void, FileSystemError> apply(const BatchAttributeChange& change,
                                                    const std::function<bool()>& isCancelled,
                                                    const std::function<void(BatchAttributeSnapshot)>& snapshot);

  // "rwxr-xr-x" or three or four octal digits, trimmed of spaces and tabs; none otherwise.
  static std::optional<std::int64_t> parsePermissions(std::string_view text);
  // The nine-character text of the permission bits.
  static std::string symbolic(std::int64_t mode);
  // Adds search permission wherever read permission is.
  static std::int64_t directoryMode(std::int64_t mode);

  // The item's extended attribute names, in the system's order; empty when none or unreadable.
  static std::vector<std::string> attributeNames(const std::filesystem::path& url);
  // The names a removal of `requested` takes: with "*" every unprotected name, else the requested
  // names the item has.
  static std::vector<std::string> removableAttributes(const std::filesystem::path& url,
                                                      const std::vector<std::string>& requested);
  // The value of one attribute; none when missing, unreadable or longer than maxCapturedValueBytes.
  static std::optional<std::string> attributeValue(const std::filesystem::path& url, std::string_view name);
};

}  // namespace sorvex
