/*
 * Table-driven tests for how a tool's JSON arguments are read as typed values. Each table pairs a
 * raw JSON value with the result expected from one reader, and an empty optional stands for an
 * argument that is absent or not usable. Most tables pass their value through one helper that
 * stores it under a single key, while the side table builds whole argument objects because that
 * reader takes no key. A failing row prints its JSON, so the row can be found without a debugger.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Agent/MCPToolArguments.h"

namespace sorvex {
namespace {

using nlohmann::json;

MCPToolArguments with(const json& value) { return MCPToolArguments(json{{"k", value}}); }

TEST(MCPToolArgumentsTest, StringIsNonBlankTextOrANumber) {
  struct Case {
    json value;
    std::optional<std::string> expected;
  };
  // Blankness only decides whether there is a result: "  /a b  " comes back with its spaces, while
  // text of nothing but white space, the no-break space U+00A0 included, counts as absent. A whole
  // floating number loses its fraction, so 12.0 gives "12", and booleans read as "1" and "0".
  const Case cases[] = {
      {"  /a b  ", "  /a b  "}, {"", std::nullopt},     {" \t\n\u00a0", std::nullopt}, {12, "12"},
      {2.5, "2.5"},             {12.0, "12"},           {true, "1"},                   {false, "0"},
      {json::array({"a"}), std::nullopt}, {json::object(), std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.value).string("k"), c.expected) << c.value.dump();
  EXPECT_EQ(MCPToolArguments(json::object()).string("k"), std::nullopt);
  // Arguments that are not an object must behave like an empty object instead of throwing on the
  // key lookup.
  EXPECT_EQ(MCPToolArguments(json("not an object")).string("k"), std::nullopt);
}

TEST(MCPToolArgumentsTest, StringsKeepsTextElementsOrWrapsOneText) {
  using List = std::vector<std::string>;
  struct Case {
    json value;
    std::optional<List> expected;
  };
  // Inside an array only empty texts and non-texts are dropped, so " " survives there although a
  // lone "   " is refused. An array with nothing usable gives an empty list, which callers can
  // tell from the empty optional of a missing argument.
  const Case cases[] = {
      {json::array({"a", "", 3, "b", " "}), List{"a", "b", " "}},
      {json::array(), List{}},
      {json::array({1, 2}), List{}},
      {"a", List{"a"}},
      {"   ", std::nullopt},
      {5, List{"5"}},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.value).strings("k"), c.expected) << c.value.dump();
}

TEST(MCPToolArgumentsTest, IntTruncatesNumbersAndReadsDecimalTexts) {
  struct Case {
    json value;
    std::optional<std::int64_t> expected;
  };
  // Texts may have spaces and tabs around them, but not a line feed, a fraction or an exponent.
  // Range is treated differently by type: the text "9223372036854775808" is refused, while the
  // same value as a number is held at INT64_MAX.
  const Case cases[] = {
      {"12", 12},
      {" \t12\t ", 12},
      {"+7", 7},
      {"-3", -3},
      {"12\n", std::nullopt},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {3.7, 3},
      {-3.7, -3},
      {true, 1},
      {false, 0},
      // Outside the 64-bit range a number is held at the range's end, for the tool to clamp.
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {std::uint64_t{18446744073709551615u}, INT64_MAX},
      {json::object(), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.value).int64("k"), c.expected) << c.value.dump();
  // The text form an agent sends, read as the server reads it.
  EXPECT_EQ(MCPToolArguments(json::parse(R"({"max_entries": 1e300})")).int64("max_entries"), INT64_MAX);
  // This is 2^64 + 5, so a conversion that wrapped around would quietly give an offset of 5.
  EXPECT_EQ(MCPToolArguments(json::parse(R"({"offset": 18446744073709551621})")).int64("offset"), INT64_MAX);
}

TEST(MCPToolArgumentsTest, BoolReadsNumbersAndWords) {
  struct Case {
    json value;
    std::optional<bool> expected;
  };
  // Words match in any letter case but are not trimmed, so " true" gives nothing. For numbers
  // anything other than zero is true, and 0.5 must not be truncated to 0 first.
  const Case cases[] = {
      {"yes", true},   {"TRUE", true},  {"YeS", true},         {"1", true},  {"no", false},
      {"0", false},    {"False", false}, {" true", std::nullopt}, {"on", std::nullopt},
      {false, false},  {true, true},    {0, false},            {2, true},    {0.5, true},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.value).boolean("k"), c.expected) << c.value.dump();
}

TEST(MCPToolArgumentsTest, DoubleReadsNumbersAndDecimalTexts) {
  struct Case {
    json value;
    std::optional<double> expected;
  };
  // The whole trimmed text has to be a number: "2.5x" is refused, not read as 2.5. Exponents are
  // allowed here, unlike in the integer reader.
  const Case cases[] = {
      {" 2.5 ", 2.5}, {"1e3", 1000.0}, {"+4", 4.0}, {"-0.5", -0.5}, {"abc", std::nullopt},
      {"", std::nullopt}, {"2.5x", std::nullopt}, {30, 30.0}, {true, 1.0}, {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.value).number("k"), c.expected) << c.value.dump();
}

TEST(MCPToolArgumentsTest, SideIsOneOfTheFourWordsInAnyCase) {
  struct Case {
    json arguments;
    std::optional<ScriptPanelSide> expected;
  };
  // Case is ignored but white space is not, so "left " is no side. An unknown word and a missing
  // argument give the same empty result.
  const Case cases[] = {
      {{{"side", "LEFT"}}, ScriptPanelSide::left},
      {{{"side", "Right"}}, ScriptPanelSide::right},
      {{{"side", "other"}}, ScriptPanelSide::other},
      {{{"side", "left "}}, std::nullopt},
      {{{"side", "both"}}, std::nullopt},
      {{{"side", ""}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MCPToolArguments(c.arguments).side(), c.expected) << c.arguments.dump();
}

}  // namespace
}  // namespace sorvex
