#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

// A depth-first walk of everything below one folder, by descriptors. Each folder is opened
// relative to the open folder that holds it with O_NOFOLLOW | O_DIRECTORY, so a folder swapped for
// a symbolic link during the walk is never followed and depth is not bounded by PATH_MAX; callers
// act on an entry through `directoryFD` and `name` (fchmodat, utimensat, unlinkat, openat with
// O_NOFOLLOW), never through `path`.
//
// Contract: a folder's entries are read in full when it is entered; then each entry is visited,
// and a folder the visit lets through is entered before the next entry (pre-order). The walk keeps
// a bounded number of folders open whatever the depth (see HeldFolders). Entries are not sorted;
// "." and ".." never appear.
struct TreeWalkEntry {
  int directoryFD;                    // the open folder that holds the entry; valid during the call only
  std::string_view name;              // NUL-terminated
  const std::filesystem::path& path;  // the root joined with the names, for reports only
  std::size_t depth;                  // 1 for the root's own entries
  bool isDirectory;                   // from the folder's type hint, else a status without following
  bool isSymlink;

  // statx of the entry itself, without following a link.
  std::expected<FileStatus, int> status() const { return fileStatusAt(directoryFD, name.data()); }
};

enum class TreeWalkStep {
  proceed,       // enter the entry if it is a folder, then go on
  skipContents,  // do not enter this folder
  stop,          // end the walk; walk() returns success
};

struct TreeWalkVisitor {
  std::function<TreeWalkStep(const TreeWalkEntry&)> visit;
  // A folder that could not be entered or read to its end (`error` is the errno value: ENOTDIR
  // when it was swapped for a link or a file since the visit). Without a handler the folder is
  // passed over. Also, with `directoryFD` -1, a folder left whose own folder, let go on a deep
  // walk, could not be opened again as the same one (ESTALE when another is there now): the rest
  // of that folder is passed over; or a folder found moved out of its own folder meanwhile (ESTALE),
  // which is then not left (its own folder is opened again by name as the same one, or its rest is
  // passed over and reported as above).
  std::function<TreeWalkStep(const TreeWalkEntry&, int error)> failed;
  // After all of a folder's contents, with the folder closed but its parent still open (where a
  // delete removes it).
  std::function<TreeWalkStep(const TreeWalkEntry&)> left;
};

// Walks below `root`. The root is opened as given (a final link is followed) unless
// `followRootLink` is false. Fails only when the root cannot be opened; the errno value.
std::expected<void, int> walkTree(const std::filesystem::path& root, const TreeWalkVisitor& visitor,
                                  bool followRootLink = false);

}  // namespace sorvex
