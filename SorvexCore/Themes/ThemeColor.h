#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sorvex {

// An RGBA colour of a theme. Components are stored as given, nominally 0…1; the text form
// ("#RRGGBB", or "#RRGGBBAA" when alpha is below 1) clamps them when it writes.
struct ThemeColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  // "#" (optional) and 3, 6 or 8 hexadecimal digits, blanks around it ignored; none otherwise.
  // Only digits are taken: no sign, no second "#".
  static std::optional<ThemeColor> fromHex(std::string_view text);

  std::string hexString() const;
  // WCAG 2.0 relative luminance of the stored red, green and blue (alpha plays no part).
  double relativeLuminance() const;
  // WCAG 2.0 contrast ratio, 1…21, whatever the order of the two.
  static double contrastRatio(const ThemeColor& a, const ThemeColor& b);

  friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

std::size_t hashValue(const ThemeColor& color);

// A colour is one JSON string: its hexString written, fromHex read ("Invalid colour '…'" as the
// data-corrupted description, the text quoted as it stood).
void to_json(nlohmann::json& node, const ThemeColor& color);
void from_json(const nlohmann::json& node, ThemeColor& color);

namespace themeHash {
// Mixes one more value into a running hash.
inline void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
// -0 hashes as 0, so equal numbers hash alike.
inline std::size_t number(double value) { return std::hash<double>{}(value == 0 ? 0.0 : value); }
}  // namespace themeHash

}  // namespace sorvex

template <>
struct std::hash<sorvex::ThemeColor> {
  std::size_t operator()(const sorvex::ThemeColor& color) const { return sorvex::hashValue(color); }
};
