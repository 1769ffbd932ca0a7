#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvex {

// A 128-bit identifier in the standard 36-character text form.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A new version-4 (random) identifier.
  static UUID random();
  // Eight, four, four, four and twelve hexadecimal digits joined by "-", either letter case.
  static std::optional<UUID> parse(std::string_view text);
  // The text form with upper-case digits.
  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  std::size_t hash() const;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::UUID> {
  std::size_t operator()(const sorvex::UUID& uuid) const { return uuid.hash(); }
};
