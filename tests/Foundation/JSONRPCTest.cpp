/*
 * Checks the JSON-RPC layer in both directions: parse turns one line into a request, a
 * notification, a response or nothing, and the builders make JSON objects that encode writes as
 * one line ending in a line feed. The parse tests first pin which of the four a line becomes, then
 * which fields survive. The writing tests compare exact bytes, and the last test joins both halves
 * by sending encoded lines through a Python process and parsing what comes back. sameID is tested
 * apart, since it compares two ids without any line.
 */
#include "SorvexCore/Foundation/JSONRPC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "SorvexCore/Foundation/JSONValue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using json = nlohmann::json;
using namespace JSONRPC;

// Adds a value for "no message" to the message types, so that one table can hold accepted and
// refused lines alike.
enum class Kind { none, request, notification, response };

// Goes by the position of the alternative inside Message: 0 is the request, 1 the notification,
// the rest the response. Reordering the variant would change what this returns without a compile
// error.
Kind kindOf(const std::optional<Message>& message) {
  if (!message) return Kind::none;
  switch (message->index()) {
    case 0: return Kind::request;
    case 1: return Kind::notification;
    default: return Kind::response;
  }
}

// The line is a std::string and not a C string because some cases carry a NUL byte, which only an
// explicit length keeps in the text.
struct ParseCase {
  std::string line;
  Kind kind;
};

// The rule the rows spell out: a text method with an id other than null is a request, and with a
// null or absent id a notification. Without a text method, an object that has an id is a response,
// even a null id, and one without an id is nothing. So {"method":5,"id":1} is a response while
// {"method":5} is no message. The version member is not checked, and an array on top is not a
// single message.
TEST(JSONRPCTest, ParseTable) {
  const ParseCase cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Kind::request},
      {R"({"id":"a","method":"ping","params":[1,2]})", Kind::request},
      {R"({"method":"log","params":{"level":"info"}})", Kind::notification},
      {R"({"id":null,"method":"log"})", Kind::notification},
      {R"({"id":3,"result":null})", Kind::response},
      {R"({"id":3,"error":"text"})", Kind::response},
      {R"({"id":null,"error":{"code":-32700,"message":"x"}})", Kind::response},
      {R"({"method":5,"id":1})", Kind::response},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", Kind::request},
      {R"({"id":1,"method":"m","extra":[1]})", Kind::request},
      {R"({})", Kind::none},
      // A request's id may be any value but null; a response's any value.
      {R"({"id":[1],"method":"m"})", Kind::request},
      {R"({"id":{"a":1},"method":"m"})", Kind::request},
      {R"({"id":true,"method":"m"})", Kind::request},
      {R"({"id":1.5,"method":"m"})", Kind::request},
      {R"({"id":[3],"result":1})", Kind::response},
      {R"({"method":5})", Kind::none},
      {R"({"result":1})", Kind::none},
      {R"([{"id":1,"result":2}])", Kind::none},
      {R"(42)", Kind::none},
      {R"("text")", Kind::none},
      {R"(null)", Kind::none},
      {R"({"id":1,"method":"m"} trailing)", Kind::none},
      {"{\"id\":1,\"method\":\"\xFF\"}", Kind::none},
      {"", Kind::none},
      {"not json", Kind::none},
      // A raw NUL byte is never JSON: neither the end of the line nor anything inside it.
      {std::string("{\"id\":1,\"result\":2}\0{\"x\":", 25), Kind::none},
      {std::string("{\"method\":\"ping\",\"id\":7}\0garbage", 31), Kind::none},
      {std::string("{\"id\":1,\"result\":2}\0", 20), Kind::none},
      {std::string("{\"id\":1,\"result\":\"a\0b\"}", 23), Kind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(parse(c.line)), c.kind) << c.line;
}

// Looks at the members that parse drops instead of refusing the line: params that are no object, a
// null result and an error that is no object.
TEST(JSONRPCTest, ParsedFields) {
  auto request = parse(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  ASSERT_TRUE(request && std::holds_alternative<Request>(*request));
  EXPECT_EQ(std::get<Request>(*request).id, json(7));
  EXPECT_EQ(std::get<Request>(*request).method, "ping");
  EXPECT_TRUE(std::get<Request>(*request).params.empty());

  // Positional params leave the request valid but its params empty, so [1,2] can't be told from
  // absent params here.
  auto positional = parse(R"({"id":1,"method":"m","params":[1,2]})");
  EXPECT_TRUE(std::get<Request>(*positional).params.empty());

  auto notification = parse(R"({"method":"log","params":{"level":"info"}})");
  ASSERT_TRUE(notification && std::holds_alternative<Notification>(*notification));
  EXPECT_EQ(std::get<Notification>(*notification).params.at("level"), json("info"));

  // A null result reads as no result at all, so a response may arrive with neither result nor
  // error.
  auto empty = parse(R"({"id":3,"result":null})");
  const auto& bare = std::get<Response>(*empty);
  EXPECT_EQ(bare.id, json(3));
  EXPECT_FALSE(bare.result);
  EXPECT_FALSE(bare.error);

  auto failed = parse(R"({"id":3,"error":{"code":-32601,"message":"x"},"params":{"a":1}})");
  const auto& error = std::get<Response>(*failed);
  ASSERT_TRUE(error.error);
  EXPECT_EQ(error.error->at("code"), json(-32601));
  EXPECT_FALSE(error.result);

  // The text error is dropped alone; the result beside it is still delivered.
  auto textError = parse(R"({"id":3,"error":"text","result":[1]})");
  EXPECT_FALSE(std::get<Response>(*textError).error);
  EXPECT_EQ(std::get<Response>(*textError).result, json::parse("[1]"));

  auto notMethod = parse(R"({"method":5,"id":1})");
  EXPECT_EQ(std::get<Response>(*notMethod).id, json(1));

  auto nullID = parse(R"({"id":null,"result":{"ok":true}})");
  EXPECT_TRUE(std::get<Response>(*nullID).id.is_null());
  EXPECT_EQ(std::get<Response>(*nullID).result, json::parse(R"({"ok":true})"));
}

// The expected bytes fix the members in key order, the slash written as \/ and one closing line
// feed. A null id and a null result are written out as null, not left out.
TEST(JSONRPCTest, Builders) {
  EXPECT_EQ(encode(request(1, "tools/list", {})).value(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools\\/list\",\"params\":{}}\n");
  EXPECT_EQ(encode(notification("log", {{"level", "info"}})).value(),
            "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"level\":\"info\"}}\n");
  EXPECT_EQ(encode(response("a", json::array({1, 2.5}))).value(), "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":[1,2.5]}\n");
  EXPECT_EQ(encode(response(nullptr, nullptr)).value(), "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":null}\n");
  EXPECT_EQ(encode(errorResponse(7, -32601, "Method not found")).value(),
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n");
}

// A line feed ends a message, so one written raw inside a text would cut the message in two. The
// params hide line breaks in values, in a nested key and in the method name; they must come out
// escaped and still parse back to the same message.
TEST(JSONRPCTest, EveryLineEndsInOneLineFeedAndHoldsNoOther) {
  JSONRPC::Dictionary params{{"text", "first\nsecond\r\nthird\u2028"},
                             {"list", json::array({"a\nb", json::object({{"k\n", "\n"}})})}};
  for (const auto& message : {request(1, "a\nb", params), notification("n", params), response(2, params),
                              errorResponse(3, 1, "line\nbreak")}) {
    auto line = encode(message);
    ASSERT_TRUE(line);
    EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
    EXPECT_EQ(line->back(), '\n');
    EXPECT_EQ(json::parse(*line), message);
  }
}

// encode fails on numbers JSON can't spell, however deep they sit, on binary nodes, and on a top
// level that is no object.
TEST(JSONRPCTest, EncodeRefusesWhatIsNotJSON) {
  EXPECT_FALSE(encode(response(1, std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(encode(request(1, "m", {{"x", json::array({std::numeric_limits<double>::infinity()})}})));
  EXPECT_FALSE(encode(response(1, json::binary({1, 2}))));
  EXPECT_FALSE(encode(json::array({1})));
  EXPECT_FALSE(encode(json("text")));
  // Ill-formed UTF-8 is no reason to refuse: it is written as U+FFFD.
  EXPECT_EQ(encode(response(1, "\xFF")).value(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"\xEF\xBF\xBD\"}\n");
}

// Numbers match by value whatever their storage, texts by canonical equivalence, so the
// one-character and the combining spelling of é are one id. Null matches nothing, not even null,
// and true is not 1.
TEST(JSONRPCTest, SameID) {
  EXPECT_TRUE(sameID(7, 7.0));
  EXPECT_TRUE(sameID(7.0, 7));
  EXPECT_TRUE(sameID(json(7), json(std::uint64_t{7})));
  EXPECT_TRUE(sameID(json::parse("2"), json::parse("2.0")));
  EXPECT_FALSE(sameID(7, "7"));
  EXPECT_TRUE(sameID("a", "a"));
  EXPECT_TRUE(sameID("\xC3\xA9", "e\xCC\x81"));
  EXPECT_FALSE(sameID("a", "b"));
  EXPECT_FALSE(sameID(7, 7.5));
  // Converting -1 to unsigned would give exactly 18446744073709551615, so the signs have to be
  // compared before the values.
  EXPECT_FALSE(sameID(-1, json(std::uint64_t{18446744073709551615ULL})));
  // Exact beyond the precision of a double.
  EXPECT_FALSE(sameID(json(std::int64_t{9007199254740993}), json(9007199254740992.0)));
  // 2^53 has an exact double and matches; 2^53 + 1 above would round to the same double, so
  // comparing both as doubles would wrongly match it.
  EXPECT_TRUE(sameID(json(std::int64_t{9007199254740992}), json(9007199254740992.0)));
  EXPECT_FALSE(sameID(json(std::numeric_limits<double>::quiet_NaN()), json(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(sameID(nullptr, nullptr));
  EXPECT_FALSE(sameID(true, 1));
}

// A real Python reads every line we write and writes it back in its own spelling; both must
// read back as the messages we sent.
TEST(JSONRPCTest, LinesRoundTripThroughPython) {
  // Picked for what spellings tend to lose: an integer above 2^53, the largest signed 64-bit
  // integer, control characters, U+2028, a character outside the basic plane, negative zero and
  // the smallest subnormal double.
  const std::vector<json> messages = {
      request(1, "initialize", {{"path", "/tmp/a b/c"}, {"big", std::int64_t{9007199254740993}}}),
      request(std::numeric_limits<std::int64_t>::max(), "x", {}),
      notification("log", {{"text", "line one\nline two\ttab \"quoted\" back\\slash"},
                           {"control", std::string("\x01\x1f\x7f", 3)}}),
      response("id/with/slashes", json::object({{"name", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"}})),
      response(2, json::array({0.1, -0.0, 1e300, 5e-324, 7.0, -3, true, false, nullptr, json::object()})),
      errorResponse(3, -32601, "Method not found: a/b"),
  };
  std::string input;
  for (const auto& message : messages) input += encode(message).value();

  const char* script = R"(
import json, sys
for line in sys.stdin.buffer:
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    message = json.loads(line)
    sys.stdout.write(json.dumps(message, separators=(",", ":"), ensure_ascii=False) + "\n")
    sys.stdout.write(json.dumps(message, indent=None, ensure_ascii=True) + "\n")
)";
  auto result = testing::runShell("python3 -c '" + std::string(script) + "'", input);
  ASSERT_EQ(result.exitCode, 0) << result.err;

  std::istringstream lines(result.out);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    const json& sent = messages[count / 2];
    auto read = parse(line);
    ASSERT_TRUE(read) << line;
    auto graph = parseJSONObjectGraph(line).value();
    EXPECT_EQ(graph, sent) << line;
    // Python keeps the kinds apart too: 7.0 comes back a double, -3 an integer.
    EXPECT_EQ(JSONRPC::encode(graph), JSONRPC::encode(sent)) << line;
    ++count;
  }
  // Without this count, missing output would pass unnoticed, as the loop checks only the lines
  // that arrive.
  EXPECT_EQ(count, 2 * messages.size());
}

}  // namespace
}  // namespace sorvex
