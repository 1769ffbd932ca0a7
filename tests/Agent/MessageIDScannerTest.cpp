/*
 * Tests a scanner that reads a JSON line in pieces and picks out the id and kind of each message
 * in it. Its verdict on whether a line is JSON is compared with that of the server's own parser,
 * first on chosen edge cases and then on randomly damaged messages. Further tests cover what it
 * reports: ids, methods, batch shape and comparable id keys. The same line is often fed in several
 * piece sizes, because the result must not depend on where the input is cut, and scanners are
 * reused to show that a reset leaves no state behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "SorvexCore/Agent/MessageIDScanner.h"
#include "SorvexCore/Foundation/JSONValue.h"

namespace sorvex {
namespace {

// Feeds a line in pieces of `pieceBytes`; true when the scanner takes it for JSON.
bool scan(MessageIDScanner& scanner, std::string_view line, std::size_t pieceBytes) {
  // Has to come first: the previous line may have ended in the middle of a text or an id.
  scanner.reset();
  for (std::size_t at = 0; at < line.size(); at += pieceBytes) scanner.feed(line.substr(at, pieceBytes));
  return scanner.finish();
}

// What the server's reader makes of a line: it takes carriage returns and line feeds out first.
bool serverReads(std::string line) {
  std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
  return parseJSONObjectGraph(line, JSONTopLevel::objectOrArray).has_value();
}

// Wraps the inner text in the given number of arrays, so a depth of 2 around "1" gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The scanner's verdict is the server reader's, on every kind of line, wherever it is cut.
TEST(MessageIDScannerTest, TakesForJSONExactlyWhatTheServerReads) {
  const std::string maxDouble = "1.7976931348623157e308";
  // The halfway point between the largest double and 2^1024: from here on a number is infinite.
  const std::string halfway =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286"
      "416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571"
      "366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  // Replaces the final 2 by a 1. The two numbers differ only in their last digit, yet this one
  // rounds down to the largest double and the other becomes infinite, so a scanner that looked at
  // only the leading digits could not tell them apart.
  const std::string belowHalfway = halfway.substr(0, halfway.size() - 1) + "1";
  // No verdicts are written here, since the loop below asks the server's reader for them. Several
  // numbers test digits and exponent together: a 1 with 320 zeros and e-12 is just 1e308, and 400
  // zeros after the point with 1e400 come to 0.1. The first 20 digits of the halfway point with
  // e289 lie just below it, while the same digits followed by 5e288 lie just above, because its
  // next digit is 3.
  const std::vector<std::string> lines = {
      R"({"id":10,"method":"ping"})",
      R"(xx{"id":10,"method":"ping"})",
      R"({"id":6,"method":"ping"} garbage)",
      R"({"id":6,"method":"ping"}{})",
      R"({"id":6,"method":"ping"}   )",
      "  \t{}\t ",
      "[]",
      "[{}, {}, 1, \"x\", null, true, false, [], {\"a\": [1, {\"b\": null}]}]",
      "", " ", "1", "\"text\"", "null", "{", "}", "[", "]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":}",
      "[1 2]", "[,1]", "{,}", "[01]", "[-]", "[-0]", "[1.]", "[.5]", "[1e]", "[1e+]", "[1E-7]", "[+1]", "[0x10]",
      "[1.5e+300]", "[-0.0e-0]", "[tru]", "[true1]", "[nul]", "[nulll]", "[NaN]", "[Infinity]",
      // Numbers at the edge of a double's range.
      "[1e308]", "[1e309]", "[-1e309]", "[" + maxDouble + "]", "[1.7976931348623158e308]",
      "[1.79769313486231581e308]", "[1.797693134862315807937289714053e308]", "[" + halfway + "]",
      "[" + belowHalfway + "]", "[" + halfway + "0]", "[0." + halfway + "e309]", "[0." + belowHalfway + "e309]",
      "[" + halfway.substr(0, 20) + "e289]", "[" + halfway.substr(0, 20) + "5e288]", "[0.000" + halfway + "e312]",
      "[1e-400]", "[0e999999999999999999999]", "[1e999999999999999999999]", "[1e-999999999999999999999]",
      "[" + std::string(400, '9') + "]", "[0." + std::string(400, '0') + "1e400]",
      "[1" + std::string(320, '0') + "e-12]",
      // Texts: escapes, surrogates, control bytes, UTF-8.
      R"(["\u0041\n\t\"\\\/\b\f\r"])", R"(["\x"])", R"(["\u12"])", R"(["\u12G4"])", R"(["\ud83d\ude00"])",
      R"(["\ud83d"])", R"(["\ud83d x"])", R"(["\ud83d\u0041"])", R"(["\ude00"])", R"(["\uDBFF\uDFFF"])",
      "[\"a\tb\"]", "[\"a\x01" "b\"]", "[\"a\x7f\"]", "[\"\xc3\xa9\"]", "[\"\xc3\"]", "[\"\xc0\x80\"]",
      "[\"\xc1\xbf\"]",
      "[\"\xe0\x80\x80\"]", "[\"\xe0\xa0\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xed\x9f\xbf\"]", "[\"\xef\xbf\xbf\"]",
      "[\"\xf0\x8f\xbf\xbf\"]", "[\"\xf0\x90\x80\x80\"]", "[\"\xf4\x8f\xbf\xbf\"]", "[\"\xf4\x90\x80\x80\"]",
      "[\"\xf5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xe2\x82\"]", "[\xc3\xa9]", std::string("[\"a\0b\"]", 7),
      std::string("[1]\0", 4),
      // Byte order marks, carriage returns and line feeds (taken out before reading).
      "\xef\xbb\xbf{}", "\xef\xbb{}", " \xef\xbb\xbf{}", "\xef\xbb\xbf", "{}\xef\xbb\xbf", "\r\xef\r\xbb\xbf{}",
      "{\"id\":1\r2,\"method\":\"x\"}", "[\"a\rb\"]", "[tr\rue]", "{\"a\"\r:\r1}\r", "[1\n2]",
      // Nesting up to the server's limit and one level more.
      nested(512), nested(513), "{\"a\":" + nested(511) + "}", "{\"a\":" + nested(512) + "}", nested(600, "1"),
      // Keys and objects.
      R"({"a":1,"a":2})", R"({"":{}})", R"({"i\u0064":1,"method":"x"})", R"({"id":1,"method":"x",})",
  };
  // The edges fall where they should, on both sides.
  const std::vector<std::string> read = {"[" + maxDouble + "]", "[1.7976931348623158e308]", "[" + belowHalfway + "]",
                                        "\xef\xbb\xbf{}", nested(512), "{\"id\":1\r2,\"method\":\"x\"}"};
  // Fixed expectations for the server's reader, because the comparison below would also pass if
  // both sides were wrong in the same way. 1.7976931348623158e308 is larger than the largest
  // double but below the halfway point, so it still rounds to a finite value; one more digit,
  // 1.79769313486231581e308, passes that point and is refused below.
  for (const auto& line : read) EXPECT_TRUE(serverReads(line)) << line;
  const std::vector<std::string> refused = {"[1e309]", "[1.79769313486231581e308]", "[" + halfway + "]", nested(513),
                                            "[\"\xed\xa0\x80\"]", R"(["\ud83d"])"};
  // Besides the overflowing numbers, this holds one nesting level too many and two forms of a lone
  // surrogate: as UTF-8 bytes and as an escape without its second half.
  for (const auto& line : refused) EXPECT_FALSE(serverReads(line)) << line;
  MessageIDScanner scanner;
  for (const auto& line : lines) {
    const bool expected = serverReads(line);
    // The first size passes the line whole. Single bytes cut inside every escape, number and
    // multi-byte character, and 2 and 7 shift the cuts to other places.
    for (std::size_t piece : {line.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      EXPECT_EQ(scan(scanner, line, piece), expected) << "line: " << line << " in pieces of " << piece;
    }
  }
}

// Lines made by cutting, repeating and changing bytes of valid messages: no verdict differs from
// the server reader's.
TEST(MessageIDScannerTest, AgreesWithTheServerOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":[1.5e3,-0,true,null]}}})",
      R"([{"id":"a\u00e9\"b","method":"ping"},{"id":[1,{"k":"v"}],"result":{}},{"method":"n","params":"\ud83d\ude00"}])",
      "{\"id\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"method\":\"initialize\",\"params\":{\"x\":1e-5}}",
  };
  // Chosen to do damage: structural characters, parts of numbers and literals, a carriage return,
  // and lead and continuation bytes of UTF-8 that often leave a broken character behind.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.eE+-tfnul\r\xc3\xa9\xed\xa0\x80\xf4\x90";
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  MessageIDScanner scanner;
  for (int round = 0; round < 4000; ++round) {
    std::string line = seeds[random() % seeds.size()];
    // Makes one to three edits. The check for an empty line is needed because an erase can remove
    // the last byte, and the next position is taken modulo the line's length.
    for (int edits = 1 + random() % 3; edits > 0 && !line.empty(); --edits) {
      std::size_t at = random() % line.size();
      switch (random() % 4) {
        case 0: line.erase(at, 1 + random() % 3); break;
        case 1: line.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2: line[at] = alphabet[random() % alphabet.size()]; break;
        // Repeats up to seven bytes in place: one byte at position 1 of "abc" gives "abbc". A
        // length of zero leaves the line as it is.
        default: line.insert(at, line.substr(at, random() % 8)); break;
      }
    }
    ASSERT_EQ(scan(scanner, line, 1 + random() % 9), serverReads(line)) << "line: " << line;
  }
}

// What the scanner found, per message: "request <id>", "answer <id>" or "other".
std::vector<std::string> kinds(MessageIDScanner& scanner, std::string_view line, std::size_t pieceBytes) {
  // The verdict is ignored on purpose; only the messages found are of interest here.
  scan(scanner, line, pieceBytes);
  std::vector<std::string> found;
  for (const auto& message : scanner.messages()) {
    if (message.isRequest()) {
      found.push_back("request " + message.id);
    } else if (message.isAnswer()) {
      found.push_back("answer " + message.id);
    } else {
      found.push_back("other");
    }
    // The offset counts bytes of the line as it was fed, and the id must be found there unchanged.
    // Lines with a carriage return are left out, because the id is kept without it: "1\r2" becomes
    // 12, which is not in the line as such.
    if (message.hasID() && line.find('\r') == std::string_view::npos) {
      EXPECT_EQ(line.substr(message.idOffset, message.id.size()), message.id) << line;
    }
  }
  return found;
}

TEST(MessageIDScannerTest, FindsIDsAndMethodsAsJSONReadsThem) {
  struct Case {
    std::string line;
    std::vector<std::string> expected;
  };
  // An id is kept as written, inner spaces included, and a number beyond 64 bits keeps its digits.
  // Only members of the message itself count, so the id and method inside a result or params are
  // ignored. A null id counts as none, and a method that is not text counts as missing, which
  // turns {"id":3,"method":7} into an answer. In a batch, the 5 and the nested array give no
  // message at all.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"request 1"}},
      {R"({ "method" : "ping" , "id" : "a,}\"b" })", {R"(request "a,}\"b")"}},
      {R"({"id":true,"method":"x"})", {"request true"}},
      {R"({"id": {"b": 1, "a": [2, 3]}, "method":"x"})", {R"(request {"b": 1, "a": [2, 3]})"}},
      {R"({"id":[1,"x"],"result":{}})", {R"(answer [1,"x"])"}},
      {R"({"id":18446744073709551617,"result":{"id":5,"method":"no"}})", {"answer 18446744073709551617"}},
      {R"({"method":"notifications/x","params":{"id":3}})", {"other"}},
      {R"({"id":null,"method":"x"})", {"other"}},
      {R"({"id":3,"method":7})", {"answer 3"}},
      {R"({"text":"\"id\":9, \\","id":4,"error":{}})", {"answer 4"}},
      {R"([{"id":1,"method":"a"},5,[{"id":9}],{"id":"two","result":1},{"method":"n"}])",
       {"request 1", R"(answer "two")", "other"}},
      // Keys are read with their escapes undone.
      {R"({"i\u0064":"k","method":"ping"})", {R"(request "k")"}},
      {R"({"\u0069\u0064":2,"m\u0065thod":"ping"})", {"request 2"}},
      {R"({"id\u0000":2,"method":"ping"})", {"other"}},
      {R"({"ID":2,"method":"ping"})", {"other"}},
      // The last of repeated members counts.
      {R"({"id":1,"method":"x","id":2})", {"request 2"}},
      {R"({"id":1,"method":"x","id":null})", {"other"}},
      {R"({"id":null,"method":"x","id":3})", {"request 3"}},
      {R"({"id":1,"method":"x","method":5})", {"answer 1"}},
      {R"({"method":5,"id":1,"method":"x"})", {"request 1"}},
      // Carriage returns are not part of what is read.
      {"{\"id\":1\r2,\"method\":\"x\"}", {"request 12"}},
      {"", {}},
  };
  MessageIDScanner scanner;  // one scanner, reset between lines
  for (const auto& c : cases) {
    for (std::size_t piece : {c.line.size() + 1, std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(kinds(scanner, c.line, piece), c.expected) << c.line << " in pieces of " << piece;
    }
  }
}

TEST(MessageIDScannerTest, KnowsAnInitializeAndTheShapeOfTheLine) {
  MessageIDScanner scanner;
  // An initialize is recognised with or without an id, and with its name written in escapes.
  for (const std::string line : {R"({"method":"initialize","id":1})", R"({"method":"initialize"})",
                                  R"({"method":"initi\u0061lize","id":1})"}) {
    ASSERT_TRUE(scan(scanner, line, 2)) << line;
    ASSERT_EQ(scanner.messages().size(), 1u);
    EXPECT_TRUE(scanner.messages()[0].isInitialize) << line;
    EXPECT_TRUE(scanner.isObjectLine());
  }
  // Three near misses: a longer name with the same beginning, a repeated method whose last value
  // wins, and a method that belongs to the params.
  for (const std::string line : {R"({"method":"initialized","id":1})", R"({"method":"initialize","method":"x"})",
                                 R"({"params":{"method":"initialize"}})"}) {
    ASSERT_TRUE(scan(scanner, line, 2)) << line;
    EXPECT_FALSE(scanner.messages()[0].isInitialize) << line;
  }
  ASSERT_TRUE(scan(scanner, R"([{"method":"initialize","id":1},{},[],3])", 4));
  EXPECT_FALSE(scanner.isObjectLine());
  // All four elements count as members, but only the two objects are messages; the empty array and
  // the 3 are not.
  EXPECT_EQ(scanner.batchMembers(), 4u);
  EXPECT_EQ(scanner.messages().size(), 2u);
}

// An id's key is the same for every spelling of it and its text is whole, whatever its length.
TEST(MessageIDScannerTest, KeysMatchSpellingsOfOneIDOfAnyLength) {
  // Returns an empty key when no message was found, so the caller can compare without indexing an
  // empty list. Pieces of five bytes make most ids arrive in parts.
  auto keyOf = [](std::string_view id) {
    MessageIDScanner scanner;
    EXPECT_TRUE(scan(scanner, R"({"method":"x","id":)" + std::string(id) + "}", 5)) << id;
    return scanner.messages().empty() ? std::string() : scanner.messages()[0].key;
  };
  EXPECT_EQ(keyOf(R"("a")"), keyOf(R"("\u0061")"));
  EXPECT_EQ(keyOf(R"("a\"b\\")"), keyOf(R"("a\u0022b\u005C")"));
  EXPECT_EQ(keyOf(R"({ "a" : [1, "x"] })"), keyOf(R"({"a":[1,"\u0078"]})"));
  EXPECT_EQ(keyOf("\"\xc3\xa9\""), keyOf(R"("\u00e9")"));
  // Numbers are matched by spelling, not by value, so 1 and 1.0 are different ids.
  EXPECT_NE(keyOf("1"), keyOf("1.0"));
  EXPECT_NE(keyOf(R"("a")"), keyOf(R"(["a"])"));
  // The same three characters in a different order, a\" against a"\, must not run together once
  // the escapes are undone.
  EXPECT_NE(keyOf(R"("a\\\"")"), keyOf(R"("a\"\\")"));
  EXPECT_EQ(keyOf("7").size(), 1u);

  const std::string text(100'000, 'x');
  const std::string longID = "\"" + text + "\"";
  const std::string escaped = "\"\\u0078" + text.substr(1) + "\"";
  // Has the same length as the long id and differs only in its last character, so a key made from
  // the beginning and the length alone would be caught.
  const std::string other = "\"" + text.substr(1) + "y\"";
  EXPECT_EQ(keyOf(longID), keyOf(escaped));
  EXPECT_NE(keyOf(longID), keyOf(other));
  EXPECT_EQ(keyOf(longID).front(), '#');
  // A long id gets a key marked with '#' whose size is bounded, so comparing keys does not cost
  // more as ids grow.
  EXPECT_LE(keyOf(longID).size(), MessageIDScanner::maxPlainKeyBytes + 1);

  MessageIDScanner scanner;
  const std::string line = R"({"jsonrpc":"2.0","method":"ping","id":)" + escaped + "}";
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, line.size()}) {
    ASSERT_TRUE(scan(scanner, line, piece));
    ASSERT_EQ(scanner.messages().size(), 1u);
    EXPECT_TRUE(scanner.messages()[0].isRequest());
    // The comparison is wrapped in EXPECT_TRUE so that a failure does not print two texts of
    // 100,000 characters or more.
    EXPECT_TRUE(scanner.messages()[0].id == escaped) << "in pieces of " << piece;
  }
}

// A line cut inside a message (the client went away, or it was not JSON) leaves nothing of its
// id to the messages of the next line.
TEST(MessageIDScannerTest, ALineCutInsideAnIDLeavesNothingToTheNext) {
  MessageIDScanner scanner;  // one scanner, reset between lines
  // The cuts fall after a finished id, inside a number, inside a text and inside an array. The
  // last line has a complete message followed by junk, so there a whole id has already been
  // stored.
  for (const std::string cut : {R"({"id":17,)", R"({"id":17)", R"([{"id":"ab)", R"({"id":[1,)", R"({"id":1}x)"}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
      (void)scan(scanner, cut, piece);
      // Both messages lack an id, so anything reported as one can only come from the line before.
      ASSERT_TRUE(scan(scanner, R"([{},{"method":"x"}])", piece)) << cut;
      ASSERT_EQ(scanner.messages().size(), 2u);
      for (const auto& message : scanner.messages()) {
        EXPECT_EQ(message.id, "") << cut << " in pieces of " << piece;
        EXPECT_FALSE(message.hasID());
        EXPECT_EQ(message.key, "");
      }
    }
  }
}

// A listener hears of every message as it ends and of an id's bytes as they come; the scanner
// keeps nothing of them.
TEST(MessageIDScannerTest, TellsAListenerWithoutKeepingAnything) {
  struct Counting : MessageIDScanner::Listener {
    void idStarted(std::size_t) override { ++ids; }
    void idBytes(std::string_view bytes) override { idBytesSeen += bytes.size(); }
    void messageEnded(const MessageIDScanner::MessageEnd& message) override {
      ++messages;
      if (message.hasID && message.hasMethod) ++requests;
    }
    std::size_t ids = 0, idBytesSeen = 0, messages = 0, requests = 0;
  } listener;
  MessageIDScanner scanner(listener);
  std::string pairs = "[";
  // Builds 100,000 empty messages; with the one appended below, that makes the 100,001 expected
  // from both the listener and the member count.
  for (int i = 0; i < 100'000; ++i) pairs += "{},";
  pairs += R"({"id":"12345","method":"x"}])";
  ASSERT_TRUE(scan(scanner, pairs, 65'536));
  EXPECT_EQ(listener.messages, 100'001u);
  EXPECT_EQ(listener.requests, 1u);
  // The five digits and the two quotes: the listener is given the id as written.
  EXPECT_EQ(listener.idBytesSeen, 7u);
  // With a listener attached the scanner's own list stays empty, so memory does not grow with the
  // number of messages in a batch.
  EXPECT_TRUE(scanner.messages().empty());
  EXPECT_EQ(scanner.batchMembers(), 100'001u);
}

}  // namespace
}  // namespace sorvex
