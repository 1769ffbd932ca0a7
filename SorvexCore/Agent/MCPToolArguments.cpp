/*
 * Converts the loosely typed JSON arguments of one tool call into texts, integers, booleans,
 * doubles and a panel side. The constructor makes sure an object is stored; the getters then look
 * their key up with find(), directly or through string(), and choose a conversion by the node's
 * JSON type. Texts are read with differing strictness: int64() and number() trim spaces and tabs
 * first, boolean() does not.
 */
#include "SorvexCore/Agent/MCPToolArguments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// A text of nothing but blanks gives an empty view. For " 12 " first is 1 and the last non-blank
// is 2, so the length is 2.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The JSON library does not count booleans as numbers, so they are added here.
bool isNumber(const nlohmann::json& node) { return node.is_number() || node.is_boolean(); }

}  // namespace

std::string MCPToolArguments::numberText(const nlohmann::json& node) {
  if (node.is_boolean()) return node.get<bool>() ? "1" : "0";
  // Must come before the integer test, which is true for unsigned nodes too: a value above the
  // signed maximum would turn negative there.
  if (node.is_number_unsigned()) return std::to_string(node.get<std::uint64_t>());
  if (node.is_number_integer()) return std::to_string(node.get<std::int64_t>());
  double value = node.get<double>();
  // Whole numbers read as integers ("12" for 12.0), like the platform's number text.
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<std::int64_t>(value));
  // Fractions, infinities, NaN and whole numbers from 1e15 up end here; the limit also keeps the
  // cast above within range.
  return JSONWriter::shortestText(value);
}

MCPToolArguments::MCPToolArguments(nlohmann::json arguments) : d_(std::move(arguments)) {
  if (!d_.is_object()) d_ = nlohmann::json::object();
}

MCPToolArguments::~MCPToolArguments() { JSONGraphBytes::release(d_); }

const nlohmann::json* MCPToolArguments::find(std::string_view key) const {
  // A key holding JSON null still gives a node, which then fails the getters' type tests. The
  // pointer reaches into d_ and lasts no longer than it.
  auto found = d_.find(key);
  return found == d_.end() ? nullptr : &*found;
}

std::optional<std::string> MCPToolArguments::string(std::string_view key) const {
  const nlohmann::json* node = find(key);
  if (!node) return std::nullopt;
  if (node->is_string()) {
    const auto& text = node->get_ref<const std::string&>();
    // Blankness is judged on a trimmed copy, but the text goes back untrimmed, since a file name
    // may begin or end with a space.
    if (unicode::trimmedWhitespace(text).empty()) return std::nullopt;
    return text;
  }
  if (isNumber(*node)) return numberText(*node);
  return std::nullopt;
}

std::optional<std::vector<std::string>> MCPToolArguments::strings(std::string_view key) const {
  const nlohmann::json* node = find(key);
  if (!node) return std::nullopt;
  if (node->is_array()) {
    std::vector<std::string> texts;
    for (const auto& element : *node) {
      // Elements that are not texts are dropped, not converted: ["a", 3, ""] gives just "a". An
      // array with nothing usable gives an empty list, not nullopt.
      if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
        texts.push_back(element.get<std::string>());
      }
    }
    return texts;
  }
  if (auto text = string(key)) return std::vector<std::string>{std::move(*text)};
  return std::nullopt;
}

std::optional<std::int64_t> MCPToolArguments::int64(std::string_view key) const {
  const nlohmann::json* node = find(key);
  if (!node) return std::nullopt;
  if (node->is_boolean()) return node->get<bool>() ? 1 : 0;
  // A number beyond the range is held at its end, so that every tool's own bounds then apply:
  // a huge offset reads at the end of the file, not from its start.
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  if (node->is_number_unsigned()) {
    // Parsed non-negative integers are stored unsigned, so a plain 5 comes through here as well.
    auto value = node->get<std::uint64_t>();
    return std::in_range<std::int64_t>(value) ? static_cast<std::int64_t>(value) : highest;
  }
  if (node->is_number_integer()) return node->get<std::int64_t>();
  if (node->is_number_float()) {
    // Converting a double outside the range is undefined: the ends are taken before.
    constexpr double twoTo63 = 9223372036854775808.0;
    double value = std::trunc(node->get<double>());
    if (std::isnan(value)) return std::nullopt;
    // The upper test includes 2^63, which is one past the highest integer; the lower one excludes
    // -2^63, which fits exactly.
    if (value >= twoTo63) return highest;
    if (value < -twoTo63) return lowest;
    return static_cast<std::int64_t>(value);
  }
  if (!node->is_string()) return std::nullopt;
  std::string_view text = trimmedSpacesAndTabs(node->get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // The minus goes back before parsing because the lowest value has no positive counterpart:
  // "-9223372036854775808" parses, while its digits alone would overflow.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (status != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<bool> MCPToolArguments::boolean(std::string_view key) const {
  const nlohmann::json* node = find(key);
  if (!node) return std::nullopt;
  if (node->is_boolean()) return node->get<bool>();
  if (node->is_number()) return node->get<double>() != 0;
  if (!node->is_string()) return std::nullopt;
  std::string text = unicode::lowercased(node->get_ref<const std::string&>());
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  return std::nullopt;
}

std::optional<double> MCPToolArguments::number(std::string_view key) const {
  const nlohmann::json* node = find(key);
  if (!node) return std::nullopt;
  if (node->is_boolean()) return node->get<bool>() ? 1.0 : 0.0;
  if (node->is_number()) return node->get<double>();
  if (!node->is_string()) return std::nullopt;
  std::string_view text = trimmedSpacesAndTabs(node->get_ref<const std::string&>());
  // from_chars reads the C locale's form but no leading "+".
  if (text.starts_with('+') && !text.substr(1).starts_with('-') && !text.substr(1).starts_with('+')) {
    // "+2.5" becomes "2.5", but "+-5" keeps its plus and so fails below instead of being read as
    // -5.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checking the end rejects trailing text: "12abc" parses as 12 but stops early.
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ScriptPanelSide> MCPToolArguments::side() const {
  auto text = string("side");
  if (!text) return std::nullopt;
  return fromRaw<ScriptPanelSide>(unicode::lowercased(*text));
}

}  // namespace sorvex
