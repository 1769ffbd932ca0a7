#include "SorvexCore/Settings/SettingsStore.h"

#include <cerrno>
#include <string>
#include <utility>

#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {

namespace {

// No real settings file comes near this; anything larger is not read into memory.
constexpr std::size_t kMaxSettingsFileBytes = 64 << 20;

constexpr std::string_view kSaveFailure = "Sorvex: failed to save settings: ";

struct LoadedFile {
  std::optional<Settings> settings;
  // The file exists but its content could not be taken (not JSON, or a member did not decode).
  bool undecodable = false;
  // What "agent" alone said in an undecodable file.
  std::optional<Settings::AgentSettings> agent;
};

LoadedFile readSettingsFile(const std::filesystem::path& fileURL) {
  LoadedFile loaded;
  auto text = readWholeFile(fileURL, kMaxSettingsFileBytes);
  if (!text) {
    // A folder or a vanished file is nothing to keep; a regular file we cannot take is.
    std::error_code error;
    loaded.undecodable = text.error().code != ENOENT && std::filesystem::is_regular_file(fileURL, error);
    return loaded;
  }
  auto root = parseJSONObjectGraph(*text);
  if (!root) {
    loaded.undecodable = true;
    return loaded;
  }
  if (auto settings = Settings::fromJSON(*root)) {
    loaded.settings = std::move(*settings);
    return loaded;
  }
  loaded.undecodable = true;
  // The agent restrictions must not widen to "everything allowed" because some other member is
  // broken: they survive when they decode on their own.
  if (root->is_object()) {
    auto agent = root->find("agent");
    if (agent != root->end() && !agent->is_null()) {
      if (auto decoded = Settings::AgentSettings::fromJSON(*agent, "agent")) loaded.agent = std::move(*decoded);
    }
  }
  return loaded;
}

}  // namespace

SettingsStore& SettingsStore::shared() {
  // Lives as long as the process; never destroyed, so late users during exit stay safe.
  static auto* const store = new std::shared_ptr<SettingsStore>(make(defaultDirectory() / "settings.json"));
  return **store;
}

std::shared_ptr<SettingsStore> SettingsStore::make(std::filesystem::path fileURL) {
  return std::shared_ptr<SettingsStore>(new SettingsStore(std::move(fileURL)));
}

SettingsStore::SettingsStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {
  LoadedFile loaded = readSettingsFile(fileURL_);
  if (loaded.settings) {
    settings_ = std::move(*loaded.settings);
  } else {
    settings_.agent = std::move(loaded.agent);
    undecodableFilePending_ = loaded.undecodable;
  }
}

std::filesystem::path SettingsStore::defaultDirectory() { return supportDirectory(); }

std::filesystem::path SettingsStore::userThemesDirectory() { return defaultDirectory() / "Themes"; }

std::filesystem::path SettingsStore::userProfilesDirectory() { return defaultDirectory() / "Profiles"; }

std::optional<Settings> SettingsStore::load(const std::filesystem::path& fileURL) {
  return readSettingsFile(fileURL).settings;
}

Settings SettingsStore::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

SettingsStore::ChangeHandler SettingsStore::onChange() const {
  std::lock_guard lock(mutex_);
  return onChange_;
}

void SettingsStore::setOnChange(ChangeHandler handler) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(handler);
}

void SettingsStore::update(double delay, const std::function<void(Settings&)>& change) {
  Settings changed = settings();
  change(changed);
  ChangeHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (changed == settings_) return;
    settings_ = changed;
    handler = onChange_;
  }
  if (handler) handler(changed);
  NotificationCenter::shared().post(didChange, shared_from_this());
  if (delay <= 0) {
    saveNow();
  } else {
    scheduleSave(delay);
  }
}

void SettingsStore::scheduleSave(double delay) {
  {
    std::lock_guard lock(mutex_);
    if (saveScheduled_) return;
    saveScheduled_ = true;
  }
  std::weak_ptr<SettingsStore> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(delay, [weak] {
    auto store = weak.lock();
    if (!store) return;
    {
      std::lock_guard lock(store->mutex_);
      store->saveScheduled_ = false;
    }
    store->saveNow();
  });
}

bool SettingsStore::keepUndecodableFile() {
  auto kept = keepBeside(fileURL_, ".corrupt", kMaxSettingsFileBytes);
  if (!kept && kept.error().code == ENOENT) return true;  // gone since it was loaded: nothing left to keep
  if (!kept) {
    logLine(std::string(kSaveFailure) + "could not keep the unreadable settings file " + fileURL_.string() + ": " +
            kept.error().message);
    return false;
  }
  logLine("Sorvex: kept the unreadable settings file as " + kept->string());
  return true;
}

void SettingsStore::saveNow() {
  const Settings current = settings();
  bool keepFirst = false;
  {
    std::lock_guard lock(mutex_);
    keepFirst = undecodableFilePending_;
  }
  auto fail = [](const std::string& description) { logLine(std::string(kSaveFailure) + description); };

  if (auto created = createDirectories(fileURL_.parent_path()); !created) {
    return fail("could not create the folder " + fileURL_.parent_path().string() + ": " + created.error().message);
  }
  if (keepFirst) {
    if (!keepUndecodableFile()) return;
    std::lock_guard lock(mutex_);
    undecodableFilePending_ = false;
  }
  auto object = current.toJSON();
  if (!object) return fail(object.error().description());
  auto text = JSONWriter::write(*object, JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true});
  if (!text) return fail(text.error().description());
  text->push_back('\n');
  if (auto written = writeFileAtomically(fileURL_, *text); !written) {
    return fail("could not write " + fileURL_.string() + ": " + written.error().message);
  }
}

}  // namespace sorvex
