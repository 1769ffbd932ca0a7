#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Commands/ModuleID.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

// A module's persisted settings, one JSON value per key.
class ModuleSettings {
 public:
  using Values = std::map<std::string, JSONValue>;
  using Observer = std::function<void(const Values&)>;
  // Observation lasts while the token is held.
  using Token = std::shared_ptr<void>;

  virtual ~ModuleSettings() = default;

  virtual Values values() const = 0;
  virtual std::optional<JSONValue> value(std::string_view key) const = 0;
  // None removes the key.
  virtual void set(std::string_view key, std::optional<JSONValue> value) = 0;
  // Called with all of the module's settings after every set, from the next one on.
  [[nodiscard]] virtual Token observe(Observer observer) = 0;
};

// A module's settings inside the application's settings ("modules" in "settings.json"). A change
// is written to the file at once. Used from the thread that owns the store.
class SettingsStoreModuleSettings : public ModuleSettings,
                                    public std::enable_shared_from_this<SettingsStoreModuleSettings> {
 public:
  static std::shared_ptr<SettingsStoreModuleSettings> make(ModuleID moduleID, std::shared_ptr<SettingsStore> store);

  const ModuleID& moduleID() const { return moduleID_; }
  const std::shared_ptr<SettingsStore>& store() const { return store_; }

  Values values() const override;
  std::optional<JSONValue> value(std::string_view key) const override;
  // Observers are called even when nothing changed.
  void set(std::string_view key, std::optional<JSONValue> value) override;
  [[nodiscard]] Token observe(Observer observer) override;

 private:
  SettingsStoreModuleSettings(ModuleID moduleID, std::shared_ptr<SettingsStore> store);
  void removeObserver(std::uint64_t id);

  const ModuleID moduleID_;
  const std::shared_ptr<SettingsStore> store_;
  mutable std::mutex mutex_;  // guards the observers alone; a token may be released anywhere
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
};

}  // namespace sorvex
