#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvex {

// A keychain query or attribute set: attribute names to texts, flags or data bytes.
using KeychainValue = std::variant<bool, std::string>;
using KeychainDictionary = std::map<std::string, KeychainValue, std::less<>>;

// Attribute names and values of keychain dictionaries.
namespace keychain {
inline constexpr std::string_view kClass = "class";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kAccount = "account";
inline constexpr std::string_view kSynchronizable = "synchronizable";
inline constexpr std::string_view kReturnData = "returnData";
inline constexpr std::string_view kMatchLimit = "matchLimit";
inline constexpr std::string_view kValueData = "valueData";
inline constexpr std::string_view kAccessible = "accessible";
inline constexpr std::string_view kLabel = "label";

inline constexpr std::string_view kGenericPassword = "genericPassword";
inline constexpr std::string_view kMatchLimitOne = "one";
inline constexpr std::string_view kAccessibleAfterFirstUnlockThisDeviceOnly = "afterFirstUnlockThisDeviceOnly";

inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kItemNotFound = -25300;
inline constexpr std::int32_t kDuplicateItem = -25299;
}  // namespace keychain

// A keychain status other than success.
struct KeychainError {
  std::int32_t status = 0;

  explicit KeychainError(std::int32_t status) : status(status) {}
  // "Keychain: " and the keychain's text for the status, or "Keychain: error <status>".
  std::string description() const;
  bool operator==(const KeychainError&) const = default;
};

// The generic-password items of one keychain service, keyed by account, read and written as
// UTF-8 text. Keeps no state of its own; safe from any thread.
class KeychainStore {
 public:
  // The four item operations, shaped like the keychain's item calls; each returns a status.
  struct Backend {
    // On success puts the item's data into `result` when one is given.
    using CopyMatching = std::function<std::int32_t(const KeychainDictionary& query, std::optional<std::string>* result)>;
    using Add = std::function<std::int32_t(const KeychainDictionary& attributes, std::optional<std::string>* result)>;
    using Update = std::function<std::int32_t(const KeychainDictionary& query, const KeychainDictionary& changes)>;
    using Remove = std::function<std::int32_t(const KeychainDictionary& query)>;

    CopyMatching copyMatching;
    Add add;
    Update update;
    Remove remove;

    // The system keychain (the Secret Service on Linux).
    static const Backend& system();
    // A new, empty table in memory, keyed by service and account; copies share it.
    static Backend memory();
  };

  KeychainStore(std::string service, Backend backend);

  const std::string& service() const { return service_; }
  const Backend& backend() const { return backend_; }

  // The query of an account's item: class, service, account, not synchronizable.
  KeychainDictionary query(std::string_view account) const;

  // The item's text; none when there is no item or its data is not UTF-8.
  std::expected<std::optional<std::string>, KeychainError> get(std::string_view account) const;
  // Creates or replaces the item. An existing item keeps its label and accessibility.
  std::expected<void, KeychainError> set(std::string_view value, std::string_view account,
                                         std::optional<std::string_view> label = std::nullopt) const;
  // Removes the item; a missing item is no error.
  std::expected<void, KeychainError> remove(std::string_view account) const;

 private:
  std::string service_;
  Backend backend_;
};

}  // namespace sorvex
