#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sorvex {

struct SecretStoreError {
  enum class Kind { keychain, missing };
  Kind kind = Kind::keychain;
  std::int32_t status = 0;  // keychain
  std::string name;         // missing

  static SecretStoreError keychain(std::int32_t status) { return {Kind::keychain, status, {}}; }
  // For callers that need a secret and find none.
  static SecretStoreError missing(std::string name) { return {Kind::missing, 0, std::move(name)}; }

  std::string description() const;
  bool operator==(const SecretStoreError&) const = default;
};

// Where the file manager keeps the secrets of its share targets, by target name.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::optional<std::string>, SecretStoreError> secret(std::string_view name) = 0;
  // Stores the secret, or deletes it when none is given.
  virtual std::expected<void, SecretStoreError> setSecret(std::optional<std::string_view> secret,
                                                          std::string_view name) = 0;
};

// Generic-password items of the service "Sorvex Share Targets" in the system keychain.
class KeychainSecretStore final : public SecretStore {
 public:
  static constexpr std::string_view service = "Sorvex Share Targets";

  std::expected<std::optional<std::string>, SecretStoreError> secret(std::string_view name) override;
  std::expected<void, SecretStoreError> setSecret(std::optional<std::string_view> secret, std::string_view name) override;
};

// A locked table in memory; never fails.
class InMemorySecretStore final : public SecretStore {
 public:
  explicit InMemorySecretStore(std::map<std::string, std::string> values = {});

  std::expected<std::optional<std::string>, SecretStoreError> secret(std::string_view name) override;
  std::expected<void, SecretStoreError> setSecret(std::optional<std::string_view> secret, std::string_view name) override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::mutex mutex_;
};

}  // namespace sorvex
