#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace sorvex {

// The identity of a module: the key of its tables, saved states, settings, secrets and data.
// Any text is accepted; `isValid()` is the separate check that the registry applies.
struct ModuleID {
  std::string rawValue;

  ModuleID() = default;
  explicit ModuleID(std::string raw) : rawValue(std::move(raw)) {}
  ModuleID(const char* raw) : rawValue(raw) {}  // NOLINT: string literals name modules

  const std::string& description() const { return rawValue; }

  // 2 to 40 scalars of "a"-"z", "0"-"9" and "-", beginning with a letter.
  bool isValid() const;

  // Canonically equivalent texts are the same identifier.
  friend bool operator==(const ModuleID& a, const ModuleID& b);
  // Scalar order of the canonical (NFC) forms; byte order for valid identifiers.
  friend std::strong_ordering operator<=>(const ModuleID& a, const ModuleID& b);
};

// JSON: a plain string; any string reads, valid or not.
void to_json(nlohmann::json& node, const ModuleID& id);
void from_json(const nlohmann::json& node, ModuleID& id);

}  // namespace sorvex

template <>
struct std::hash<sorvex::ModuleID> {
  std::size_t operator()(const sorvex::ModuleID& id) const noexcept;
};
