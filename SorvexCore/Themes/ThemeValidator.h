#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Themes/Theme.h"
#include "SorvexCore/Themes/ThemeColor.h"

namespace sorvex {

// One problem of a theme that decoding cannot see.
struct ThemeIssue {
  enum class Severity { warning, error };

  Severity severity = Severity::warning;
  std::string path;  // a key path, or two joined by "/" when two colours are compared
  std::string message;

  // "[error] name: Theme name is empty"
  std::string description() const;
  friend bool operator==(const ThemeIssue&, const ThemeIssue&) = default;
};

std::string_view rawValue(ThemeIssue::Severity severity);

// Checks a decoded theme for missing or unknown syntax scopes, text hard to read on its
// background, colours too close to tell apart and odd sizes. Fixed rules, fixed order; never fails.
struct ThemeValidator {
  static constexpr double textContrast = 4.5;
  static constexpr double dimmedContrast = 3.0;
  static constexpr double minColorDistance = 0.08;
  static constexpr double markedHighlightDistance = 0.25;

  std::vector<ThemeIssue> validate(const Theme& theme) const;
  bool hasErrors(const Theme& theme) const;
  // Euclidean distance of red, green and blue; alpha ignored.
  static double distance(const ThemeColor& a, const ThemeColor& b);
};

}  // namespace sorvex
