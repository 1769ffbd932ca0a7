#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {

// Named records (each with a `name`) kept in one JSON file and written whole after every change
// on the store's serial queue. Every operation but `flush` is called on the main thread. `Kind`
// names the file, the queue and the line logged when a write fails.
//
// A change made before the first load has delivered applies to the stored list, read first on
// the store's queue, so it never overwrites presets the store has not seen; a file that exists
// but cannot be decoded is kept beside it as "<file>.corrupt" (or "<file>.corrupt-2" and so on,
// never replacing one kept before) before the first write replaces it.
template <class Preset, class Kind>
class PresetStore : public std::enable_shared_from_this<PresetStore<Preset, Kind>> {
 public:
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Empty until a load, or the first change, has delivered the stored list.
  const std::vector<Preset>& presets() const { return presets_; }

  // Once loaded, calls the completion at once with the list in memory; otherwise reads the file
  // on the store's queue and delivers on the main queue.
  void load(std::function<void(const std::vector<Preset>&)> completion) {
    if (loaded_ && inFlight_ == 0) {
      if (completion) completion(presets_);
      return;
    }
    ++inFlight_;
    auto self = this->shared_from_this();
    io_->async([self, completion = std::move(completion)]() mutable {
      self->ensureStoredListRead();
      auto snapshot = self->storedList_;
      DispatchQueue::main().async([self, snapshot = std::move(snapshot), completion = std::move(completion)]() mutable {
        --self->inFlight_;
        self->presets_ = std::move(snapshot);
        self->loaded_ = true;
        if (completion) completion(self->presets_);
      });
    });
  }

  // Replaces the preset of exactly this name in place, or appends it; then sorts by name.
  void save(Preset preset) {
    change([preset = std::move(preset)](std::vector<Preset>& list) {
      auto same = std::find_if(list.begin(), list.end(), [&](const Preset& p) { return p.name == preset.name; });
      if (same != list.end()) {
        *same = preset;
      } else {
        list.push_back(preset);
      }
      std::stable_sort(list.begin(), list.end(), [](const Preset& a, const Preset& b) {
        return unicode::localizedStandardCompare(a.name, b.name) < 0;
      });
    });
  }

  // Removes every preset of exactly this name and writes the file, also when none matched.
  void deleteNamed(std::string_view name) {
    change([name = std::string(name)](std::vector<Preset>& list) {
      std::erase_if(list, [&](const Preset& p) { return p.name == name; });
    });
  }

  // Waits for every read and write queued before the call.
  void flush() {
    io_->sync([] {});
  }

  // A preset file's list; empty when it is missing, unreadable or not decodable.
  static std::vector<Preset> readFile(const std::filesystem::path& fileURL) { return readStored(fileURL).list; }

 protected:
  explicit PresetStore(std::filesystem::path fileURL)
      : fileURL_(std::move(fileURL)), io_(DispatchQueue::makeSerial(std::string(Kind::kQueueLabel), QualityOfService::utility)) {}

 private:
  using Change = std::function<void(std::vector<Preset>&)>;
  // Far above any list of presets a person keeps; a larger file is not read into memory.
  static constexpr std::size_t kMaxPresetFileBytes = 64 * 1024 * 1024;

  struct Stored {
    std::vector<Preset> list;
    bool undecodable = false;  // the file exists but could not be read or decoded
  };

  static Stored readStored(const std::filesystem::path& fileURL) {
    auto content = readWholeFile(fileURL, kMaxPresetFileBytes);
    if (!content) return {{}, content.error().code != ENOENT};
    auto node = parseJSONObjectGraph(*content, JSONTopLevel::anyValue);
    if (!node) return {{}, true};
    auto list = decodeJSON<std::vector<Preset>>(*node);
    if (!list) return {{}, true};
    return {std::move(*list), false};
  }

  void change(Change apply) {
    auto self = this->shared_from_this();
    if (loaded_ && inFlight_ == 0) {
      apply(presets_);
      io_->async([self, copy = presets_] {
        self->storedList_ = copy;
        self->storedListRead_ = true;
        self->write(copy);
      });
      return;
    }
    ++inFlight_;
    io_->async([self, apply = std::move(apply)] {
      self->ensureStoredListRead();
      apply(self->storedList_);
      self->write(self->storedList_);
      DispatchQueue::main().async([self, snapshot = self->storedList_]() mutable {
        --self->inFlight_;
        self->presets_ = std::move(snapshot);
        self->loaded_ = true;
      });
    });
  }

  // Store queue only.
  void ensureStoredListRead() {
    if (storedListRead_) return;
    auto stored = readStored(fileURL_);
    storedList_ = std::move(stored.list);
    undecodableFilePending_ = stored.undecodable;
    storedListRead_ = true;
  }

  bool keepUndecodableFile() {
    auto kept = keepBeside(fileURL_, ".corrupt", kMaxPresetFileBytes);
    if (!kept && kept.error().code != ENOENT) {
      logLine(std::string(Kind::kSaveFailure) + "could not keep the unreadable preset file " + fileURL_.string() +
              ": " + kept.error().message);
      return false;
    }
    return true;
  }

  void write(const std::vector<Preset>& list) {
    auto fail = [](const std::string& description) { logLine(std::string(Kind::kSaveFailure) + description); };
    if (auto created = createDirectories(fileURL_.parent_path()); !created) return fail(created.error().message);
    if (undecodableFilePending_) {
      if (!keepUndecodableFile()) return;
      undecodableFilePending_ = false;
    }
    nlohmann::json node = list;
    auto text = JSONWriter::write(node, JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true});
    if (!text) return fail(text.error().description());
    if (auto written = writeFileAtomically(fileURL_, *text); !written) return fail(written.error().message);
  }

  const std::filesystem::path fileURL_;
  const std::shared_ptr<DispatchQueue> io_;

  // Main thread.
  std::vector<Preset> presets_;
  bool loaded_ = false;
  // Reads and changes whose list the main thread has still to take over; until then the stored
  // list on the store's queue is the one that counts.
  int inFlight_ = 0;

  // Store queue.
  std::vector<Preset> storedList_;
  bool storedListRead_ = false;
  bool undecodableFilePending_ = false;
};

}  // namespace sorvex
