/*
 * Writes JSON nodes and bare strings through JSONWriter and holds the text to exact expected
 * bytes. String tests go through quotedJSON, which reaches the quoting code without a node, and
 * the number and random-byte tests also parse the text back with nlohmann::json.
 * unicode::sanitizedUTF8 is the reference for what ill-formed bytes turn into. Refusals are
 * checked by their error reason, and isValidJSONObject is tried on the same refused numbers and
 * depths. The tests share only two constant option sets, so they can run in any order.
 */
#include "SorvexCore/Foundation/JSONWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

using json = nlohmann::json;
constexpr JSONWriteOptions kPrettySorted{.prettyPrinted = true, .sortedKeys = true};
constexpr JSONWriteOptions kPlainSlashes{.withoutEscapingSlashes = true};

// Starts from an empty string because appendQuoted adds to what is already there; the result
// includes the surrounding quotes.
std::string quotedJSON(std::string_view text, bool escapeSlashes = true) {
  std::string out;
  JSONWriter::appendQuoted(out, text, escapeSlashes);
  return out;
}

TEST(JSONWriterTest, CompactAndPrettyForms) {
  // The keys are parsed out of order, yet the compact text below has them sorted without asking
  // for it: nlohmann::json keeps object members in a map ordered by key.
  json node = json::parse(R"({"name":"x","list":[1,{"inner":true}],"empty":{},"none":[],"z":null})");
  EXPECT_EQ(JSONWriter::write(node).value(), R"({"empty":{},"list":[1,{"inner":true}],"name":"x","none":[],"z":null})");
  // The pretty form puts a space on both sides of the colon and indents by two spaces a level.
  // Empty containers stay on one line as {} and [], and no line feed follows the last brace.
  EXPECT_EQ(JSONWriter::write(node, kPrettySorted).value(),
            "{\n"
            "  \"empty\" : {},\n"
            "  \"list\" : [\n"
            "    1,\n"
            "    {\n"
            "      \"inner\" : true\n"
            "    }\n"
            "  ],\n"
            "  \"name\" : \"x\",\n"
            "  \"none\" : [],\n"
            "  \"z\" : null\n"
            "}");
  // Both value types write alike.
  EXPECT_EQ(JSONWriter::write(JSONValue::fromAny(node), kPrettySorted).value(), JSONWriter::write(node, kPrettySorted).value());
  EXPECT_EQ(JSONWriter::write(json::parse("[]"), kPrettySorted).value(), "[]");
  EXPECT_EQ(JSONWriter::write(json("top"), kPrettySorted).value(), "\"top\"");
}

TEST(JSONWriterTest, KeysComeOutInByteOrder) {
  // "moduleStates" precedes "modules" because they first differ at S (0x53) against s (0x73). The
  // key starting with byte 0xC3 comes last, which holds only if bytes compare as unsigned values.
  json node = {{"modules", 1}, {"moduleStates", 2}, {"Zeta", 3}, {"\xC3\xA9", 4}, {"a", 5}};
  EXPECT_EQ(JSONWriter::write(node, {.sortedKeys = true}).value(),
            "{\"Zeta\":3,\"a\":5,\"moduleStates\":2,\"modules\":1,\"\xC3\xA9\":4}");
}

TEST(JSONWriterTest, SlashesEscapedOnlyWhenAsked) {
  json node = {{"path", "/tmp/a/b"}};
  EXPECT_EQ(JSONWriter::write(node).value(), R"({"path":"\/tmp\/a\/b"})");
  EXPECT_EQ(JSONWriter::write(node, kPlainSlashes).value(), R"({"path":"/tmp/a/b"})");
  // Keys go through the same slash escaping as values.
  EXPECT_EQ(JSONWriter::write(json{{"a/b", 1}}).value(), R"({"a\/b":1})");
}

TEST(JSONWriterTest, Escapes) {
  EXPECT_EQ(quotedJSON("say \"hi\" \\ now"), R"("say \"hi\" \\ now")");
  EXPECT_EQ(quotedJSON("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(quotedJSON(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  // Well-formed text beyond ASCII is copied as it is, including U+2028, the line separator.
  EXPECT_EQ(quotedJSON("\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"), "\"\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\"");
  EXPECT_EQ(quotedJSON(""), "\"\"");
}

TEST(JSONWriterTest, IllFormedUTF8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A prefix that could still have become a character gives one U+FFFD, as E2 82 does. A byte that
  // cannot continue the sequence ends it: A0 may not follow ED, so ED A0 80 gives three.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xC3(b", "a" + fffd + "(b"},
      {"\xE2\x82", fffd},                               // cut short: one for the maximal prefix
      {"x\xE2\x82", "x" + fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"\xFF\xFE", fffd + fffd},
      {"long ascii prefix \x80 and more", "long ascii prefix " + fffd + " and more"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quotedJSON(input), "\"" + expected + "\"");
    // Holds the writer's repair to the shared helper's, so the two cannot come to count
    // replacements differently.
    EXPECT_EQ(expected, unicode::sanitizedUTF8(input));
  }
}

// Random bytes, heavy in the characters that need care: whatever goes in, the result reads back
// (through a strict reader) as the sanitized text, on both the word-at-a-time and byte paths.
TEST(JSONWriterTest, AnyBytesReadBackAsTheirSanitizedText) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(12345);
  // Multi-byte characters are broken into single bytes here, since the loop draws one byte at a
  // time; a whole é appears only when C3 happens to be followed by A9.
  const std::string alphabet = std::string("abc /\"\\\n\t\x01\x7f") + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xBF\xFF\xED\xA0";
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 40, '\0');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    for (bool escapeSlashes : {true, false}) {
      std::string written = quotedJSON(text, escapeSlashes);
      // A raw line feed would split the text for a reader that takes one JSON value per line.
      ASSERT_EQ(written.find('\n'), std::string::npos);
      // With exceptions turned off, a parse error comes back as a discarded value, so the next
      // check can print the text that failed.
      auto read = json::parse(written, nullptr, false);
      ASSERT_FALSE(read.is_discarded()) << written;
      ASSERT_EQ(read.get<std::string>(), unicode::sanitizedUTF8(text));
      std::size_t rawSlashes = 0, escapedSlashes = 0;
      for (std::size_t i = 0; i < written.size(); ++i) {
        // Stepping over the character after a backslash keeps pairs together. In \\/ the second
        // backslash belongs to the first, so the slash counts as raw and not as escaped.
        if (written[i] == '\\') escapedSlashes += written[++i] == '/';
        else rawSlashes += written[i] == '/';
      }
      // One of the two counts must be zero: raw slashes when escaping is on, escaped ones when it
      // is off.
      ASSERT_EQ(escapeSlashes ? rawSlashes : escapedSlashes, 0u) << written;
    }
  }
}

TEST(JSONWriterTest, NumbersReadBackAsTheirKind) {
  const std::pair<json, std::string> cases[] = {
      {json(7), "7"},
      {json(-7), "-7"},
      {json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {json(INT64_MIN), "-9223372036854775808"},
      {json(7.0), "7.0"},
      {json(-0.0), "-0.0"},
      {json(0.1), "0.1"},
      {json(1e15), "1000000000000000.0"},
      {json(1e20), "1e+20"},
      {json(1e-7), "1e-07"},
      {json(5e-324), "5e-324"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
  };
  for (const auto& [node, text] : cases) {
    auto written = JSONWriter::write(node);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text);
    json read = json::parse(*written);
    // Equality alone would not notice a changed kind, because nlohmann::json compares 7 and 7.0 as
    // equal. Likewise -0.0 equals 0.0, so only the text comparison holds the sign.
    EXPECT_EQ(read.is_number_float(), node.is_number_float()) << text;
    EXPECT_EQ(read, node) << text;
  }
}

TEST(JSONWriterTest, RefusesWhatIsNotJSON) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The good member shows that one bad number deep in the node refuses the whole of it.
    json node = {{"ok", 1}, {"bad", bad}};
    auto written = JSONWriter::write(node);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, JSONWriteError::Reason::nonFiniteNumber);
    EXPECT_FALSE(JSONWriter::isValidJSONObject(node));
  }
  EXPECT_EQ(JSONWriter::write(json::binary({1})).error().reason, JSONWriteError::Reason::invalidNode);

  // A failed append leaves the text as it was.
  std::string out = "kept";
  // The string stands before the NaN so that a writer appending as it goes would already have
  // added text when it meets the bad number.
  json partial = json::array({"long text first", std::nan("")});
  EXPECT_FALSE(JSONWriter::append(out, partial));
  EXPECT_EQ(out, "kept");
}

TEST(JSONWriterTest, NestingIsLimited) {
  json deep = json::array();
  // The empty array is level 1 and each pass wraps it once more, so starting at 1 ends at exactly
  // kMaxJSONNestingDepth levels, the deepest that is accepted.
  for (std::size_t i = 1; i < kMaxJSONNestingDepth; ++i) deep = json::array({deep});
  EXPECT_TRUE(JSONWriter::write(deep));
  EXPECT_TRUE(JSONWriter::isValidJSONObject(deep));
  // One level beyond the limit: the writer and the validity check must both turn at the same
  // depth.
  deep = json::array({deep});
  auto written = JSONWriter::write(deep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().reason, JSONWriteError::Reason::tooDeep);
  EXPECT_FALSE(JSONWriter::isValidJSONObject(deep));
}

TEST(JSONWriterTest, ValidityCheckWantsAContainerAtTheTop) {
  EXPECT_TRUE(JSONWriter::isValidJSONObject(json::object()));
  EXPECT_TRUE(JSONWriter::isValidJSONObject(json::array({1, "x", nullptr, true})));
  EXPECT_FALSE(JSONWriter::isValidJSONObject(json(1)));
  EXPECT_FALSE(JSONWriter::isValidJSONObject(json("x")));
  EXPECT_FALSE(JSONWriter::isValidJSONObject(json(nullptr)));
}

TEST(JSONWriterTest, ShortestTexts) {
  EXPECT_EQ(JSONWriter::shortestText(0.1 + 0.2), "0.30000000000000004");
  // shortestText leaves a whole number without a fraction, while doubleText below adds ".0" so
  // that it reads back as a double.
  EXPECT_EQ(JSONWriter::shortestText(18014398509481984.0), "18014398509481984");  // 2^54: plain
  // This is 2^54 + 4, the very next double, since doubles are 4 apart from 2^54 on; the switch to
  // an exponent falls between the two.
  EXPECT_EQ(JSONWriter::shortestText(18014398509481988.0), "1.8014398509481988e+16");
  EXPECT_EQ(JSONWriter::doubleText(-3.0), "-3.0");
  EXPECT_EQ(JSONWriter::doubleText(2.5e-5), "2.5e-05");
}

}  // namespace
}  // namespace sorvex
