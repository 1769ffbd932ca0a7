/*
 * Gives one module its own slice of the shared settings store, found under the module's
 * identifier. Reads take the slice from the store's current settings, so nothing is cached here.
 * set writes through the store and then calls this object's observers, which live in a separate
 * table under mutex_.
 */
#include "SorvexCore/Modules/ModuleSettings.h"

#include <vector>

namespace sorvex {

namespace {

// Ends an observation when its last owner lets go. Copying is deleted so cancel_ runs once; it is
// called unchecked and must not be empty.
class ObservationToken {
 public:
  explicit ObservationToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ObservationToken(const ObservationToken&) = delete;
  ObservationToken& operator=(const ObservationToken&) = delete;
  ~ObservationToken() { cancel_(); }

 private:
  std::function<void()> cancel_;
};

}  // namespace

std::shared_ptr<SettingsStoreModuleSettings> SettingsStoreModuleSettings::make(ModuleID moduleID,
                                                                               std::shared_ptr<SettingsStore> store) {
  // Shared ownership is required: observe relies on weak_from_this, which yields nothing usable
  // for an object no shared_ptr owns.
  return std::shared_ptr<SettingsStoreModuleSettings>(new SettingsStoreModuleSettings(std::move(moduleID), std::move(store)));
}

SettingsStoreModuleSettings::SettingsStoreModuleSettings(ModuleID moduleID, std::shared_ptr<SettingsStore> store)
    : moduleID_(std::move(moduleID)), store_(std::move(store)) {}

ModuleSettings::Values SettingsStoreModuleSettings::values() const {
  auto settings = store_->settings();
  if (!settings.modules) return {};
  auto found = settings.modules->find(moduleID_.rawValue);
  if (found == settings.modules->end()) return {};
  return found->second;
}

std::optional<JSONValue> SettingsStoreModuleSettings::value(std::string_view key) const {
  auto all = values();
  auto found = all.find(std::string(key));
  if (found == all.end()) return std::nullopt;
  return found->second;
}

void SettingsStoreModuleSettings::set(std::string_view key, std::optional<JSONValue> value) {
  // The store tells its observers, posts and saves only when the settings really changed.
  store_->update(0, [&](Settings& settings) {
    auto modules = settings.modules.value_or(std::map<std::string, std::map<std::string, JSONValue>>{});
    auto entry = modules[moduleID_.rawValue];
    if (value) {
      entry.insert_or_assign(std::string(key), *value);
    } else {
      entry.erase(std::string(key));
    }
    // Empty levels are pruned: erasing the last key of the only module drops the module's entry
    // and then resets settings.modules, as if nothing had ever been set.
    if (entry.empty()) {
      modules.erase(moduleID_.rawValue);
    } else {
      modules[moduleID_.rawValue] = std::move(entry);
    }
    if (modules.empty()) {
      settings.modules.reset();
    } else {
      settings.modules = std::move(modules);
    }
  });
  // Read back after the update, so observers receive the stored state. They are called even when
  // the value was the same as before.
  auto current = values();
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    // Copied so that observers run without the lock and may call observe or drop a token. One
    // removed during the round may still be called from the copy.
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(current);
}

ModuleSettings::Token SettingsStoreModuleSettings::observe(Observer observer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
  }
  std::weak_ptr<SettingsStoreModuleSettings> weak = weak_from_this();
  // The token holds the settings weakly and may outlive them; cancelling then does nothing.
  return std::make_shared<ObservationToken>([weak, id] {
    if (auto settings = weak.lock()) settings->removeObserver(id);
  });
}

void SettingsStoreModuleSettings::removeObserver(std::uint64_t id) {
  Observer removed;  // released after the lock: it may own what the caller holds
  std::lock_guard lock(mutex_);
  auto found = observers_.find(id);
  if (found == observers_.end()) return;
  removed = std::move(found->second);
  observers_.erase(found);
}

}  // namespace sorvex
