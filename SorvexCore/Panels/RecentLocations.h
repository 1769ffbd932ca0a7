#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

class DispatchQueue;

// The folders the user visited, most recent first, kept in "recent.json" (a compact JSON array of
// path strings). Recording is cheap; saving waits `saveDelay` after the first change and writes on
// the serial utility queue "sorvex.recent", so navigation never waits for the disk.
// The operations belong to the main thread; the delayed save runs on the main queue.
class RecentLocations : public std::enable_shared_from_this<RecentLocations> {
 public:
  static constexpr std::size_t defaultLimit = 100;

  // "recent.json" in the support folder, computed on each call.
  static std::filesystem::path defaultFileURL();
  // The application's list on defaultFileURL() with the default limit, made on first use.
  static RecentLocations& shared();

  // Loads the file: a missing, unreadable or malformed file gives an empty list; a longer list is
  // cut to `limit` in memory only.
  static std::shared_ptr<RecentLocations> make(std::filesystem::path fileURL, std::size_t limit = defaultLimit);
  ~RecentLocations();

  RecentLocations(const RecentLocations&) = delete;
  RecentLocations& operator=(const RecentLocations&) = delete;

  std::vector<std::string> paths() const;
  std::vector<std::filesystem::path> urls() const;
  std::size_t limit() const { return limit_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }
  double saveDelay() const;
  // 0 or less saves at once on every change.
  void setSaveDelay(double seconds);

  // Moves the folder (standardized, without trailing "/") to the front; relative paths are ignored.
  void record(const std::filesystem::path& folder);
  // Removes every entry equal to `path` (exact text); saves only when something went.
  void remove(std::string_view path);
  void clear();
  // Hands the current list to the write queue now, whatever is pending.
  void saveNow();
  // Waits until every write already handed to the queue has finished (it starts no waiting save).
  // Never call it from the write queue itself.
  void flush();

 private:
  RecentLocations(std::filesystem::path fileURL, std::size_t limit);
  void scheduleSave();

  const std::filesystem::path fileURL_;
  const std::size_t limit_;
  const std::shared_ptr<DispatchQueue> ioQueue_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  bool saveScheduled_ = false;
  double saveDelay_ = 1.0;
};

}  // namespace sorvex
