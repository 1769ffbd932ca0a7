#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Modules/ModuleManifest.h"
#include "SorvexCore/Settings/KeychainStore.h"

namespace sorvex {

// A module's secret texts, one per key.
class ModuleSecrets {
 public:
  virtual ~ModuleSecrets() = default;

  // None when nothing is stored.
  virtual std::expected<std::optional<std::string>, KeychainError> get(std::string_view key) const = 0;
  virtual std::expected<void, KeychainError> set(std::string_view secret, std::string_view key) = 0;
  // Removing an absent secret is no error. ("delete" is a C++ keyword.)
  virtual std::expected<void, KeychainError> remove(std::string_view key) = 0;
};

// A module's secrets as keychain items (the Secret Service on Linux) of one service: the
// manifest's first keychain service, else "com.sorvex.filemanager.module." and the module id.
class KeychainModuleSecrets : public ModuleSecrets {
 public:
  KeychainModuleSecrets(const ModuleManifest& manifest, KeychainStore::Backend backend);

  const KeychainStore& store() const { return store_; }

  std::expected<std::optional<std::string>, KeychainError> get(std::string_view key) const override;
  // Stored without a label.
  std::expected<void, KeychainError> set(std::string_view secret, std::string_view key) override;
  std::expected<void, KeychainError> remove(std::string_view key) override;

  // The service of a manifest's secrets.
  static std::string service(const ModuleManifest& manifest);

 private:
  KeychainStore store_;
};

}  // namespace sorvex
