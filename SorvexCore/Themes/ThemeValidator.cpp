/*
 * Checks a finished theme for missing colours, poor contrast, colours too alike and odd sizes.
 * Each check is a separate function that only appends to a shared list, so one finding never hides
 * another. Errors mark a theme as unusable for callers that refuse on them, and warnings are
 * advice. Contrast judges text against its background, while plain colour distance judges whether
 * two colours can be told apart.
 */
#include "SorvexCore/Themes/ThemeValidator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/TextBytes.h"

namespace sorvex {
namespace {

// printf's "%.Nf" without the locale's decimal separator.
std::string fixed(double value, int digits) {
  // The digits are rounded, not cut: 4.4567 with 2 digits gives "4.46".
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return std::string(buffer, result.ptr);
}

ThemeColor blended(const ThemeColor& foreground, const ThemeColor& background) {
  // Written as a negation so that an alpha that is not a number counts as opaque, as 1 and above
  // do.
  if (!(foreground.alpha < 1)) return foreground;
  const double a = foreground.alpha;
  // Weights each channel by alpha: 1.0 at alpha 0.6 over 0.1 gives 0.6 + 0.04 = 0.64. The
  // background's own alpha plays no part.
  auto mix = [a](double fg, double bg) { return fg * a + bg * (1 - a); };
  return {mix(foreground.red, background.red), mix(foreground.green, background.green), mix(foreground.blue, background.blue),
          foreground.alpha};
}

// Joins the name used in messages to a pointer to the matching member, so that one loop can visit
// all the kinds.
struct Kind {
  const char* name;
  const HighlightStyle Theme::Highlighting::*style;
};

// Hidden and system are left out: checkHighlightContrast holds them to a different limit, and they
// are not compared with the marked colour. A kind added to the theme is checked only once it is
// listed here.
constexpr Kind kKinds[] = {
    {"directory", &Theme::Highlighting::directory}, {"symlink", &Theme::Highlighting::symlink},
    {"executable", &Theme::Highlighting::executable}, {"archive", &Theme::Highlighting::archive},
    {"image", &Theme::Highlighting::image}, {"audio", &Theme::Highlighting::audio},
    {"video", &Theme::Highlighting::video}, {"document", &Theme::Highlighting::document},
    {"code", &Theme::Highlighting::code},
};

}  // namespace

std::string_view rawValue(ThemeIssue::Severity severity) { return severity == ThemeIssue::Severity::error ? "error" : "warning"; }

// Gives, for example, "[error] viewer.syntax: Missing scopes: tag".
std::string ThemeIssue::description() const { return "[" + std::string(rawValue(severity)) + "] " + path + ": " + message; }

// Straight-line distance in red, green and blue, with alpha ignored. Channels that differ by 0.3,
// 0.4 and 0 are 0.5 apart; with channels from 0 to 1 the largest result is about 1.73, black to
// white.
double ThemeValidator::distance(const ThemeColor& a, const ThemeColor& b) {
  const double dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
  return std::sqrt(dr * dr + dg * dg + db * db);
}

// Runs the full validation each time; a theme with nothing but warnings gives false.
bool ThemeValidator::hasErrors(const Theme& theme) const {
  auto issues = validate(theme);
  return std::any_of(issues.begin(), issues.end(), [](const ThemeIssue& issue) { return issue.severity == ThemeIssue::Severity::error; });
}

namespace {

using V = ThemeValidator;

// Every syntax scope has a colour; names that are no scope are only warned of.
void checkSyntaxScopes(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  // A missing scope is an error because the viewer would have no colour for it. An unknown name is
  // only a warning, since it takes nothing away from the known ones.
  std::vector<std::string> missing, unknown;
  for (SyntaxScope scope : allCases<SyntaxScope>()) {
    if (!theme.viewer.syntax.contains(std::string(rawValue(scope)))) missing.emplace_back(rawValue(scope));
  }
  for (const auto& [name, color] : theme.viewer.syntax) {
    if (!fromRaw<SyntaxScope>(name)) unknown.push_back(name);
  }
  // Sorted so that the message does not depend on the map's order. The missing names already
  // follow the order of the enum.
  std::sort(unknown.begin(), unknown.end());
  auto list = [](const std::vector<std::string>& names) {
    std::string text;
    // The separator is chosen before the name is added, so the first name gets none: "regex, tag".
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  if (!missing.empty()) issues.push_back({error, "viewer.syntax", "Missing scopes: " + list(missing)});
  if (!unknown.empty()) issues.push_back({warning, "viewer.syntax", "Unknown scopes: " + list(unknown)});
}

// Text, blended onto its background, reads against it.
void checkTextContrast(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  const auto& p = theme.panel;
  struct Pair {
    const char* foregroundPath;
    ThemeColor foreground;
    const char* backgroundPath;
    ThemeColor background;
    double minimum;
  };
  // Each row carries its own minimum, with the dimmed limit for text meant to stand back. Marked
  // text is judged on the marking background if the theme sets one, otherwise on the panel
  // background it is then drawn over.
  const Pair pairs[] = {
      {"panel.text", p.text, "panel.background", p.background, V::textContrast},
      {"panel.dimmedText", p.dimmedText, "panel.background", p.background, V::dimmedContrast},
      {"panel.cloudBadge", p.cloudBadge, "panel.background", p.background, V::dimmedContrast},
      {"cursor.text", theme.cursor.text, "cursor.background", theme.cursor.background, V::textContrast},
      {"marking.text", theme.marking.text, "panel.background", theme.marking.background.value_or(p.background), V::textContrast},
      {"marking.cursorText", theme.marking.cursorText, "marking.cursorBackground", theme.marking.cursorBackground, V::textContrast},
      {"headers.activeText", theme.headers.activeText, "headers.activeBackground", theme.headers.activeBackground, V::textContrast},
      {"headers.inactiveText", theme.headers.inactiveText, "headers.inactiveBackground", theme.headers.inactiveBackground, V::textContrast},
      {"headers.columnText", theme.headers.columnText, "headers.columnBackground", theme.headers.columnBackground, V::textContrast},
      {"infoLine.text", theme.infoLine.text, "infoLine.background", theme.infoLine.background, V::textContrast},
      {"functionBar.keyText", theme.functionBar.keyText, "functionBar.keyBackground", theme.functionBar.keyBackground, V::textContrast},
      {"functionBar.labelText", theme.functionBar.labelText, "functionBar.background", theme.functionBar.background, V::textContrast},
      {"volumeBar.text", theme.volumeBar.text, "volumeBar.buttonBackground", theme.volumeBar.buttonBackground, V::textContrast},
      {"volumeBar.selectedText", theme.volumeBar.selectedText, "volumeBar.selectedBackground", theme.volumeBar.selectedBackground, V::textContrast},
      {"viewer.text", theme.viewer.text, "viewer.background", theme.viewer.background, V::textContrast},
      {"dialogs.text", theme.dialogs.text, "dialogs.background", theme.dialogs.background, V::textContrast},
      {"dialogs.defaultButtonText", theme.dialogs.defaultButtonText, "dialogs.defaultButton", theme.dialogs.defaultButton, V::textContrast},
  };
  for (const auto& pair : pairs) {
    // Half-transparent text looks closer to its background than its raw colour suggests, so it is
    // blended before measuring.
    double contrast = ThemeColor::contrastRatio(blended(pair.foreground, pair.background), pair.background);
    // A contrast exactly at the minimum passes.
    if (contrast < pair.minimum) {
      issues.push_back({error, std::string(pair.foregroundPath) + "/" + pair.backgroundPath,
                        "Contrast " + fixed(contrast, 2) + " below " + fixed(pair.minimum, 1)});
    }
  }
}

// File-kind highlights on the panel background.
void checkHighlightContrast(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  const auto& p = theme.panel;
  for (const auto& kind : kKinds) {
    // The brackets are needed: ".*" binds more loosely than ".", so without them ".color" would be
    // looked up on the member pointer.
    const auto& color = (theme.highlighting.*kind.style).color;
    // A kind without a colour of its own has nothing to measure.
    if (!color) continue;
    double contrast = ThemeColor::contrastRatio(*color, p.background);
    if (contrast < V::textContrast) {
      issues.push_back({warning, "highlighting." + std::string(kind.name) + ".color",
                        "Contrast " + fixed(contrast, 2) + " below " + fixed(V::textContrast, 1) + " on panel.background"});
    }
  }
  // These two are measured against the dimmed limit instead of the one for normal text.
  for (auto [name, style] : {std::pair{"hidden", &theme.highlighting.hidden}, std::pair{"system", &theme.highlighting.system}}) {
    if (style->color && ThemeColor::contrastRatio(*style->color, p.background) < V::dimmedContrast) {
      issues.push_back({warning, "highlighting." + std::string(name) + ".color",
                        "Contrast below " + fixed(V::dimmedContrast, 1) + " on panel.background"});
    }
  }
}

// Colours that must differ.
void checkDistinctColours(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  const auto& p = theme.panel;
  struct Different {
    const char* firstPath;
    ThemeColor first;
    const char* secondPath;
    ThemeColor second;
  };
  // Each pair is something the user must tell apart at a glance: the cursor from the panel, the
  // cursor on a marked row from both, marked names from plain ones, and the active header from the
  // inactive one.
  const Different differents[] = {
      {"cursor.background", theme.cursor.background, "panel.background", p.background},
      {"marking.cursorBackground", theme.marking.cursorBackground, "panel.background", p.background},
      {"cursor.background", theme.cursor.background, "marking.cursorBackground", theme.marking.cursorBackground},
      {"marking.text", theme.marking.text, "panel.text", p.text},
      {"headers.activeBackground", theme.headers.activeBackground, "headers.inactiveBackground", theme.headers.inactiveBackground},
  };
  for (const auto& pair : differents) {
    double d = V::distance(pair.first, pair.second);
    // Strictly less, so a distance equal to the limit passes. The issue is an error, which makes
    // importTheme refuse the theme.
    if (d < V::minColorDistance) {
      issues.push_back({error, std::string(pair.firstPath) + "/" + pair.secondPath,
                        "Colours too similar (distance " + fixed(d, 3) + " < " + fixed(V::minColorDistance, 2) + ")"});
    }
  }
}

// Marked names against file-kind colours.
void checkMarkedAgainstKinds(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  // Distance is used here, not contrast, because both are text colours and the question is whether
  // a marked file could be taken for one of that kind. It is only a warning, as the names can
  // still be read.
  for (const auto& kind : kKinds) {
    const auto& color = (theme.highlighting.*kind.style).color;
    if (!color) continue;
    double d = V::distance(theme.marking.text, *color);
    if (d < V::markedHighlightDistance) {
      issues.push_back({warning, "marking.text/highlighting." + std::string(kind.name) + ".color",
                        "Marked items look like " + std::string(kind.name) + " files (distance " + fixed(d, 3) + " < " +
                            fixed(V::markedHighlightDistance, 2) + ")"});
    }
  }
}

// Warns only if background and text are both close to the plain cursor's. Backgrounds 0.05 apart
// with texts 0.4 apart pass, because the text still shows the difference. The backgrounds alone
// are also held to the minimum distance in checkDistinctColours, so one theme can get both issues.
void checkCursorOnMarked(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  if (V::distance(theme.marking.cursorBackground, theme.cursor.background) < 0.15 &&
      V::distance(theme.marking.cursorText, theme.cursor.text) < 0.15) {
    issues.push_back({warning, "marking.cursorBackground/cursor.background", "Cursor-on-marked is hard to tell from the plain cursor"});
  }
}

void checkSizesAndName(const Theme& theme, std::vector<ThemeIssue>& issues) {
  using enum ThemeIssue::Severity;
  const double rowHeight = theme.metrics.rowHeight, baseSize = theme.typography.baseSize;
  // The bounds themselves are accepted: 14 and 40 pass, 13.5 gives a warning. The base size below
  // works the same way with 9 and 20.
  if (rowHeight < 14 || rowHeight > 40) {
    issues.push_back({warning, "metrics.rowHeight", "Unusual row height " + JSONWriter::doubleText(rowHeight)});
  }
  if (baseSize < 9 || baseSize > 20) {
    issues.push_back({warning, "typography.baseSize", "Unusual base size " + JSONWriter::doubleText(baseSize)});
  }
  // An error, unlike the sizes, because themes are looked up by name and importTheme builds the
  // file name from it. A name of nothing but blanks counts as empty.
  if (isASCIIBlank(theme.name)) issues.push_back({error, "name", "Theme name is empty"});
}

}  // namespace

// All checks run whatever the earlier ones found, and an empty list means no findings. Their order
// is the order of the issues, so importTheme, which reports the first error, names missing scopes
// before poor contrast.
std::vector<ThemeIssue> ThemeValidator::validate(const Theme& theme) const {
  std::vector<ThemeIssue> issues;
  checkSyntaxScopes(theme, issues);
  checkTextContrast(theme, issues);
  checkHighlightContrast(theme, issues);
  checkDistinctColours(theme, issues);
  checkMarkedAgainstKinds(theme, issues);
  checkCursorOnMarked(theme, issues);
  checkSizesAndName(theme, issues);
  return issues;
}

}  // namespace sorvex
