#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SorvexCore/Agent/MessageIDScanner.h"

namespace sorvex {
namespace {

// What the scanner made of a line: "request <id>", "answer <id>" or "other" per message.
std::vector<std::string> kinds(MessageIDScanner& scanner, std::string_view line, std::size_t pieceBytes) {
  scanner.reset();
  for (std::size_t at = 0; at < line.size(); at += pieceBytes) scanner.feed(line.substr(at, pieceBytes));
  std::vector<std::string> found;
  for (const auto& message : scanner.messages()) {
    if (message.isRequest()) {
      found.push_back("request " + message.id);
    } else if (message.isAnswer()) {
      found.push_back("answer " + message.id);
    } else {
      found.push_back("other");
    }
    if (message.hasID()) {
      EXPECT_EQ(line.substr(message.idOffset, message.id.size()), message.id) << line;
    }
  }
  return found;
}

TEST(MessageIDScannerTest, FindsIDsOfEveryKindWhereverTheLineIsCut) {
  struct Case {
    std::string line;
    std::vector<std::string> expected;
  };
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
      {"", {}},
  };
  MessageIDScanner scanner;  // one scanner, reset between lines
  for (const auto& c : cases) {
    for (std::size_t piece : {c.line.size() + 1, std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(kinds(scanner, c.line, piece), c.expected) << c.line << " in pieces of " << piece;
    }
  }
}

TEST(MessageIDScannerTest, ShortMethodsAreKeptAndLongIDsDropped) {
  MessageIDScanner scanner;
  scanner.feed(R"({"method":"initialize","id":1})");
  ASSERT_EQ(scanner.messages().size(), 1u);
  EXPECT_EQ(scanner.messages()[0].method, R"("initialize")");
  EXPECT_TRUE(scanner.isObjectLine());

  scanner.reset();
  const std::string longID = "\"" + std::string(MessageIDScanner::maxIDBytes, 'x') + "\"";
  scanner.feed(R"({"method":"ping","id":)" + longID + "}");
  ASSERT_EQ(scanner.messages().size(), 1u);
  EXPECT_FALSE(scanner.messages()[0].hasID());
  EXPECT_TRUE(scanner.messages()[0].hasMethod);
}

}  // namespace
}  // namespace sorvex
