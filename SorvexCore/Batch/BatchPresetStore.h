#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Batch/BatchPreset.h"

namespace sorvex {

class DispatchQueue;

// The user's batch presets, kept in one JSON file and written whole after every change on the
// store's serial queue. Every operation but `flush` and `read` is called on the main thread.
class BatchPresetStore : public std::enable_shared_from_this<BatchPresetStore> {
 public:
  static constexpr std::string_view kFileName = "batch-presets.json";

  // "batch-presets.json" in the settings folder.
  static std::shared_ptr<BatchPresetStore> shared();
  static std::shared_ptr<BatchPresetStore> make(std::filesystem::path fileURL);

  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Empty until a load, or the first change, has delivered the stored list.
  const std::vector<BatchPreset>& presets() const { return presets_; }

  // Once loaded, calls the completion at once with the list in memory; otherwise reads the file
  // on the store's queue and delivers on the main queue.
  void load(std::function<void(const std::vector<BatchPreset>&)> completion);
  // The first preset whose name equals this one ignoring letter case; looks in memory only.
  std::optional<BatchPreset> preset(std::string_view name) const;
  // Replaces the preset of exactly this name in place, or appends it; then sorts by name.
  void save(BatchPreset preset);
  // Removes every preset of exactly this name and writes the file, also when none matched.
  void deleteNamed(std::string_view name);
  // Waits for every read and write queued before the call.
  void flush();

  // A preset file's list; empty when it is missing, unreadable or not decodable.
  static std::vector<BatchPreset> read(const std::filesystem::path& fileURL);

 private:
  using Change = std::function<void(std::vector<BatchPreset>&)>;

  explicit BatchPresetStore(std::filesystem::path fileURL);
  void change(Change apply);
  // Store queue only.
  void ensureStoredListRead();
  void write(const std::vector<BatchPreset>& list);
  bool keepUndecodableFile();

  const std::filesystem::path fileURL_;
  const std::shared_ptr<DispatchQueue> io_;

  // Main thread.
  std::vector<BatchPreset> presets_;
  bool loaded_ = false;
  // Reads and changes whose list the main thread has still to take over; until then the stored
  // list on the store's queue is the one that counts.
  int inFlight_ = 0;

  // Store queue.
  std::vector<BatchPreset> storedList_;
  bool storedListRead_ = false;
  bool undecodableFilePending_ = false;
};

}  // namespace sorvex
