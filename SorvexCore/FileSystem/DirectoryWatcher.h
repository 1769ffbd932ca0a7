#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace sorvex {

class FolderWatch;

// Tells its owner, on the main queue, that one folder changed: entries created, deleted or moved
// in or out, the folder's own attributes, or the folder itself deleted or moved. A burst of events
// costs one handler call, `coalesce` seconds after its first event. Writes to files inside the
// folder do not count.
//
// Made, stopped and released on the main thread. Releasing the watcher stops it; neither a pending
// event nor a scheduled call keeps it alive, so after release the handler never runs.
class DirectoryWatcher : public std::enable_shared_from_this<DirectoryWatcher> {
 public:
  // A running watcher, or null when the folder cannot be watched (missing, no folder, no access).
  static std::shared_ptr<DirectoryWatcher> make(std::filesystem::path url, double coalesce,
                                                std::function<void()> handler);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  const std::filesystem::path& url() const { return url_; }

  // Ends the watching. A call already scheduled still runs once while the watcher exists.
  void stop();

 private:
  struct Private {};

 public:
  DirectoryWatcher(Private, std::filesystem::path url, double coalesce, std::function<void()> handler);

 private:
  void eventArrived();

  const std::filesystem::path url_;
  const double coalesce_;
  const std::function<void()> handler_;
  std::unique_ptr<FolderWatch> source_;
  bool pending_ = false;  // main queue only
};

}  // namespace sorvex
