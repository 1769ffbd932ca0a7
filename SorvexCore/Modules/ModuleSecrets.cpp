/*
 * Keeps a module's secrets in one keychain store whose service is settled at construction; later
 * calls pass straight through, errors included.
 */
#include "SorvexCore/Modules/ModuleSecrets.h"

namespace sorvex {

std::string KeychainModuleSecrets::service(const ModuleManifest& manifest) {
  // Later services in the list play no part: {"a", "b"} gives "a". A changed result leaves secrets
  // stored earlier under the old service.
  if (!manifest.keychainServices.empty()) return manifest.keychainServices.front();
  return "com.sorvex.filemanager.module." + manifest.id.rawValue;
}

KeychainModuleSecrets::KeychainModuleSecrets(const ModuleManifest& manifest, KeychainStore::Backend backend)
    : store_(service(manifest), std::move(backend)) {}

std::expected<std::optional<std::string>, KeychainError> KeychainModuleSecrets::get(std::string_view key) const {
  return store_.get(key);
}

std::expected<void, KeychainError> KeychainModuleSecrets::set(std::string_view secret, std::string_view key) {
  return store_.set(secret, key);
}

std::expected<void, KeychainError> KeychainModuleSecrets::remove(std::string_view key) { return store_.remove(key); }

}  // namespace sorvex
