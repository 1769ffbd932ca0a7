/*
 * Hashes highlight styles and rules and converts them to and from JSON. A rule deals with its own
 * mask and passes the nested style on to the style's functions. Reading goes field by field, so a
 * failure part way leaves the earlier fields already replaced.
 */
#include "SorvexCore/Themes/HighlightStyle.h"

#include <nlohmann/json.hpp>

#include "SorvexCore/Themes/ThemeDecoding.h"

namespace sorvex {

std::size_t hashValue(const HighlightStyle& style) {
  std::size_t seed = 0;
  // The presence flag goes in before the colour, so having no colour is hashed as a state of its
  // own and not as some default colour.
  themeHash::combine(seed, style.color ? 1 : 0);
  if (style.color) themeHash::combine(seed, hashValue(*style.color));
  themeHash::combine(seed, style.bold);
  themeHash::combine(seed, style.italic);
  return seed;
}

std::size_t hashValue(const HighlightRule& rule) {
  std::size_t seed = std::hash<std::string>{}(rule.mask);
  themeHash::combine(seed, hashValue(rule.style));
  return seed;
}

void to_json(nlohmann::json& node, const HighlightStyle& style) {
  node = nlohmann::json::object();
  if (style.color) node["color"] = *style.color;
  node["bold"] = style.bold;
  node["italic"] = style.italic;
}

void from_json(const nlohmann::json& node, HighlightStyle& style) {
  const auto& object = decoding::object(node, "HighlightStyle");
  style.color = themeDecoding::optional<ThemeColor>(object, "color");
  style.bold = themeDecoding::required<bool>(object, "bold");
  style.italic = themeDecoding::required<bool>(object, "italic");
}

void to_json(nlohmann::json& node, const HighlightRule& rule) {
  node = nlohmann::json::object();
  node["mask"] = rule.mask;
  node["style"] = rule.style;
}

void from_json(const nlohmann::json& node, HighlightRule& rule) {
  const auto& object = decoding::object(node, "HighlightRule");
  rule.mask = themeDecoding::required<std::string>(object, "mask");
  rule.style = themeDecoding::required<HighlightStyle>(object, "style", "HighlightStyle");
}

}  // namespace sorvex
