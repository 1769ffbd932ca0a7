/*
 * Checks which issues ThemeValidator reports for a theme and with what text. A table of small
 * changes to the good theme drives most of it: each case gets a fresh theme, and its complete list
 * of descriptions is compared, so an extra issue fails as surely as a missing one. A helper
 * computes greys that sit right on a contrast limit. The remaining tests cover the theme without
 * issues, the line between warnings and errors, and the colour distance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "SorvexCore/Themes/ThemeValidator.h"
#include "ThemeFixtures.h"

namespace sorvex {
namespace {

using testing::goodTheme;
using testing::hex;

// Keeps the order in which the validator reports, which is therefore part of what the cases
// expect.
std::vector<std::string> descriptions(const Theme& theme) {
  std::vector<std::string> texts;
  for (const auto& issue : ThemeValidator().validate(theme)) texts.push_back(issue.description());
  return texts;
}

// A grey whose contrast against white is as close to `ratio` as doubles allow, from above.
ThemeColor greyWithContrast(double ratio) {
  // Contrast against white is 1.05 / (luminance + 0.05), solved here for the luminance: a ratio of
  // 4.5 gives 1.05 / 4.5 - 0.05, about 0.183.
  const double luminance = 1.05 / ratio - 0.05;
  // Turns the luminance back into an sRGB channel. Only the power branch of the curve is used,
  // which fits ratios below about 19.7; darker greys would need the linear branch. All three
  // channels are equal, so the weights add up to 1 and can be left out.
  double c = 1.055 * std::pow(luminance, 1 / 2.4) - 0.055;
  // Rounding can leave the ratio a hair under the wanted one. The loop then darkens the grey by
  // one double at a time until the limit is met.
  const ThemeColor white{1, 1, 1, 1};
  while (ThemeColor::contrastRatio(white, {c, c, c, 1}) < ratio) c = std::nextafter(c, 0.0);
  return {c, c, c, 1};
}

TEST(ThemeValidatorTest, AGoodThemeHasNoIssues) {
  // Every case in the table below relies on this: an issue in the good theme itself would turn up
  // in all of them.
  EXPECT_TRUE(ThemeValidator().validate(goodTheme()).empty()) << ::testing::PrintToString(descriptions(goodTheme()));
  EXPECT_FALSE(ThemeValidator().hasErrors(goodTheme()));
}

TEST(ThemeValidatorTest, ChangesAndTheirIssues) {
  struct Case {
    const char* what;
    std::function<void(Theme&)> change;
    std::vector<std::string> issues;
  };
  // Limits are inclusive: a contrast of exactly 4.5 passes. Fully transparent text is blended with
  // its background first, so it ends at 1.00. Missing scopes are listed in the order of the scope
  // type, unknown ones alphabetically. Dimmed text passes at 3.5, where panel text fails. The
  // plain-cursor warning needs both background and text to be close, so an equal text colour alone
  // gives nothing. Marked text is measured on its own background when it has one, though the issue
  // still names panel.background.
  const Case cases[] = {
      {"text on its own background", [](Theme& t) { t.panel.text = t.panel.background; },
       {"[error] panel.text/panel.background: Contrast 1.00 below 4.5"}},
      {"transparent text blends away", [](Theme& t) { t.panel.text.alpha = 0; },
       {"[error] panel.text/panel.background: Contrast 1.00 below 4.5"}},
      {"missing scopes", [](Theme& t) { t.viewer.syntax.erase("tag"), t.viewer.syntax.erase("invalid"); },
       {"[error] viewer.syntax: Missing scopes: tag, invalid"}},
      {"no scopes at all", [](Theme& t) { t.viewer.syntax.clear(); },
       {"[error] viewer.syntax: Missing scopes: plain, keyword, string, number, comment, type, function, variable, operator, "
        "punctuation, attribute, constant, tag, regex, markup, invalid"}},
      {"unknown scopes", [](Theme& t) { t.viewer.syntax["zeta"] = hex("#000"), t.viewer.syntax["alpha"] = hex("#000"); },
       {"[warning] viewer.syntax: Unknown scopes: alpha, zeta"}},
      {"dimmed text at 3.5 passes", [](Theme& t) { t.panel.dimmedText = t.panel.cloudBadge = greyWithContrast(3.5); }, {}},
      {"panel text at 3.5 fails", [](Theme& t) { t.panel.text = greyWithContrast(3.5); },
       {"[error] panel.text/panel.background: Contrast 3.50 below 4.5"}},
      {"exactly 4.5 passes", [](Theme& t) { t.panel.text = greyWithContrast(4.5); }, {}},
      {"marking measured on its own background",
       [](Theme& t) { t.marking.background = t.marking.text; },
       {"[error] marking.text/panel.background: Contrast 1.00 below 4.5"}},
      {"kind without colour is skipped", [](Theme& t) { t.highlighting.image = {std::nullopt, true, true}; }, {}},
      {"kind hard to read", [](Theme& t) { t.highlighting.code.color = hex("#FFFF00"); },
       {"[warning] highlighting.code.color: Contrast 1.07 below 4.5 on panel.background"}},
      {"hidden hard to read", [](Theme& t) { t.highlighting.hidden.color = hex("#EEEEEE"); },
       {"[warning] highlighting.hidden.color: Contrast below 3.0 on panel.background"}},
      {"marked like images", [](Theme& t) { t.highlighting.image.color = hex("#C01010"); },
       {"[warning] marking.text/highlighting.image.color: Marked items look like image files (distance 0.089 < 0.25)"}},
      {"cursor on marked like the cursor",
       [](Theme& t) { t.marking.cursorBackground = t.cursor.background, t.marking.cursorText = t.cursor.text; },
       {"[error] cursor.background/marking.cursorBackground: Colours too similar (distance 0.000 < 0.08)",
        "[warning] marking.cursorBackground/cursor.background: Cursor-on-marked is hard to tell from the plain cursor"}},
      {"only one cursor distance small", [](Theme& t) { t.marking.cursorText = t.cursor.text; }, {}},
      {"row height 13.5", [](Theme& t) { t.metrics.rowHeight = 13.5; }, {"[warning] metrics.rowHeight: Unusual row height 13.5"}},
      {"row height 12", [](Theme& t) { t.metrics.rowHeight = 12; }, {"[warning] metrics.rowHeight: Unusual row height 12.0"}},
      {"row heights 14 and 40, sizes 9 and 20", [](Theme& t) { t.metrics.rowHeight = 40, t.typography.baseSize = 9; }, {}},
      {"base size 21", [](Theme& t) { t.typography.baseSize = 21; }, {"[warning] typography.baseSize: Unusual base size 21.0"}},
      {"name of blanks", [](Theme& t) { t.name = " \t "; }, {"[error] name: Theme name is empty"}},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that no change carries over into the next one.
    Theme theme = goodTheme();
    c.change(theme);
    EXPECT_EQ(descriptions(theme), c.issues) << c.what;
  }
}

TEST(ThemeValidatorTest, WarningsAloneAreNoErrors) {
  Theme theme = goodTheme();
  // An unusual row height is a warning and does not count as an error; the empty name set next
  // does.
  theme.metrics.rowHeight = 12;
  EXPECT_FALSE(ThemeValidator().hasErrors(theme));
  theme.name = "";
  EXPECT_TRUE(ThemeValidator().hasErrors(theme));
  // The distance is taken over red, green and blue only: three differences of 1 give the root of
  // 3, while counting the alpha difference as well would give 2.
  EXPECT_DOUBLE_EQ(ThemeValidator::distance({0, 0, 0, 1}, {1, 1, 1, 0}), std::sqrt(3.0));
}

}  // namespace
}  // namespace sorvex
