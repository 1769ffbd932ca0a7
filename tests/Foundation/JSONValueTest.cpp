/*
 * Checks JSONValue, a value of six kinds, together with the readers and converters around it. The
 * first tests cover the views that read a value as text, number or flag; the next ones the way to
 * and from nlohmann graphs, and writing and reading text. Then come the readers' limits: nesting
 * depth, NUL bytes, repeated keys, id spellings and batch length. The last tests cover equality,
 * hashing, member lookup and typed decoding. Two rules run through many of them: numbers are
 * doubles, and texts that are canonically equal in Unicode count as the same.
 */
#include "SorvexCore/Foundation/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "SorvexCore/Foundation/JSONWriter.h"

namespace sorvex {
namespace {

using json = nlohmann::json;
// NaN is unequal to itself, so tests that expect it use isnan or expect inequality instead of
// putting it in a table of results.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same letter in two and in three bytes: a comparison by bytes tells them apart, a canonical
// one must not.
const std::string kComposedE = "\xC3\xA9";     // é
const std::string kDecomposedE = "e\xCC\x81";  // e + combining acute

TEST(JSONValueTest, CasesAreNumberedInDeclarationOrder) {
  EXPECT_EQ(JSONValue().kind(), JSONValue::Kind::null);
  EXPECT_EQ(JSONValue(true).kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(JSONValue(3).kind(), JSONValue::Kind::number);
  EXPECT_EQ(JSONValue("x").kind(), JSONValue::Kind::string);  // not the Boolean a pointer converts to
  EXPECT_EQ(JSONValue(JSONValue::Array{}).kind(), JSONValue::Kind::array);
  EXPECT_EQ(JSONValue(JSONValue::Object{}).kind(), JSONValue::Kind::object);
  // With object at 5, exactly five numbers from 0 are left for the kinds checked above.
  EXPECT_EQ(static_cast<int>(JSONValue::Kind::object), 5);
}

// An empty text means that the value has no text view, which differs from an empty string.
struct TextCase {
  JSONValue value;
  std::optional<std::string> text;
};

// A whole number that fits a signed 64-bit integer is written with all its digits and no point:
// 1e16 gives 10000000000000000, and negative zero gives 0. Others take the short decimal form,
// which turns to an exponent for small numbers between 0.0001 and 0.00001. 1e20 is whole but
// beyond the 64-bit range, so it becomes 1e+20. Null, arrays and objects have no text.
TEST(JSONValueTest, TextView) {
  const TextCase cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {0.00001, "1e-05"},
      {123456.789, "123456.789"},
      {1e16, "10000000000000000"},
      {1e20, "1e+20"},
      {1.5e20, "1.5e+20"},
      {-9223372036854775808.0, "-9223372036854775808"},  // -2^63 still fits
      {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63 does not
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
      {true, "true"},
      {false, "false"},
      {"as is", "as is"},
      {JSONValue(), std::nullopt},
      {JSONValue::Array{1}, std::nullopt},
      {JSONValue::Object{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.string(), c.text) << (c.text ? *c.text : "none");
  }
}

// An empty number means that the text is refused, while infinity is a valid outcome.
struct NumberCase {
  std::string text;
  std::optional<double> number;
};

// Spaces of the Unicode class Zs and tabs are trimmed at both ends, line breaks are not, and the
// whole rest must be one number with at most one sign, placed before any 0x. Hexadecimal takes a
// binary exponent: 0X1p4 is 1 * 2^4 = 16 and -0x1.8p1 is -(1.5 * 2) = -3. Too large a number
// becomes infinity and too small a one zero. Some literals are split before 42 because a hex
// escape would take those digits as its own.
TEST(JSONValueTest, NumberViewOfTexts) {
  const NumberCase cases[] = {
      {" 42\t", 42},
      {"42\n", std::nullopt},
      {"\n42", std::nullopt},
      {"\r42", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"0x10", 16},
      {"0X1p4", 16},
      {"-0x1.8p1", -3},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"1,5", std::nullopt},
      {"12abc", std::nullopt},
      {"4 2", std::nullopt},
      {"-1.5", -1.5},
      {"+7", 7},
      {"--7", std::nullopt},
      {"+-7", std::nullopt},
      {".5", 0.5},
      {"2e3", 2000},
      {"2E-3", 0.002},
      {"INF", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"0.000001e-400", 0},
      {"1e-320", 1e-320},
      {"\xC2\xA0" "42\xE3\x80\x80", 42},  // no-break space and ideographic space are Zs
      {"\xE2\x80\x8B" "42", std::nullopt},  // a zero-width space is not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONValue(c.text).number(), c.number) << "text: " << c.text;
  }
  // Kept out of the table because a NaN result would never equal an expected NaN.
  auto nan = JSONValue("NaN").number();
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Booleans count as 1 and 0; null and containers have no number, not even when empty.
TEST(JSONValueTest, NumberViewOfOtherCases) {
  EXPECT_EQ(JSONValue(true).number(), 1.0);
  EXPECT_EQ(JSONValue(false).number(), 0.0);
  EXPECT_EQ(JSONValue(2.5).number(), 2.5);
  EXPECT_EQ(JSONValue().number(), std::nullopt);
  EXPECT_EQ(JSONValue(JSONValue::Array{}).number(), std::nullopt);
  EXPECT_EQ(JSONValue(JSONValue::Object{}).number(), std::nullopt);
}

// Words match without regard to ASCII case but, unlike the number view, without trimming, so "
// yes" is no flag. A number is false only when it equals zero, which negative zero does and NaN
// does not.
TEST(JSONValueTest, FlagView) {
  const std::pair<JSONValue, std::optional<bool>> cases[] = {
      {"YES", true},          {"On", true},
      {"true", true},         {"1", true},
      {"Off", false},         {"NO", false},
      {"0", false},           {"FaLsE", false},
      {" yes", std::nullopt}, {"yes\n", std::nullopt},
      {"maybe", std::nullopt}, {"", std::nullopt},
      {"\xC3\x96N", std::nullopt},  // "ÖN"
      {-0.0, false},          {0.0, false},
      {2.0, true},            {kNaN, true},
      {true, true},           {false, false},
      {JSONValue(), std::nullopt},
      {JSONValue::Array{}, std::nullopt},
      {JSONValue::Object{}, std::nullopt},
  };
  for (const auto& [value, flag] : cases) {
    // The label in the message stands for any value without a text view, so a failing null is
    // shown under it too.
    EXPECT_EQ(value.boolean(), flag) << value.string().value_or("(container)");
  }
}

// Integers, unsigned integers and doubles all end up as the one number kind. The largest unsigned
// 64-bit integer has no exact double, so both sides of its check round to 2^64.
TEST(JSONValueTest, FromObjectGraph) {
  EXPECT_EQ(JSONValue::fromAny(json(true)), JSONValue(true));
  EXPECT_EQ(JSONValue::fromAny(json(1)).kind(), JSONValue::Kind::number);
  EXPECT_EQ(JSONValue::fromAny(json(1)), JSONValue(1));
  EXPECT_EQ(JSONValue::fromAny(json(std::uint64_t{18446744073709551615ULL})), JSONValue(18446744073709551615.0));
  EXPECT_EQ(JSONValue::fromAny(json(2.5)), JSONValue(2.5));
  EXPECT_EQ(JSONValue::fromAny(nullptr), JSONValue());
  EXPECT_EQ(JSONValue::fromAny(json(nullptr)), JSONValue());
  EXPECT_EQ(JSONValue::fromAny(json::parse(R"({"a":[1,"x",null,{"b":false}]})")),
            JSONValue(JSONValue::Object{
                {"a", JSONValue::Array{1, "x", nullptr, JSONValue::Object{{"b", false}}}}}));

  // A node of no JSON kind becomes its description, never an error.
  auto binary = JSONValue::fromAny(json::binary({1, 2}));
  ASSERT_TRUE(binary.isString());
  // Only one word of the description is checked, which leaves its exact wording free to change.
  EXPECT_NE(binary.ifString()->find("bytes"), std::string::npos);
  EXPECT_TRUE(JSONValue::fromAny(json(json::value_t::discarded)).isString());
}

// A whole number becomes an integer node only while its magnitude is below 1e15: 999999999999999
// is the last one, and 1e15 itself stays a double. NaN and infinity pass through as doubles here;
// it is the writer that refuses them.
TEST(JSONValueTest, ToObjectGraph) {
  json largest = JSONValue(999999999999999.0).any();
  EXPECT_TRUE(largest.is_number_integer());
  EXPECT_EQ(largest.get<std::int64_t>(), 999999999999999);
  EXPECT_TRUE(JSONValue(-999999999999999.0).any().is_number_integer());
  EXPECT_TRUE(JSONValue(1e15).any().is_number_float());
  EXPECT_TRUE(JSONValue(-1e15).any().is_number_float());
  EXPECT_TRUE(JSONValue(2.5).any().is_number_float());
  EXPECT_TRUE(JSONValue(kNaN).any().is_number_float());
  EXPECT_TRUE(JSONValue(kInf).any().is_number_float());
  EXPECT_TRUE(JSONValue(true).any().is_boolean());
  EXPECT_TRUE(JSONValue().any().is_null());
  EXPECT_EQ(JSONValue(JSONValue::Object{{"k", JSONValue::Array{1, "v"}}}).any(), json::parse(R"({"k":[1,"v"]})"));

  // nlohmann's own conversions go the same way.
  json converted = JSONValue(3.0);
  // The implicit conversion must follow the same integer rule as any().
  EXPECT_TRUE(converted.is_number_integer());
  EXPECT_EQ(json::parse("[1,true]").get<JSONValue>(), JSONValue(JSONValue::Array{1, true}));
  // Decoding through nlohmann is stricter than fromAny: a binary node throws here, where fromAny
  // turns it into a text.
  EXPECT_THROW(json::binary({1}).get<JSONValue>(), json::type_error);
}

// The limit of 1e15 shows in the text too: 42.0 is written 42, while 1e15 keeps its .0 and so
// reads back as a double.
TEST(JSONValueTest, Writing) {
  EXPECT_EQ(JSONWriter::write(JSONValue(42.0)).value(), "42");
  EXPECT_EQ(JSONWriter::write(JSONValue(-0.0)).value(), "0");
  EXPECT_EQ(JSONWriter::write(JSONValue(1e15)).value(), "1000000000000000.0");
  EXPECT_EQ(JSONWriter::write(JSONValue(2.5)).value(), "2.5");
  EXPECT_EQ(JSONWriter::write(JSONValue(1e20)).value(), "1e+20");
  // The bad number sits behind a good one inside an array, so the error has to come up from a
  // nested element.
  for (double bad : {kNaN, kInf, -kInf}) {
    auto written = JSONWriter::write(JSONValue(JSONValue::Array{1, bad}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, JSONWriteError::Reason::nonFiniteNumber);
  }
  // Keys come out sorted whatever order they were given in, and the slash is escaped.
  EXPECT_EQ(JSONWriter::write(JSONValue(JSONValue::Object{{"b", 1}, {"a", "x/y"}, {"c", nullptr}})).value(),
            R"({"a":"x\/y","b":1,"c":null})");
}

// A number beyond 64 bits is read as a double, and a repeated key keeps its last value. In the
// error case further down, "[1, nul]" fails at column 8 because the closing bracket there is the
// first character that can't continue null.
TEST(JSONValueTest, Reading) {
  auto one = JSONValue::parse("1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind(), JSONValue::Kind::number);
  EXPECT_EQ(*one, JSONValue(1));
  EXPECT_EQ(JSONValue::parse("\"true\"").value(), JSONValue("true"));
  EXPECT_EQ(JSONValue::parse("true").value(), JSONValue(true));
  EXPECT_EQ(JSONValue::parse(" null ").value(), JSONValue());
  EXPECT_EQ(JSONValue::parse("18446744073709551616").value(), JSONValue(18446744073709551616.0));
  EXPECT_EQ(JSONValue::parse(R"({"a":1,"a":2})").value(), JSONValue(JSONValue::Object{{"a", 2}}));
  EXPECT_EQ(JSONValue::parse(R"({"k":[1.5,"\u00e9\/",{}]})").value(),
            JSONValue(JSONValue::Object{{"k", JSONValue::Array{1.5, kComposedE + "/", JSONValue::Object{}}}}));

  // JSONValue::parse takes a bare value unless told otherwise; parseJSONObjectGraph has the
  // opposite default.
  EXPECT_FALSE(JSONValue::parse("1", JSONTopLevel::objectOrArray));
  EXPECT_TRUE(JSONValue::parse("[1]", JSONTopLevel::objectOrArray));
  // The refused texts include comments, single quotes, a trailing comma and ill-formed UTF-8.
  // 1e400 is refused here, although the number view reads the text "1e400" as infinity.
  for (std::string_view bad : {"", "nul", "[1,]", "{\"a\"}", "1 2", "\"\xFF\"", "// x\n1", "NaN", "'a'", "[1e400]", "-"}) {
    auto read = JSONValue::parse(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_FALSE(read.error().description().empty());
  }
  // The reader's own words, with the place, and without its internal tag.
  EXPECT_TRUE(JSONValue::parse("[1, nul]").error().description().starts_with("parse error at line 1, column 8: "));
  // A refused top level is not a syntax error, so its description names no line or column.
  EXPECT_EQ(JSONValue::parse("1", JSONTopLevel::objectOrArray).error().description(),
            "the top level is neither an object nor an array");
}

// The limit itself is still allowed and one level more is refused, by both readers alike.
TEST(JSONValueTest, NestingIsLimited) {
  // A depth of 3 gives [[[]]]: as many nested arrays as the number says, the innermost one empty.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(JSONValue::parse(nested(kMaxJSONNestingDepth)));
  EXPECT_FALSE(JSONValue::parse(nested(kMaxJSONNestingDepth + 1)));
  EXPECT_TRUE(parseJSONObjectGraph(nested(kMaxJSONNestingDepth)));
  EXPECT_FALSE(parseJSONObjectGraph(nested(kMaxJSONNestingDepth + 1)));
  // Brackets inside texts do not count.
  EXPECT_TRUE(parseJSONObjectGraph("[\"" + std::string(100000, '[') + "\"]"));
  // A hostile line much deeper than the limit fails quickly and without exhausting the stack.
  EXPECT_FALSE(parseJSONObjectGraph(std::string(1000000, '[')));
  EXPECT_FALSE(JSONValue::parse(std::string(1000000, '{') ));
}

TEST(JSONValueTest, NULBytesAreRefusedWherever) {
  // The lengths are given because a C string would end at its NUL: "1\0" would turn into the valid
  // text 1 and the case would test nothing.
  for (std::string text : {std::string("1\0", 2), std::string("{\"a\":1}\0{", 9), std::string("[\"a\0\"]", 6),
                           std::string("\0", 1), std::string(" \0[]", 4)}) {
    auto value = JSONValue::parse(text);
    ASSERT_FALSE(value) << text.size();
    EXPECT_TRUE(value.error().description().find("NUL") != std::string::npos) << value.error().description();
    // The error has to point at the NUL itself, for example at byte 7 right after {"a":1}.
    EXPECT_EQ(value.error().byteOffset, text.find('\0'));
    EXPECT_FALSE(parseJSONObjectGraph(text, JSONTopLevel::anyValue)) << text.size();
  }
}

// NFC "é" and NFD "e" + U+0301 name one member, as do "K" and the Kelvin sign (U+212A), whose
// canonical form is plain ASCII: the last one read stays, its key with it.
TEST(JSONValueTest, CanonicallyEqualKeysNameOneMember) {
  // The key is spelled in bytes to show which of the two forms must remain, as the source text
  // uses escapes for both.
  struct Case {
    std::string text;
    std::string key;
    int value;
  } cases[] = {
      {"{\"\u00e9\":1,\"e\u0301\":2}", "e\xCC\x81", 2},
      {"{\"e\u0301\":1,\"\u00e9\":2}", "\xC3\xA9", 2},
      {"{\"K\":1,\"\u212a\":2}", "\xE2\x84\xAA", 2},
      {"{\"\u212a\":1,\"K\":2}", "K", 2},
      {"{\"\u00e9\":1,\"x\":0,\"e\u0301\":2,\"\u00e9\":3}", "\xC3\xA9", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = JSONValue::parse(c.text);
    ASSERT_TRUE(value);
    const auto& object = *value->ifObject();
    EXPECT_EQ(object.count(c.key), 1u);
    // The plain member x appears in one case only and has to survive the merging of its
    // neighbours, hence two members there and one elsewhere.
    EXPECT_EQ(object.size(), c.text.find("\"x\"") == std::string::npos ? 1u : 2u);
    EXPECT_EQ(*value->member(c.key), JSONValue(c.value));

    auto graph = parseJSONObjectGraph(c.text);
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->size(), object.size());
    // nlohmann compares keys byte by byte, so this lookup succeeds only if the key kept is in the
    // spelling read last.
    EXPECT_EQ(graph->at(c.key), c.value);
  }
  // Nested objects keep their own keys.
  auto nested = parseJSONObjectGraph("{\"\u00e9\":{\"e\u0301\":1},\"e\u0301\":{\"\u00e9\":2}}");
  // The second outer key replaces the first one with its whole object, so the inner 1 goes as
  // well. An inner key is never merged with an outer one, even though both spell the same letter.
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->dump(), "{\"e\xCC\x81\":{\"\xC3\xA9\":2}}");
}

// A graph keeps integers and doubles apart by their spelling, 7 against 7.0, which a JSONValue
// does not.
TEST(JSONValueTest, ObjectGraphReaderIsStrict) {
  EXPECT_FALSE(parseJSONObjectGraph("42"));
  EXPECT_FALSE(parseJSONObjectGraph("\"text\""));
  EXPECT_TRUE(parseJSONObjectGraph("42", JSONTopLevel::anyValue));
  auto graph = parseJSONObjectGraph(R"({"i":7,"f":7.0,"b":true})");
  ASSERT_TRUE(graph);
  EXPECT_TRUE((*graph)["i"].is_number_integer());
  EXPECT_TRUE((*graph)["f"].is_number_float());
  EXPECT_TRUE((*graph)["b"].is_boolean());
}

// Each message's id as the line spells it: white space around it left out, escapes and number
// spellings kept, the last "id" where it repeats, and no "id" of a nested object taken for it.
TEST(JSONValueTest, MessageLineKeepsTheSpellingOfEachID) {
  // A line with one object gives one entry and a batch gives one for each member, in order. An
  // empty entry means no id, unlike "null", which is an id spelled null.
  struct Case {
    std::string line;
    std::vector<std::string> ids;
  };
  // A text of over 5000 characters that closes with an escaped quote right before the real one, so
  // an id cut at the first quote would come out short.
  const std::string longText = "\"" + std::string(5000, 'x') + "\\u0041\\n\\/\\\"\"";
  const Case cases[] = {
      {R"({"id":1.50,"method":"m"})", {"1.50"}},
      {R"({"method":"m","id" :  10e-1 })", {"10e-1"}},
      {"{\"id\"\t:\r\n-0}", {"-0"}},
      {R"({"id":15E-1})", {"15E-1"}},
      {R"({"id":18446744073709551617})", {"18446744073709551617"}},
      {R"({"id":"a\u0041\/b"})", {R"("a\u0041\/b")"}},
      {"{\"id\":" + longText + "}", {longText}},
      {R"({"id":true,"x":1})", {"true"}},
      {R"({"id":null})", {"null"}},
      {R"({"id":{ "a" : [1, {"id":2}] },"method":"m"})", {R"({ "a" : [1, {"id":2}] })"}},
      {R"({"id":[1],"method":"m"})", {"[1]"}},
      {R"({"id":1,"id":2.0})", {"2.0"}},
      {R"({"i\u0064":7})", {"7"}},
      {R"({"params":{"id":9},"method":"m"})", {""}},
      {R"({"method":"m"})", {""}},
      {R"([{"id":1},5,{"method":"n"},[{"id":3}],{"id":"x"} , {"id" : 2.50}])", {"1", "", "", "", R"("x")", "2.50"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    auto read = parseJSONMessageLine(c.line, 100);
    ASSERT_TRUE(read) << c.line;
    // Collecting the spellings must not change the value, so it is compared with what plain
    // nlohmann reads from the same line.
    EXPECT_EQ(read->value, json::parse(c.line)) << c.line;
    EXPECT_EQ(std::vector<std::string>(read->ids.begin(), read->ids.end()), c.ids) << c.line;
  }
}

// Here too the top level must be an object or array. A leading zero, an unclosed object, trailing
// text and a number too large for a double are refused even when they are part of the id.
TEST(JSONValueTest, MessageLineIsReadAsStrictlyAsAnyLine) {
  for (std::string_view line : {"42", "\"id\"", "{\"id\":1", "{\"id\":01}", "{\"id\":1} x", "[{\"id\":1},]", "{\"id\":1e999}"}) {
    EXPECT_FALSE(parseJSONMessageLine(line, 100)) << line;
  }
  EXPECT_FALSE(parseJSONMessageLine(std::string("{\"id\":1}\0", 9), 100));
  std::string deep = std::string(kMaxJSONNestingDepth + 1, '[') + std::string(kMaxJSONNestingDepth + 1, ']');
  EXPECT_FALSE(parseJSONMessageLine(deep, 100));
  // Each of these nested arrays has a single member, so the refusal is for depth and must not be
  // reported as an overlong batch.
  EXPECT_FALSE(parseJSONMessageLine(deep, 100).error().tooManyMembers);
}

// A batch longer than the limit is refused as soon as its first member too many begins.
TEST(JSONValueTest, MessageLineRefusesABatchOverTheLimit) {
  // batch(3) gives [{"id":0},{"id":1},{"id":2}].
  auto batch = [](int members) {
    std::string line = "[";
    for (int i = 0; i < members; ++i) line += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + "}";
    return line + "]";
  };
  // Exactly as many members as the limit are accepted.
  auto atLimit = parseJSONMessageLine(batch(3), 3);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->ids.size(), 3u);
  // The first 30 characters of batch(4) end just after the fourth member's opening brace and
  // quote. That line and the last one are also broken JSON, yet the member count must be what is
  // reported, which shows that the reader stops before it reaches the end.
  for (std::string line : {batch(4), batch(4).substr(0, 30), std::string("[1,2,3,4,")}) {
    auto over = parseJSONMessageLine(line, 3);
    ASSERT_FALSE(over) << line;
    EXPECT_TRUE(over.error().tooManyMembers) << line;
  }
  EXPECT_TRUE(parseJSONMessageLine(R"([[1,2,3,4,5]])", 3)) << "only the batch's own members count";
}

// Members of an object compare without regard to order, elements of an array with it. Kinds never
// mix, so 1 differs from true and from "1", and null from false. Keys are matched canonically, but
// their values still have to agree.
TEST(JSONValueTest, Equality) {
  EXPECT_EQ(JSONValue(kComposedE), JSONValue(kDecomposedE));
  EXPECT_NE(JSONValue("e"), JSONValue(kComposedE));
  EXPECT_EQ(JSONValue(JSONValue::Object{{"a", 1}, {"b", 2}}), JSONValue(JSONValue::Object{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(JSONValue(JSONValue::Object{{kComposedE, 1}, {"z", 2}}),
            JSONValue(JSONValue::Object{{kDecomposedE, 1}, {"z", 2}}));
  EXPECT_NE(JSONValue(JSONValue::Object{{kComposedE, 1}}), JSONValue(JSONValue::Object{{kDecomposedE, 2}}));
  EXPECT_NE(JSONValue(JSONValue::Object{{"a", 1}}), JSONValue(JSONValue::Object{{"b", 1}}));
  EXPECT_NE(JSONValue(JSONValue::Object{{"a", 1}}), JSONValue(JSONValue::Object{{"a", 1}, {"b", 1}}));
  EXPECT_NE(JSONValue(JSONValue::Array{1, 2}), JSONValue(JSONValue::Array{2, 1}));
  EXPECT_NE(JSONValue(kNaN), JSONValue(kNaN));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_NE(JSONValue(1), JSONValue(true));
  EXPECT_NE(JSONValue(1), JSONValue("1"));
  EXPECT_NE(JSONValue(), JSONValue(false));
}

// Hash containers need equal values to have equal hashes, so the hash must not depend on what
// equality ignores: the sign of zero, the composed or combining spelling of a text or key, and the
// order of members.
TEST(JSONValueTest, EqualValuesHashAlike) {
  const std::pair<JSONValue, JSONValue> pairs[] = {
      {0.0, -0.0},
      {kComposedE, kDecomposedE},
      {JSONValue::Object{{"a", 1}, {"b", JSONValue::Array{kComposedE}}},
       JSONValue::Object{{"b", JSONValue::Array{kDecomposedE}}, {"a", 1.0}}},
      {JSONValue::Object{{kComposedE, true}}, JSONValue::Object{{kDecomposedE, true}}},
  };
  for (const auto& [a, b] : pairs) {
    // The hash checks below mean something only for equal values, so the test stops here if the
    // pair is not equal.
    ASSERT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(std::hash<JSONValue>{}(a), std::hash<JSONValue>{}(b));
  }
  // Different cases with "the same" payload are told apart by the case number.
  std::unordered_set<JSONValue> set{JSONValue(), JSONValue(false), JSONValue(0), JSONValue("0"),
                                    JSONValue(JSONValue::Array{}), JSONValue(JSONValue::Object{})};
  EXPECT_EQ(set.size(), 6u);
  // Finds the stored 0 through -0.0, which works only if hash and equality both treat the two as
  // one.
  EXPECT_TRUE(set.contains(JSONValue(-0.0)));
}

// The result is a pointer, null for a missing key and also for a value that is no object, so
// callers needn't check the kind first.
TEST(JSONValueTest, MemberLookupComparesKeysCanonically) {
  JSONValue object(JSONValue::Object{{kDecomposedE, 1}, {"plain", 2}});
  ASSERT_NE(object.member(kComposedE), nullptr);
  EXPECT_EQ(*object.member(kComposedE), JSONValue(1));
  EXPECT_EQ(*object.member("plain"), JSONValue(2));
  EXPECT_EQ(object.member("missing"), nullptr);
  EXPECT_EQ(JSONValue(JSONValue::Array{}).member("plain"), nullptr);
}

// A type of the caller's own with the two conversion functions nlohmann looks up by argument type;
// JSONValue needs to know nothing about it.
struct Point {
  int x = 0;
  std::string label;
  friend void to_json(json& node, const Point& p) { node = {{"x", p.x}, {"label", p.label}}; }
  // at() throws when a member is missing, and this is how an incomplete object makes decode return
  // nothing.
  friend void from_json(const json& node, Point& p) {
    node.at("x").get_to(p.x);
    node.at("label").get_to(p.label);
  }
  bool operator==(const Point&) const = default;
};

// encoding never fails: NaN becomes null and ill-formed UTF-8 becomes U+FFFD. decode gives nothing
// where the value would have to be changed to fit: 3.5 as an int, 3e9 in 32 signed bits, -1 as
// unsigned. It doesn't use the loose views either, so the number 3 is not decoded as a text.
TEST(JSONValueTest, EncodingAndDecoding) {
  JSONValue encoded = JSONValue::encoding(Point{3, "a/b"});
  EXPECT_EQ(encoded, JSONValue(JSONValue::Object{{"x", 3}, {"label", "a/b"}}));
  EXPECT_EQ(encoded.decode<Point>(), (Point{3, "a/b"}));
  EXPECT_EQ(JSONValue::encoding(kNaN), JSONValue());  // the writer refuses it
  EXPECT_EQ(JSONValue::encoding(std::string("\xFF")), JSONValue("\xEF\xBF\xBD"));

  EXPECT_EQ(JSONValue(3.0).decode<int>(), 3);
  EXPECT_EQ(JSONValue(3.5).decode<int>(), std::nullopt);
  EXPECT_EQ(JSONValue(1e300).decode<int>(), std::nullopt);
  EXPECT_EQ(JSONValue(3e9).decode<std::int32_t>(), std::nullopt);
  EXPECT_EQ(JSONValue(-1).decode<unsigned>(), std::nullopt);
  EXPECT_EQ(JSONValue(1e300).decode<double>(), 1e300);
  EXPECT_EQ(JSONValue(kNaN).decode<double>(), std::nullopt);
  EXPECT_EQ(JSONValue(3).decode<std::string>(), std::nullopt);
  // The label is missing, so nothing is returned rather than a Point that is half filled.
  EXPECT_EQ(JSONValue(JSONValue::Object{{"x", 1}}).decode<Point>(), std::nullopt);
  EXPECT_EQ(JSONValue(JSONValue::Array{1, 2}).decode<std::vector<int>>(), (std::vector<int>{1, 2}));
}

// Accepts a number of any storage if it is whole and within the range of the target type; booleans
// and texts are not converted.
TEST(JSONValueTest, ExactInteger) {
  EXPECT_EQ(exactInteger<int>(json(7)), 7);
  EXPECT_EQ(exactInteger<int>(json(7.0)), 7);
  EXPECT_EQ(exactInteger<int>(json(7.5)), std::nullopt);
  EXPECT_EQ(exactInteger<int>(json(kNaN)), std::nullopt);
  EXPECT_EQ(exactInteger<int>(json(kInf)), std::nullopt);
  // 2^63 is one above the largest signed 64-bit integer, but that maximum rounds to 2^63 as a
  // double, so a check against the rounded maximum would let it through. The same double fits the
  // unsigned type, and -2^63 is exactly the signed minimum.
  EXPECT_EQ(exactInteger<std::int64_t>(json(9223372036854775808.0)), std::nullopt);
  EXPECT_EQ(exactInteger<std::uint64_t>(json(9223372036854775808.0)), 9223372036854775808ULL);
  EXPECT_EQ(exactInteger<std::int64_t>(json(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(exactInteger<std::uint8_t>(json(256)), std::nullopt);
  EXPECT_EQ(exactInteger<int>(json(true)), std::nullopt);
  EXPECT_EQ(exactInteger<int>(json("7")), std::nullopt);
}

}  // namespace
}  // namespace sorvex
