#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Themes/ThemeColor.h"

namespace sorvex {

// How one category of files is drawn: its own colour (none: the style sets no colour) and type.
struct HighlightStyle {
  std::optional<ThemeColor> color;
  bool bold = false;
  bool italic = false;

  friend bool operator==(const HighlightStyle&, const HighlightStyle&) = default;
};

// A user's file mask, kept as written, with the style of the files it selects.
struct HighlightRule {
  std::string mask;
  HighlightStyle style;

  friend bool operator==(const HighlightRule&, const HighlightRule&) = default;
};

std::size_t hashValue(const HighlightStyle& style);
std::size_t hashValue(const HighlightRule& rule);

// {"color"?, "bold", "italic"}: a colour absent or null is none and is never written as null.
void to_json(nlohmann::json& node, const HighlightStyle& style);
void from_json(const nlohmann::json& node, HighlightStyle& style);
// {"mask", "style"}, both required.
void to_json(nlohmann::json& node, const HighlightRule& rule);
void from_json(const nlohmann::json& node, HighlightRule& rule);

}  // namespace sorvex
