/*
 * Checks the text MCPWire puts on the wire for JSON-RPC answers, along with the wording and path
 * rules agents meet. An answer can be encoded as one line or drawn out in pieces, and both ways
 * must give the same bytes. When an answer holds a number JSON cannot express, such as NaN, an
 * internal error takes its place, so the client still gets a reply. The remaining tests cover
 * compact JSON text, error descriptions, path resolution and the read-only refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "SorvexCore/Agent/AgentArgumentPaths.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {
namespace {

using nlohmann::json;

TEST(MCPServerTest, ErrorEnvelopeKeepsTheIdAsSent) {
  for (const json& id : {json(nullptr), json(7), json(1.5), json("text")}) {
    json envelope = MCPWire::error(id, -32601, "Method not found");
    EXPECT_EQ(envelope, (json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
    // Compared apart from the envelope because nlohmann::json treats 7 and 7.0 as equal; an id
    // turned from integer to float would pass the check above.
    EXPECT_EQ(envelope["id"].type(), id.type());
  }
}

TEST(MCPServerTest, EncodeWritesOneLineWithSlashesUnescaped) {
  json answer = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"path", "/tmp/a/b"}, {"text", "two\nlines"}}}};
  auto line = MCPWire::encode(answer);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("\n"));
  // A line feed ends a message, so the one inside "two\nlines" must be written as an escape. Left
  // raw, it would split the answer in two.
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  EXPECT_NE(line->find("\"/tmp/a/b\""), std::string::npos);
  EXPECT_EQ(json::parse(*line), answer);
}

TEST(MCPServerTest, UnwritableAnswerBecomesInternalErrorKeepingItsId) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json answer;
    std::string expected;
  };
  // Each answer holds a NaN in a different place. The fallback keeps the id where it can be
  // written and uses null otherwise, with its keys in sorted order.
  const Case cases[] = {
      {{{"jsonrpc", "2.0"}, {"id", 4}, {"result", {{"x", nan}}}},
       R"({"error":{"code":-32603,"message":"Internal error: result could not be encoded"},"id":4,"jsonrpc":"2.0"})"},
      // The fallback is written with the writer's defaults: the slash in the id is escaped.
      {{{"jsonrpc", "2.0"}, {"id", "a/b"}, {"result", nan}},
       R"({"error":{"code":-32603,"message":"Internal error: result could not be encoded"},"id":"a\/b","jsonrpc":"2.0"})"},
      // An id that cannot be written itself is not kept.
      {{{"jsonrpc", "2.0"}, {"id", nan}, {"result", 1}},
       R"({"error":{"code":-32603,"message":"Internal error: result could not be encoded"},"id":null,"jsonrpc":"2.0"})"},
      // A batch has no one id.
      {json::array({{{"id", 1}, {"result", nan}}}),
       R"({"error":{"code":-32603,"message":"Internal error: result could not be encoded"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto line = MCPWire::encode(c.answer);
    // Failing to write the answer is not a failure of encode: it still returns a line, ended by a
    // line feed like any other.
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.expected + "\n");
  }
}

// An answer made in pieces is the line encoded whole, its id spelled as the client did, after its
// prefix and with or without its line feed; an answer the writer refuses gives its fallback.
TEST(MCPServerTest, AnAnswerInPiecesIsTheLineEncodedWhole) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string big(200'000, 'w');
  struct Case {
    json answer;
    std::string idText;
  };
  // The second text is the id as the client spelled it: "1.0e0" equals the id 1 but differs in
  // bytes. The fourth case has a spelling but no id in the answer, and the last two make the
  // writer refuse, with and without a spelling.
  const Case cases[] = {
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", json::array({{{"text", big}}})}, {"path", "/a/b"}}}}, ""},
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", json::array({{{"text", big}}})}}}}, "1.0e0"},
      {{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", json::object()}}, R"("x")"},
      {{{"jsonrpc", "2.0"}, {"result", json::object()}}, "7"},
      {{{"jsonrpc", "2.0"}, {"id", 4}, {"result", {{"x", nan}}}}, ""},
      {{{"jsonrpc", "2.0"}, {"id", 4}, {"result", {{"x", nan}}}}, "4.0"},
  };
  for (const auto& c : cases) {
    for (const std::string prefix : {"", ","}) {
      for (bool lineFeed : {true, false}) {
        // appendEncoded adds to what the string already holds, so starting from the prefix gives
        // the whole expected text. Its result ends in a line feed, which is taken off again for
        // the variant without one.
        std::string expected = prefix;
        ASSERT_TRUE(MCPWire::appendEncoded(expected, c.answer, c.idText));
        if (!lineFeed) expected.pop_back();
        // Made anew for each combination, because the returned function keeps its position between
        // calls.
        auto pieces = MCPWire::encodeInPieces(c.answer, c.idText, prefix, lineFeed);
        std::string made;
        std::size_t largest = 0;
        bool more = true;
        while (more) {
          const std::size_t before = made.size();
          // Each call appends the next piece and returns whether more follow. The last call may
          // append and still return false, so its output has to be counted before the loop ends.
          more = pieces(made);
          largest = std::max(largest, made.size() - before);
        }
        // The dump is cut to 80 characters to keep the 200,000-character text out of a failure
        // message.
        EXPECT_EQ(made, expected) << c.answer.dump().substr(0, 80);
        // Bounds what a single call may add, even when one string in the answer is far longer than
        // the rest.
        EXPECT_LE(largest, 2 * MCPWire::pieceBytes);
      }
    }
  }
}

TEST(MCPServerTest, JSONTextIsSortedCompactAndUnescaped) {
  EXPECT_EQ(MCPWire::jsonText(json{{"b", 1}, {"a", "/x/y"}}), R"({"a":"/x/y","b":1})");
  EXPECT_EQ(MCPWire::jsonText(json::array({1, "two"})), R"([1,"two"])");
  // Only objects and arrays are written as themselves. A bare number or string gives "{}", and so
  // does an object holding a number JSON cannot express.
  EXPECT_EQ(MCPWire::jsonText(json(5)), "{}");
  EXPECT_EQ(MCPWire::jsonText(json("text")), "{}");
  EXPECT_EQ(MCPWire::jsonText(json{{"x", std::numeric_limits<double>::infinity()}}), "{}");
}

// The message passes through unchanged for both exception types, with no prefix or type name
// added.
TEST(MCPServerTest, DescribeWordsHostErrorsAsTheyAre) {
  EXPECT_EQ(MCPServer::describe(ScriptHostError("The user cancelled.")), "The user cancelled.");
  EXPECT_EQ(MCPServer::describe(std::runtime_error("disk full")), "disk full");
}

TEST(MCPServerTest, ResolveMakesAgentPathsAbsolute) {
  const std::string home = homeDirectory().string();
  struct Case {
    std::string path;
    std::string base;
    std::string expected;
  };
  // Surrounding whitespace is trimmed, while the space within "a b" stays. A relative path is
  // joined to the base and then simplified: "docs/../notes/" under /Users/me loses docs, the ".."
  // and the trailing slash, giving /Users/me/notes. An empty or blank path means the base itself,
  // "/.." stops at the root, and "~" ignores the base. The last case allows for a home of "/",
  // where plain joining would expect "//a".
  const Case cases[] = {
      {"docs/../notes/", "/Users/me", "/Users/me/notes"},
      {"  /x/y/  ", "/Users/me", "/x/y"},
      {"\n\t/x/./y//z\r\n", "/b", "/x/y/z"},
      {"", "/Users/me/", "/Users/me"},
      {"   ", "/Users/./me", "/Users/me"},
      {"/", "/Users/me", "/"},
      {"/..", "/Users/me", "/"},
      {"a b", "/base", "/base/a b"},
      {"~", "/base", home},
      {"~/a", "/base", home == "/" ? "/a" : home + "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentArgumentPaths::lexicalPath(c.path, c.base), c.expected) << "\"" << c.path << "\"";
}

// The subject is inserted word for word, so a caller can pass a bare tool name or a phrase such as
// "the command files.copy".
TEST(MCPServerTest, ReadOnlyRefusalNamesTheSubject) {
  EXPECT_EQ(MCPServer::readOnlyRefusal("copy_files"),
            "Sorvex is in read-only agent mode: copy_files is not allowed. The user can change this in Settings \u203a AI "
            "Agents.");
  EXPECT_EQ(MCPServer::readOnlyRefusal("the command files.copy"),
            "Sorvex is in read-only agent mode: the command files.copy is not allowed. The user can change this in "
            "Settings \u203a AI Agents.");
}

}  // namespace
}  // namespace sorvex
