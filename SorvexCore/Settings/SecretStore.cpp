/*
 * Keeps named secrets either in the system keychain or in a map in memory, behind one interface.
 * Reading gives the secret, none, or an error; writing with a value creates or replaces, and
 * writing without one deletes. The keychain form builds a query from the fixed service and the
 * name and maps keychain statuses to results, while the memory form does the same work under a
 * mutex.
 */
#include "SorvexCore/Settings/SecretStore.h"

#include "SorvexCore/Settings/KeychainStore.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/SecretService.h"

namespace sorvex {

std::string SecretStoreError::description() const {
  if (kind == Kind::missing) {
    return "No secret stored for '" + name + "'. Open the share target settings and enter it again.";
  }
  // When the status has no known text, the message simply ends after the colon.
  return "Keychain error " + std::to_string(status) + ": " + secret_service::statusMessage(status).value_or("");
}

namespace {

// The share-target query: class, service and account (no synchronizable entry).
KeychainDictionary shareTargetQuery(std::string_view name) {
  return {
      {std::string(keychain::kClass), std::string(keychain::kGenericPassword)},
      {std::string(keychain::kService), std::string(KeychainSecretStore::service)},
      {std::string(keychain::kAccount), std::string(name)},
  };
}

}  // namespace

std::expected<std::optional<std::string>, SecretStoreError> KeychainSecretStore::secret(std::string_view name) {
  KeychainDictionary search = shareTargetQuery(name);
  search.insert_or_assign(std::string(keychain::kReturnData), true);
  search.insert_or_assign(std::string(keychain::kMatchLimit), std::string(keychain::kMatchLimitOne));
  std::optional<std::string> data;
  std::int32_t status = KeychainStore::Backend::system().copyMatching(search, &data);
  // A missing item is reported as none; turning that into a "missing" error is left to the caller.
  if (status == keychain::kItemNotFound) return std::nullopt;
  if (status != keychain::kSuccess) return std::unexpected(SecretStoreError::keychain(status));
  if (!data || !unicode::isValidUTF8(*data)) return std::nullopt;
  return data;
}

std::expected<void, SecretStoreError> KeychainSecretStore::setSecret(std::optional<std::string_view> secret,
                                                                     std::string_view name) {
  const auto& system = KeychainStore::Backend::system();
  KeychainDictionary search = shareTargetQuery(name);
  std::int32_t status = keychain::kSuccess;
  // The test is whether a secret was given, not whether it has characters: an empty text is
  // stored, and only an absent one deletes.
  if (secret) {
    status = system.update(search, {{std::string(keychain::kValueData), std::string(*secret)}});
    if (status == keychain::kItemNotFound) {
      // Update found nothing to change, so the same query gains the data and serves as the new
      // item's attributes.
      search.insert_or_assign(std::string(keychain::kValueData), std::string(*secret));
      status = system.add(search, nullptr);
    }
  } else {
    status = system.remove(search);
    // Deleting a secret that is not there has the wanted outcome already, so it counts as success.
    if (status == keychain::kItemNotFound) status = keychain::kSuccess;
  }
  if (status != keychain::kSuccess) return std::unexpected(SecretStoreError::keychain(status));
  return {};
}

// Copies the entries into a map with a transparent comparator, which lets find take a string_view
// without building a string.
InMemorySecretStore::InMemorySecretStore(std::map<std::string, std::string> values)
    : values_(values.begin(), values.end()) {}

std::expected<std::optional<std::string>, SecretStoreError> InMemorySecretStore::secret(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller's text is unaffected by later changes.
  return it->second;
}

std::expected<void, SecretStoreError> InMemorySecretStore::setSecret(std::optional<std::string_view> secret,
                                                                     std::string_view name) {
  std::lock_guard lock(mutex_);
  if (secret) {
    values_.insert_or_assign(std::string(name), std::string(*secret));
  } else if (auto it = values_.find(name); it != values_.end()) {
    values_.erase(it);
  }
  return {};
}

}  // namespace sorvex
