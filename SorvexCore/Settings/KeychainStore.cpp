/*
 * Stores texts by service and account through four replaceable functions. KeychainStore builds
 * attribute dictionaries, passes them to its Backend and turns the returned status into a value, a
 * success or a KeychainError. Both backends made here read only the service, account, value data
 * and label entries: one forwards them to the Secret Service, the other works on a locked map in
 * memory.
 */
#include "SorvexCore/Settings/KeychainStore.h"

#include <memory>
#include <mutex>
#include <utility>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/SecretService.h"

namespace sorvex {

namespace {

// The returned view points into the dictionary's own string, so it is valid only while that entry
// lives unchanged. An entry holding a flag counts as absent.
std::optional<std::string_view> textEntry(const KeychainDictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return std::string_view(*text);
  return std::nullopt;
}

// The memory table's key: service, U+0000, account (absent entries count as empty).
std::string memoryKey(const KeychainDictionary& dictionary) {
  // The separator keeps pairs apart that would otherwise run together: "ab" with "c" and "a" with
  // "bc" would both give "abc".
  std::string key(textEntry(dictionary, keychain::kService).value_or(""));
  key.push_back('\0');
  key += textEntry(dictionary, keychain::kAccount).value_or("");
  return key;
}

KeychainStore::Backend makeSystemBackend() {
  // These helpers return views into the dictionary they are given. That works because each
  // operation uses them while its argument is still alive.
  auto service = [](const KeychainDictionary& d) { return textEntry(d, keychain::kService).value_or(""); };
  auto account = [](const KeychainDictionary& d) { return textEntry(d, keychain::kAccount).value_or(""); };
  return {
      .copyMatching =
          [=](const KeychainDictionary& query, std::optional<std::string>* result) {
            return secret_service::lookup(service(query), account(query), result);
          },
      .add =
          [=](const KeychainDictionary& attributes, std::optional<std::string>*) {
            auto data = textEntry(attributes, keychain::kValueData);
            // An item cannot be created without data, so the request ends here and the service is
            // not called.
            if (!data) return secret_service::invalidParameter;
            // Keychain tools list items by label; without one the service names the item.
            auto label = textEntry(attributes, keychain::kLabel).value_or(service(attributes));
            return secret_service::add(service(attributes), account(attributes), *data, label);
          },
      .update =
          [=](const KeychainDictionary& query, const KeychainDictionary& changes) {
            auto data = textEntry(changes, keychain::kValueData);
            if (!data) return secret_service::invalidParameter;
            return secret_service::update(service(query), account(query), *data);
          },
      .remove = [=](const KeychainDictionary& query) { return secret_service::remove(service(query), account(query)); },
  };
}

}  // namespace

std::string KeychainError::description() const {
  if (auto message = secret_service::statusMessage(status)) return "Keychain: " + *message;
  return "Keychain: error " + std::to_string(status);
}

const KeychainStore::Backend& KeychainStore::Backend::system() {
  // Built on the first call and shared from then on; C++ runs this initialisation once even when
  // several threads arrive together.
  static const Backend backend = makeSystemBackend();
  return backend;
}

KeychainStore::Backend KeychainStore::Backend::memory() {
  struct Table {
    std::mutex mutex;
    std::map<std::string, std::string> items;
  };
  // Each of the four functions holds a share of the table, so copying the Backend copies the
  // pointers and not the items. The table lives until the last copy is gone.
  auto table = std::make_shared<Table>();
  return {
      .copyMatching =
          [table](const KeychainDictionary& query, std::optional<std::string>* result) {
            std::lock_guard lock(table->mutex);
            auto it = table->items.find(memoryKey(query));
            if (it == table->items.end()) return keychain::kItemNotFound;
            // The data is copied out while the lock is held, so a later update cannot change what
            // the caller received. A null result asks only whether the item exists.
            if (result != nullptr) *result = it->second;
            return keychain::kSuccess;
          },
      .add =
          [table](const KeychainDictionary& attributes, std::optional<std::string>*) {
            std::lock_guard lock(table->mutex);
            std::string key = memoryKey(attributes);
            // Adding does not overwrite. KeychainStore::set therefore tries update first and comes
            // here only when the item was not found.
            if (table->items.contains(key)) return keychain::kDuplicateItem;
            if (auto data = textEntry(attributes, keychain::kValueData)) table->items.emplace(key, *data);
            return keychain::kSuccess;
          },
      .update =
          [table](const KeychainDictionary& query, const KeychainDictionary& changes) {
            std::lock_guard lock(table->mutex);
            auto it = table->items.find(memoryKey(query));
            if (it == table->items.end()) return keychain::kItemNotFound;
            if (auto data = textEntry(changes, keychain::kValueData)) {
              it->second = *data;
            } else {
              table->items.erase(it);
            }
            return keychain::kSuccess;
          },
      .remove =
          [table](const KeychainDictionary& query) {
            std::lock_guard lock(table->mutex);
            // The map's erase returns how many entries went, 0 or 1, which tells a missing item
            // from a removed one.
            return table->items.erase(memoryKey(query)) > 0 ? keychain::kSuccess : keychain::kItemNotFound;
          },
  };
}

KeychainStore::KeychainStore(std::string service, Backend backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

KeychainDictionary KeychainStore::query(std::string_view account) const {
  return {
      {std::string(keychain::kClass), std::string(keychain::kGenericPassword)},
      {std::string(keychain::kService), service_},
      {std::string(keychain::kAccount), std::string(account)},
      // Items synchronised through a cloud keychain are neither found nor created.
      {std::string(keychain::kSynchronizable), false},
  };
}

std::expected<std::optional<std::string>, KeychainError> KeychainStore::get(std::string_view account) const {
  // Extends the plain account query by two entries that ask for the data itself and for a single
  // match.
  KeychainDictionary search = query(account);
  search.insert_or_assign(std::string(keychain::kReturnData), true);
  search.insert_or_assign(std::string(keychain::kMatchLimit), std::string(keychain::kMatchLimitOne));
  std::optional<std::string> data;
  std::int32_t status = backend_.copyMatching(search, &data);
  // Tested before the general failure check, because a missing item is an ordinary answer here and
  // not an error.
  if (status == keychain::kItemNotFound) return std::nullopt;
  if (status != keychain::kSuccess) return std::unexpected(KeychainError(status));
  // Data that is not UTF-8 reads as none, so a caller cannot tell it from a missing item.
  if (!data || !unicode::isValidUTF8(*data)) return std::nullopt;
  return data;
}

std::expected<void, KeychainError> KeychainStore::set(std::string_view value, std::string_view account,
                                                      std::optional<std::string_view> label) const {
  KeychainDictionary search = query(account);
  KeychainDictionary changes{{std::string(keychain::kValueData), std::string(value)}};
  // Update goes first and carries only the new data, which leaves the other attributes of an
  // existing item alone. Only a not-found status leads on to add; other failures are returned as
  // they are.
  std::int32_t status = backend_.update(search, changes);
  if (status == keychain::kItemNotFound) {
    // The query already names class, service and account, so it becomes the base of the new item.
    // It is moved from and must not be used after this.
    KeychainDictionary attributes = std::move(search);
    attributes.insert_or_assign(std::string(keychain::kValueData), std::string(value));
    attributes.insert_or_assign(std::string(keychain::kAccessible),
                                std::string(keychain::kAccessibleAfterFirstUnlockThisDeviceOnly));
    if (label) attributes.insert_or_assign(std::string(keychain::kLabel), std::string(*label));
    status = backend_.add(attributes, nullptr);
  }
  if (status != keychain::kSuccess) return std::unexpected(KeychainError(status));
  return {};
}

std::expected<void, KeychainError> KeychainStore::remove(std::string_view account) const {
  std::int32_t status = backend_.remove(query(account));
  // A not-found status counts as success, so removing the same account twice succeeds both times.
  if (status != keychain::kSuccess && status != keychain::kItemNotFound) return std::unexpected(KeychainError(status));
  return {};
}

}  // namespace sorvex
