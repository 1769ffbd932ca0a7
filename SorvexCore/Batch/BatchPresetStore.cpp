#include "SorvexCore/Batch/BatchPresetStore.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

namespace {

constexpr std::string_view kPresetSaveFailure = "Sorvex: cannot save batch presets: ";
// Far above any list of presets a person keeps; a larger file is not read into memory.
constexpr std::size_t kMaxPresetFileBytes = 64 * 1024 * 1024;

struct StoredPresets {
  std::vector<BatchPreset> list;
  bool undecodable = false;  // the file exists but could not be read or decoded
};

StoredPresets readStored(const std::filesystem::path& fileURL) {
  auto content = readRegularFile(fileURL, kMaxPresetFileBytes);
  if (!content) return {{}, content.error().code != ENOENT};
  auto node = parseJSONObjectGraph(*content, JSONTopLevel::anyValue);
  if (!node) return {{}, true};
  auto list = decodeJSON<std::vector<BatchPreset>>(*node);
  if (!list) return {{}, true};
  return {std::move(*list), false};
}

void sortByName(std::vector<BatchPreset>& list) {
  std::stable_sort(list.begin(), list.end(), [](const BatchPreset& a, const BatchPreset& b) {
    return unicode::localizedStandardCompare(a.name, b.name) < 0;
  });
}

}  // namespace

std::shared_ptr<BatchPresetStore> BatchPresetStore::shared() {
  static auto* store = new std::shared_ptr<BatchPresetStore>(make(SettingsStore::defaultDirectory() / kFileName));
  return *store;
}

std::shared_ptr<BatchPresetStore> BatchPresetStore::make(std::filesystem::path fileURL) {
  return std::shared_ptr<BatchPresetStore>(new BatchPresetStore(std::move(fileURL)));
}

BatchPresetStore::BatchPresetStore(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)),
      io_(DispatchQueue::makeSerial("sorvex.batch-presets", QualityOfService::utility)) {}

std::vector<BatchPreset> BatchPresetStore::read(const std::filesystem::path& fileURL) {
  return readStored(fileURL).list;
}

void BatchPresetStore::load(std::function<void(const std::vector<BatchPreset>&)> completion) {
  if (loaded_ && inFlight_ == 0) {
    if (completion) completion(presets_);
    return;
  }
  ++inFlight_;
  auto self = shared_from_this();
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

std::optional<BatchPreset> BatchPresetStore::preset(std::string_view name) const {
  for (const auto& preset : presets_) {
    if (unicode::localizedCaseInsensitiveCompare(preset.name, name) == 0) return preset;
  }
  return std::nullopt;
}

void BatchPresetStore::save(BatchPreset preset) {
  change([preset = std::move(preset)](std::vector<BatchPreset>& list) {
    auto same = std::find_if(list.begin(), list.end(), [&](const BatchPreset& p) { return p.name == preset.name; });
    if (same != list.end()) {
      *same = preset;
    } else {
      list.push_back(preset);
    }
    sortByName(list);
  });
}

void BatchPresetStore::deleteNamed(std::string_view name) {
  change([name = std::string(name)](std::vector<BatchPreset>& list) {
    std::erase_if(list, [&](const BatchPreset& p) { return p.name == name; });
  });
}

void BatchPresetStore::change(Change apply) {
  auto self = shared_from_this();
  if (loaded_ && inFlight_ == 0) {
    apply(presets_);
    io_->async([self, copy = presets_] {
      self->storedList_ = copy;
      self->storedListRead_ = true;
      self->write(copy);
    });
    return;
  }
  // Not loaded yet: the change applies to the stored list, read first on the store's queue, so
  // that it never overwrites presets this store has not seen.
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

void BatchPresetStore::flush() {
  io_->sync([] {});
}

void BatchPresetStore::ensureStoredListRead() {
  if (storedListRead_) return;
  auto stored = readStored(fileURL_);
  storedList_ = std::move(stored.list);
  undecodableFilePending_ = stored.undecodable;
  storedListRead_ = true;
}

bool BatchPresetStore::keepUndecodableFile() {
  auto keptURL = fileURL_;
  keptURL += ".corrupt";
  std::optional<std::string> failure;
  if (auto content = readRegularFile(fileURL_, kMaxPresetFileBytes)) {
    if (auto written = writeFileAtomically(keptURL, *content, 0600); !written) failure = written.error().message;
  } else if (content.error().code == ENOENT) {
    return true;  // gone since it was read: nothing left to keep
  } else {
    // Not readable as a file: move it aside whole.
    auto& files = SystemFileManager::shared();
    auto moved = files.moveItem(fileURL_, keptURL);
    if (!moved && moved.error() == EEXIST) moved = files.replaceItem(fileURL_, keptURL);
    if (!moved) failure = systemErrorText(moved.error());
  }
  if (failure) {
    logLine(std::string(kPresetSaveFailure) + "could not keep the unreadable preset file as " + keptURL.string() +
            ": " + *failure);
    return false;
  }
  return true;
}

void BatchPresetStore::write(const std::vector<BatchPreset>& list) {
  auto fail = [](const std::string& description) { logLine(std::string(kPresetSaveFailure) + description); };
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

}  // namespace sorvex
