/*
 * Checks and orders dotted version texts. Both entry points cut the text down to its numeric core
 * and split that at the dots, so a suffix never changes the numbers. isValid() is strict about the
 * pieces, while compare() drops empty ones and reads unusable ones as 0, so it gives an order for
 * invalid texts too.
 */
#include "SorvexCore/Plugins/PluginVersion.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::PluginVersion {
namespace {

// The text before the first non-empty piece between "-" and "+" separators.
std::string_view core(std::string_view version) {
  // Leading separators are skipped, so "-1.2-beta" gives "1.2"; a text of separators alone gives
  // an empty core.
  std::size_t start = 0;
  while (start < version.size() && (version[start] == '-' || version[start] == '+')) ++start;
  std::size_t end = version.find_first_of("-+", start);
  return version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    // Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty
    // piece. isValid() needs them to reject such texts.
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// A decimal integer with an optional sign; anything else (or out of range) counts as 0.
std::int64_t number(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // std::from_chars reads a leading minus but not a plus, so the plus is cut off first.
  std::string_view text = piece.front() == '+' ? digits : piece;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::vector<std::int64_t> numbers(std::string_view version) {
  std::vector<std::int64_t> result;
  for (auto piece : split(core(version), '.')) {
    // Dropping empty pieces moves later numbers up: "1..2" compares like "1.2".
    if (!piece.empty()) result.push_back(number(piece));
  }
  return result;
}

}  // namespace

bool isValid(std::string_view version) {
  // The version names the default archive file: a suffix must not lead it into another folder.
  if (version.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
  auto pieces = split(core(version), '.');
  if (pieces.empty() || pieces.size() > 4) return false;
  for (auto piece : pieces) {
    if (piece.empty() || !unicode::isValidUTF8(piece)) return false;
    for (char32_t c : unicode::toUTF32(piece)) {
      if (!unicode::hasNumericValue(c)) return false;
    }
  }
  return true;
}

std::strong_ordering compare(std::string_view a, std::string_view b) {
  auto left = numbers(a), right = numbers(b);
  std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t x = i < left.size() ? left[i] : 0;
    std::int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  // Reached only when the numbers tie. The suffix texts are not compared with each other:
  // "2.0-alpha" equals "2.0-beta", and both are older than "2.0".
  bool leftPre = a.find('-') != std::string_view::npos;
  bool rightPre = b.find('-') != std::string_view::npos;
  if (leftPre != rightPre) return leftPre ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace sorvex::PluginVersion
