/*
 * Converts colours between four doubles and hexadecimal text, and derives luminance, contrast and
 * a hash from the stored numbers. JSON goes through the same two text functions, so a round trip
 * lands on the nearest step of 1/255: 0.5 is written as "80" and comes back as 128/255, about
 * 0.502.
 */
#include "SorvexCore/Themes/ThemeColor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// Takes a whole code point, so a full-width digit gives -1 instead of being cut down to a byte
// that might look valid.
int hexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Two upper-case digits of a component clamped to 0…1; NaN has no value and writes "00".
void appendComponent(std::string& out, double component) {
  double clamped = std::isnan(component) || component <= 0 ? 0 : (component > 1 ? 1 : component);
  // Room for two digits and the terminator; the clamp keeps the number at 255 or below.
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(std::round(clamped * 255)));
  out += digits;
}

// Undoes the sRGB transfer curve, with a straight line near black: 0.5 becomes about 0.214.
double linear(double component) {
  return component <= 0.03928 ? component / 12.92 : std::pow((component + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<ThemeColor> ThemeColor::fromHex(std::string_view text) {
  std::u32string scalars = unicode::toUTF32(text);
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && unicode::isWhitespace(scalars[begin])) ++begin;
  while (end > begin && unicode::isWhitespace(scalars[end - 1])) --end;
  std::u32string digits = scalars.substr(begin, end - begin);
  if (!digits.empty() && digits.front() == U'#') digits.erase(0, 1);
  // The short form doubles each digit: "f80" becomes "ff8800".
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  std::uint32_t number = 0;
  for (char32_t c : digits) {
    int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    // The length check above allows at most eight digits, which fill the 32 bits exactly.
    number = number << 4 | static_cast<std::uint32_t>(digit);
  }
  auto component = [&](int shift) { return static_cast<double>(number >> shift & 0xFF) / 255.0; };
  // "FF8800" gives 1, 136/255 and 0. With eight digits alpha takes the lowest byte, so the colours
  // shift up by 8.
  if (digits.size() == 6) return ThemeColor{component(16), component(8), component(0), 1};
  return ThemeColor{component(24), component(16), component(8), component(0)};
}

std::string ThemeColor::hexString() const {
  std::string text = "#";
  appendComponent(text, red);
  appendComponent(text, green);
  appendComponent(text, blue);
  // NaN compares false with 1 and needs its own test. An alpha of 0.999 still writes eight digits,
  // ending in "FF".
  if (alpha < 1 || std::isnan(alpha)) appendComponent(text, alpha);
  return text;
}

double ThemeColor::relativeLuminance() const {
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double ThemeColor::contrastRatio(const ThemeColor& a, const ThemeColor& b) {
  const double la = a.relativeLuminance(), lb = b.relativeLuminance();
  // The 0.05 also keeps black from dividing by zero: white on black is 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::size_t hashValue(const ThemeColor& color) {
  std::size_t seed = 0;
  for (double component : {color.red, color.green, color.blue, color.alpha}) themeHash::combine(seed, themeHash::number(component));
  return seed;
}

void to_json(nlohmann::json& node, const ThemeColor& color) { node = color.hexString(); }

void from_json(const nlohmann::json& node, ThemeColor& color) {
  // Relies on typeMismatch and fail not returning: the string reference and the dereference below
  // are valid only past these checks.
  if (!node.is_string()) decoding::typeMismatch("String", node);
  const auto& text = node.get_ref<const std::string&>();
  auto parsed = ThemeColor::fromHex(text);
  if (!parsed) decoding::fail(DecodingError::Kind::dataCorrupted, "Invalid colour '" + text + "'");
  color = *parsed;
}

}  // namespace sorvex
