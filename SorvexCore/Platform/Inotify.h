#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

namespace sorvex {

// A watch on one folder through the process's one inotify descriptor, which one thread reads.
// `changed` runs on that thread whenever entries of the folder are created, deleted or moved in or
// out, the folder's own attributes change, or the folder itself is deleted, moved or unmounted.
// Writes to files inside the folder and attribute changes of its entries do not count. Lost events
// (a queue overflow) count as a change of every watched folder.
//
// The watch lasts as long as the returned handle; after the handle is gone `changed` is not called
// again except for a call already under way. Failure is the errno value (a missing path, a path that
// is no folder, no read permission, the watch limit).
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
};

std::expected<std::unique_ptr<FolderWatch>, int> watchFolder(const std::filesystem::path& folder,
                                                             std::function<void()> changed);

}  // namespace sorvex
