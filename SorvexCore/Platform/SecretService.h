#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The system keychain on Linux: generic secrets in the freedesktop.org Secret Service (through
// libsecret), keyed by the attributes "service" and "account". Results are keychain status codes.
// When no Secret Service answers on the session bus, every call gives `notAvailable` at once;
// secrets never fall back to a file.
namespace sorvex::secret_service {

using Status = std::int32_t;

inline constexpr Status success = 0;
inline constexpr Status itemNotFound = -25300;
inline constexpr Status duplicateItem = -25299;
inline constexpr Status notAvailable = -25291;
inline constexpr Status interactionNotAllowed = -25308;
inline constexpr Status userCanceled = -128;
inline constexpr Status invalidParameter = -50;
inline constexpr Status internalError = -26276;

// The readable text of a status, or none for a status this keychain never gives.
std::optional<std::string> statusMessage(Status status);

// The secret of the item, into `data` when given.
Status lookup(std::string_view service, std::string_view account, std::optional<std::string>* data);
// A new item; `duplicateItem` when one exists already. `label` names it in keychain tools.
Status add(std::string_view service, std::string_view account, std::string_view data, std::string_view label);
// Replaces the secret of an existing item (its label stays); `itemNotFound` when there is none.
Status update(std::string_view service, std::string_view account, std::string_view data);
// `itemNotFound` when there was no item.
Status remove(std::string_view service, std::string_view account);

}  // namespace sorvex::secret_service
