/*
 * Checks how a key stroke is read from text, compared, changed as a set of modifiers and carried
 * through JSON. Text goes through parse into a key and a set of modifier bits, and description
 * prints it in one fixed spelling, so several input spellings meet in one stroke. JSON takes a
 * separate path that stores the raw bits and applies fewer checks than parse.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Commands/KeyStroke.h"
#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

using Modifiers = KeyStroke::Modifiers;

struct ParseCase {
  std::string text;
  std::optional<std::string> key;  // none: parsing fails
  // Shift is bit 1, control 2, option 4 and command 8, so Alt+Meta gives 4 + 8 = 12.
  std::int64_t modifiers = 0;
  std::string printed;
};

TEST(KeyStrokeTest, ParsesAndPrints) {
  // Modifier words ignore case but the key does not: Num+ is a key name, while num+ makes the text
  // fail. A modifier named twice counts once. Printing follows the order Ctrl, Opt, Shift, Cmd,
  // which is not the order of the bits.
  const std::vector<ParseCase> cases = {
      {"Ctrl+Shift+F5", "F5", 3, "Ctrl+Shift+F5"},
      {"shift+ctrl+F5", "F5", 3, "Ctrl+Shift+F5"},
      {"control+SHIFT+F5", "F5", 3, "Ctrl+Shift+F5"},
      {"Alt+Meta+x", "x", 12, "Opt+Cmd+x"},
      {"Cmd+Opt+Shift+Ctrl+Home", "Home", 15, "Ctrl+Opt+Shift+Cmd+Home"},
      {"option+command+A", "A", 12, "Opt+Cmd+A"},
      {"F5", "F5", 0, "F5"},
      {"Num+", "Num+", 0, "Num+"},
      {"Ctrl+Num+", "Num+", 2, "Ctrl+Num+"},
      {"Ctrl++Num+", "Num+", 2, "Ctrl+Num+"},
      {"Shift+Shift+A", "A", 1, "Shift+A"},
      {"Ctrl+\xC3\xA9", "\xC3\xA9", 2, "Ctrl+\xC3\xA9"},
      {"ctrl+num+", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"Hyper+A", std::nullopt},
      {"+A", std::nullopt},
      {"Ctrl++A", std::nullopt},
      {"Ctrl+Foo+Num+", std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    auto stroke = KeyStroke::parse(testCase.text);
    ASSERT_EQ(stroke.has_value(), testCase.key.has_value());
    // Both sides are empty or both are filled here, so the expected key can be dereferenced below.
    if (!stroke) continue;
    EXPECT_EQ(stroke->key, *testCase.key);
    EXPECT_EQ(stroke->modifiers.rawValue, testCase.modifiers);
    EXPECT_EQ(stroke->description(), testCase.printed);
    EXPECT_EQ(KeyStroke::parse(stroke->description()), stroke);
  }
}

TEST(KeyStrokeTest, EqualityIsCaseSensitiveAndCanonical) {
  EXPECT_NE(KeyStroke("a", {}), KeyStroke("A", {}));
  EXPECT_NE(KeyStroke("a", Modifiers::shift), KeyStroke("a", {}));
  KeyStroke composed("\xC3\xA9", Modifiers::command);
  KeyStroke decomposed("e\xCC\x81", Modifiers::command);
  EXPECT_EQ(composed, decomposed);
  // Strokes that compare equal must share a hash, or an unordered container would miss one
  // spelling of the accented letter.
  EXPECT_EQ(std::hash<KeyStroke>()(composed), std::hash<KeyStroke>()(decomposed));
}

TEST(KeyStrokeTest, ModifierSetOperations) {
  Modifiers set{Modifiers::control, Modifiers::shift};
  EXPECT_EQ(set.rawValue, 3);
  EXPECT_TRUE(set.contains(Modifiers::shift));
  EXPECT_FALSE(set.contains(Modifiers::command));
  set.insert(Modifiers::command);
  set.remove(Modifiers::shift);
  EXPECT_EQ(set, (Modifiers{Modifiers::control, Modifiers::command}));
  EXPECT_EQ((set - Modifiers::control), Modifiers::command);
  EXPECT_EQ((set & Modifiers::control), Modifiers::control);
  EXPECT_TRUE(Modifiers().isEmpty());
  // Unnamed bits stay in the value but are never printed.
  KeyStroke odd("K", Modifiers(16 | 2));
  EXPECT_EQ(odd.description(), "Ctrl+K");
  // The value is 16 + 2 = 18, and printing must not clear the bit that has no word.
  EXPECT_EQ(odd.modifiers.rawValue, 18);
}

TEST(KeyStrokeTest, JSONObjectForm) {
  auto stroke = decodeJSON<KeyStroke>(nlohmann::json::parse(R"({"key": "F5", "modifiers": 3, "extra": true})"));
  ASSERT_TRUE(stroke);
  EXPECT_EQ(stroke->description(), "Ctrl+Shift+F5");

  nlohmann::json written = KeyStroke("Num+", Modifiers::option);
  EXPECT_EQ(written, nlohmann::json::parse(R"({"key": "Num+", "modifiers": 4})"));
  EXPECT_EQ(decodeJSON<KeyStroke>(written), KeyStroke("Num+", Modifiers::option));

  auto missing = decodeJSON<KeyStroke>(nlohmann::json::parse(R"({"key": "F5"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DecodingError::Kind::keyNotFound);
  EXPECT_FALSE(decodeJSON<KeyStroke>(nlohmann::json::parse(R"({"key": 5, "modifiers": 3})")));
  EXPECT_FALSE(decodeJSON<KeyStroke>(nlohmann::json::parse(R"({"key": "F5", "modifiers": "3"})")));
  EXPECT_FALSE(decodeJSON<KeyStroke>(nlohmann::json::parse(R"({"key": "F5", "modifiers": 1.5})")));
  EXPECT_FALSE(decodeJSON<KeyStroke>(nlohmann::json::parse(R"("Ctrl+F5")")));
  // The key is not checked when decoding.
  auto empty = decodeJSON<KeyStroke>(nlohmann::json::parse(R"({"key": "", "modifiers": 0})"));
  ASSERT_TRUE(empty);
  // parse refuses an empty text, so decoding can give a stroke that parsing would not.
  EXPECT_EQ(empty->key, "");
}

}  // namespace
}  // namespace sorvex
