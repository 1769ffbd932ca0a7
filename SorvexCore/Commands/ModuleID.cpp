/*
 * Checks, compares, hashes and converts module identifiers, with validity kept apart from reading,
 * so an invalid identifier still loads and compares.
 */
#include "SorvexCore/Commands/ModuleID.h"

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

bool ModuleID::isValid() const {
  // Every allowed scalar is ASCII, so counting bytes counts scalars.
  if (rawValue.size() < 2 || rawValue.size() > 40) return false;
  // The length check has already ruled out an empty string, so front() is defined. "7zip" fails
  // here although its characters are all allowed.
  if (rawValue.front() < 'a' || rawValue.front() > 'z') return false;
  for (char c : rawValue) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool operator==(const ModuleID& a, const ModuleID& b) { return unicode::canonicallyEqual(a.rawValue, b.rawValue); }

std::strong_ordering operator<=>(const ModuleID& a, const ModuleID& b) {
  // Identical bytes need no normalization.
  if (a.rawValue == b.rawValue) return std::strong_ordering::equal;
  // UTF-8 byte order is scalar order.
  return unicode::nfc(a.rawValue) <=> unicode::nfc(b.rawValue);
}

void to_json(nlohmann::json& node, const ModuleID& id) { node = id.rawValue; }

void from_json(const nlohmann::json& node, ModuleID& id) { id = ModuleID(decoding::value<std::string>(node)); }

}  // namespace sorvex

// Hashes the canonical form to agree with operator==, which unordered containers require.
std::size_t std::hash<sorvex::ModuleID>::operator()(const sorvex::ModuleID& id) const noexcept {
  return sorvex::unicode::canonicalHash(id.rawValue);
}
