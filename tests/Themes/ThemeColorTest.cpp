/*
 * Pins down the value types that themes are made of: colours, word tokens and highlight styles.
 * Colours are read from hex text, written back, measured for contrast, compared and hashed, and
 * the same text form is then used in JSON. The token and style tests check which words and keys
 * decoding accepts and which kind of error it gives otherwise. Many cases compare doubles exactly,
 * which works because the expected values are computed as byte / 255 too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Themes/HighlightStyle.h"
#include "SorvexCore/Themes/ThemeColor.h"
#include "SorvexCore/Themes/ThemeTokens.h"

namespace sorvex {
namespace {

using nlohmann::json;

// Whitespace around the text is trimmed, Unicode spaces included, and one leading "#" is optional.
// After that exactly 3, 6 or 8 hex digits must remain. Three digits are doubled, so "abc" reads as
// AA BB CC, and the last pair of eight is the alpha. Signs and inner spaces, which general number
// parsers may let through, are refused.
TEST(ThemeColorTest, ReadsHexForms) {
  struct Case {
    const char* text;
    std::optional<ThemeColor> expected;
  };
  const Case cases[] = {
      {"#fff", ThemeColor{1, 1, 1, 1}},
      {" \n#fff\t ", ThemeColor{1, 1, 1, 1}},
      {"\u2003#fff\u2028", ThemeColor{1, 1, 1, 1}},
      {"abc", ThemeColor{0xAA / 255.0, 0xBB / 255.0, 0xCC / 255.0, 1}},
      {"#ff8000", ThemeColor{1, 128 / 255.0, 0, 1}},
      {"#FF000080", ThemeColor{1, 0, 0, 128 / 255.0}},
      {"#FF0000FF", ThemeColor{1, 0, 0, 1}},
      {"##fff", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#ffff", std::nullopt},
      {"#fffff", std::nullopt},
      {"#fffffff", std::nullopt},
      {"#fffffffff", std::nullopt},
      {"#ffffgf", std::nullopt},
      {"#+FFFFF", std::nullopt},
      {"#-00000", std::nullopt},
      {"# fffff", std::nullopt},
      {"#ff\xff" "fff", std::nullopt},
      {"#ff\0fff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThemeColor::fromHex(c.text), c.expected) << c.text;
  }
  // The table holds C strings, so its entry with a NUL ends there and is tested as "#ff". Giving
  // the length of 7 here makes the NUL itself reach the parser.
  EXPECT_EQ(ThemeColor::fromHex(std::string_view("#ff\0fff", 7)), std::nullopt);
}

TEST(ThemeColorTest, WritesUpperCaseClampedAndRounded) {
  struct Case {
    ThemeColor color;
    const char* text;
  };
  const Case cases[] = {
      {{1, 128 / 255.0, 0, 1}, "#FF8000"},
      {{1, 0, 0, 128 / 255.0}, "#FF000080"},
      {{1.5, -0.2, 0, 1}, "#FF0000"},
      {{0.5, 0, 0, 1}, "#800000"},
      {{0, 0, 0, 1.2}, "#000000"},
      {{0, 0, 0, 0.999}, "#000000FF"},
      {{-0.0, 0, 0, 0}, "#00000000"},
      {{NAN, 0, 0, NAN}, "#00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.color.hexString(), c.text);
  // Every colour read from text writes back in the long upper-case form that reads as itself.
  for (const char* text : {"#abc", "#0a0B0c", "#12345678", "#FFFFFFFF", "#00000000"}) {
    auto color = ThemeColor::fromHex(text);
    ASSERT_TRUE(color);
    EXPECT_EQ(ThemeColor::fromHex(color->hexString()), color) << text;
  }
  EXPECT_EQ(ThemeColor::fromHex("#abc")->hexString(), "#AABBCC");
  // An alpha of FF reads as exactly 1 and is dropped, so eight digits come back as six.
  EXPECT_EQ(ThemeColor::fromHex("#ABCDEFFF")->hexString(), "#ABCDEF");
}

TEST(ThemeColorTest, LuminanceAndContrast) {
  const ThemeColor white{1, 1, 1, 1}, black{0, 0, 0, 1};
  // These neighbouring greys fall on either side of a contrast of 4.5 against white, the WCAG
  // minimum for normal text.
  const ThemeColor grey77{0x77 / 255.0, 0x77 / 255.0, 0x77 / 255.0, 1}, grey76{0x76 / 255.0, 0x76 / 255.0, 0x76 / 255.0, 1};
  EXPECT_EQ(white.relativeLuminance(), 1);
  EXPECT_EQ(black.relativeLuminance(), 0);
  EXPECT_NEAR((ThemeColor{1, 0, 0, 1}.relativeLuminance()), 0.2126, 1e-12);
  EXPECT_NEAR((ThemeColor{0, 1, 0, 1}.relativeLuminance()), 0.7152, 1e-12);
  EXPECT_NEAR((ThemeColor{0, 0, 1, 1}.relativeLuminance()), 0.0722, 1e-12);
  EXPECT_NEAR(grey77.relativeLuminance(), 0.18447, 1e-5);
  // Alpha plays no part in luminance.
  EXPECT_EQ((ThemeColor{grey77.red, grey77.green, grey77.blue, 0.2}.relativeLuminance()), grey77.relativeLuminance());
  // The threshold itself takes the linear form.
  EXPECT_EQ((ThemeColor{0.03928, 0, 0, 1}.relativeLuminance()), 0.2126 * 0.03928 / 12.92);
  // The ratio is (lighter + 0.05) / (darker + 0.05), here 1.05 / 0.05 = 21, and it does not depend
  // on the order of the arguments.
  EXPECT_EQ(ThemeColor::contrastRatio(white, black), 21);
  EXPECT_EQ(ThemeColor::contrastRatio(black, white), 21);
  EXPECT_EQ(ThemeColor::contrastRatio(grey77, grey77), 1);
  EXPECT_NEAR(ThemeColor::contrastRatio(white, grey77), 4.478, 1e-3);
  EXPECT_NEAR(ThemeColor::contrastRatio(grey76, white), 4.542, 1e-3);
}

// The two zeros compare equal but differ in their bits, so a hash over the raw bits would give
// equal colours different hashes.
TEST(ThemeColorTest, EqualityAndHash) {
  EXPECT_EQ((ThemeColor{-0.0, 0, 0, 1}), (ThemeColor{0, 0, 0, 1}));
  EXPECT_EQ(hashValue(ThemeColor{-0.0, 0, 0, 1}), hashValue(ThemeColor{0, 0, 0, 1}));
  EXPECT_NE((ThemeColor{0, 0, 0, 1}), (ThemeColor{0, 0, 0, 0.5}));
  EXPECT_NE(hashValue(ThemeColor{1, 0, 0, 1}), hashValue(ThemeColor{0, 1, 0, 1}));
}

TEST(ThemeColorTest, JSONForm) {
  EXPECT_EQ(json(ThemeColor{1, 0.5, 0, 1}), json("#FF8000"));
  // Five digits remain after trimming, which is no valid length. The message quotes the text as
  // given, spaces included.
  auto bad = decodeJSON<ThemeColor>(json(" 12345 "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(bad.error().debugDescription, "Invalid colour ' 12345 '");
  auto number = decodeJSON<ThemeColor>(json(42));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, DecodingError::Kind::typeMismatch);
}

// An unknown word is corrupted data, while a value that is not text is a type mismatch. Theme
// files store these words, so changing one breaks existing files.
TEST(ThemeTokensTest, WordsAreExactAndCaseSensitive) {
  EXPECT_EQ(fromRaw<ThemeAppearance>("light"), ThemeAppearance::light);
  EXPECT_EQ(fromRaw<ThemeAppearance>("Light"), std::nullopt);
  EXPECT_EQ(rawValue(FontWeightToken::semibold), "semibold");
  EXPECT_EQ(rawValue(Density::comfortable), "comfortable");
  EXPECT_EQ(rawValue(IconTint::none), "none");
  EXPECT_EQ(rawValue(CursorStyle::frame), "frame");
  EXPECT_EQ(rawValue(IconSet::color), "color");
  EXPECT_EQ(allCases<SyntaxScope>().size(), 16u);
  // The trailing underscore only avoids the C++ keyword; the word in files has none.
  EXPECT_EQ(rawValue(SyntaxScope::operator_), "operator");
  EXPECT_EQ(rawValue(allCases<SyntaxScope>().back()), "invalid");
  EXPECT_EQ(fromRaw<SyntaxScope>("regex"), SyntaxScope::regex);

  EXPECT_EQ(decodeJSON<ThemeAppearance>(json("dark")), ThemeAppearance::dark);
  auto capital = decodeJSON<ThemeAppearance>(json("Light"));
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().kind, DecodingError::Kind::dataCorrupted);
  auto number = decodeJSON<Density>(json(1));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, DecodingError::Kind::typeMismatch);
  EXPECT_EQ(json(IconTint::accent), json("accent"));
}

// A colour that is absent or null reads as none, and unknown keys are ignored, but bold and italic
// must both be there. Writing leaves the colour key out instead of writing null.
TEST(HighlightStyleTest, JSONForm) {
  const HighlightStyle plain{std::nullopt, true, false};
  EXPECT_EQ(decodeJSON<HighlightStyle>(json::parse(R"({"bold": true, "italic": false})")), plain);
  EXPECT_EQ(decodeJSON<HighlightStyle>(json::parse(R"({"color": null, "bold": true, "italic": false, "x": 1})")), plain);
  auto onlyColor = decodeJSON<HighlightStyle>(json::parse(R"({"color": "#fff"})"));
  ASSERT_FALSE(onlyColor);
  EXPECT_EQ(onlyColor.error().kind, DecodingError::Kind::keyNotFound);
  // Both flags are missing, and the error names bold.
  EXPECT_NE(onlyColor.error().debugDescription.find("\"bold\""), std::string::npos);
  EXPECT_EQ(json(plain), json::parse(R"({"bold": true, "italic": false})"));
  EXPECT_EQ(json(HighlightStyle{ThemeColor{1, 0, 0, 1}, false, true}), json::parse(R"({"color": "#FF0000", "bold": false, "italic": true})"));

  const HighlightRule rule{"*.txt", {ThemeColor{0, 0, 1, 1}, false, false}};
  EXPECT_EQ(decodeJSON<HighlightRule>(json(rule)), rule);
  EXPECT_FALSE(decodeJSON<HighlightRule>(json::parse(R"({"mask": "*"})")));
  EXPECT_EQ(hashValue(rule), hashValue(HighlightRule(rule)));
  // No colour and opaque black must stay distinct, since only the first leaves the colour open.
  EXPECT_NE(hashValue(HighlightStyle{std::nullopt, false, false}), hashValue(HighlightStyle{ThemeColor{0, 0, 0, 1}, false, false}));
}

}  // namespace
}  // namespace sorvex
