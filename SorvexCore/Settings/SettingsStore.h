#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "SorvexCore/Settings/Settings.h"

namespace sorvex {

// The one owner of the live settings and of their file. Changes go through update(), which tells
// onChange and posts `didChange` (object: the store as std::shared_ptr<SettingsStore>) for real
// changes only, and writes the file at once or once after a delay that gathers a burst of changes.
// Meant for the main thread; the delayed save runs on the main queue.
class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
 public:
  static constexpr const char* didChange = "SorvexSettingsDidChange";

  // The process-wide store on "settings.json" in the support folder as it was on first use.
  static SettingsStore& shared();

  // A store on `fileURL`, loaded from it (the defaults when it is missing or unreadable). Writes
  // nothing and creates no folder.
  static std::shared_ptr<SettingsStore> make(std::filesystem::path fileURL);

  // The support folder and the "Themes" and "Profiles" folders in it (see supportDirectory()).
  static std::filesystem::path defaultDirectory();
  static std::filesystem::path userThemesDirectory();
  static std::filesystem::path userProfilesDirectory();

  // The settings of a file: none when it is missing, unreadable or does not decode in full.
  static std::optional<Settings> load(const std::filesystem::path& fileURL);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Settings settings() const;
  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Calls `change` once with a copy; when the result differs, stores it, calls onChange, posts
  // didChange and saves (delay <= 0: at once; else once, `delay` seconds after the first change of
  // a burst). An unchanged result does nothing at all.
  void update(double delay, const std::function<void(Settings&)>& change);

  // Writes the current settings now. A failure is logged ("Sorvex: failed to save settings: …")
  // and goes no further. The first save over a file that could not be decoded first keeps that
  // file beside it as "settings.json.corrupt" ("settings.json.corrupt-2" and so on when that is
  // taken: every damaged file is kept).
  void saveNow();

  using ChangeHandler = std::function<void(const Settings&)>;
  ChangeHandler onChange() const;
  void setOnChange(ChangeHandler handler);

 private:
  explicit SettingsStore(std::filesystem::path fileURL);
  void scheduleSave(double delay);
  // Keeps the undecodable file found at load beside the new one; false when that failed (logged).
  bool keepUndecodableFile();

  const std::filesystem::path fileURL_;
  mutable std::mutex mutex_;
  Settings settings_;
  bool saveScheduled_ = false;
  // The file that was there at load could not be decoded and has not been kept yet.
  bool undecodableFilePending_ = false;
  ChangeHandler onChange_;
};

}  // namespace sorvex
