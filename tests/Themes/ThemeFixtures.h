/*
 * Supplies one complete theme, as a value and as a JSON object, for tests to load whole or to
 * damage in a single place. Tests compare against its exact colours, so changing a value here can
 * change their results.
 */
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "SorvexCore/Themes/Theme.h"
#include "SorvexCore/Themes/ThemeColor.h"

namespace sorvex::testing {

// The text must be a colour fromHex accepts, since the result is dereferenced without a check.
inline ThemeColor hex(const char* text) { return *ThemeColor::fromHex(text); }

// A complete light theme that the validator finds nothing wrong with.
inline Theme goodTheme(std::string name = "Test") {
  // Fields not assigned below keep the values of the schema reference.
  Theme theme = Theme::schemaReference();
  theme.name = std::move(name);
  theme.author = "Tester";
  theme.version = "1";
  theme.allowsSystemAccent = true;
  const ThemeColor white = hex("#FFFFFF"), black = hex("#000000"), blue = hex("#0050C0"), light = hex("#E0E0E0");
  // These lists fill the members by position, so reordering or inserting a member shifts the
  // values.
  theme.window = {light, light, light, black, hex("#C0C0C0"), false};
  theme.panel = {white, hex("#F5F5F5"), true, black, hex("#666666"), light, false, light, hex("#555555")};
  theme.cursor = {blue, white, blue, CursorStyle::bar};
  theme.marking = {hex("#C00000"), std::nullopt, hex("#206020"), white};
  theme.headers = {blue, white, light, black, hex("#F0F0F0"), black, light, blue};
  theme.infoLine = {hex("#F0F0F0"), black, blue};
  theme.functionBar = {light, white, black, black, blue};
  theme.volumeBar = {light, white, blue, black, white, black};
  theme.highlighting.directory = {hex("#0000AA"), true, false};
  theme.semantic = {blue, hex("#C00000"), hex("#A05000"), hex("#006000"), blue, blue};
  theme.viewer.background = white;
  theme.viewer.text = black;
  // Every scope gets an entry; the merge test counts on all 16.
  for (SyntaxScope scope : allCases<SyntaxScope>()) theme.viewer.syntax[std::string(rawValue(scope))] = black;
  theme.dialogs = {white, black, hex("#555555"), blue, blue, white, white, light, blue};
  theme.typography.baseSize = 13;
  theme.metrics.rowHeight = 20;
  return theme;
}

inline nlohmann::json goodThemeObject(std::string name = "Test") { return nlohmann::json(goodTheme(std::move(name))); }

}  // namespace sorvex::testing
