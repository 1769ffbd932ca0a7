#include "SorvexCore/Foundation/JSONGraphBytes.h"

#include <gtest/gtest.h>

#include <string>

#include "SorvexCore/Foundation/JSONValue.h"

namespace sorvex {
namespace {

std::string repeated(std::string_view piece, std::size_t times, std::string_view separator = ",") {
  std::string out;
  out.reserve(times * (piece.size() + separator.size()));
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

std::string ping(std::string_view params) {
  return R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + std::string(params) + "}";
}

// What a line's measure says against what the read line holds, counted from the graph itself:
// never less, and not far more, for every shape a hostile client may send; the 16-fold guess of
// the line's length was below the truth for the first three.
TEST(JSONGraphBytesTest, TheMeasureOfALineBoundsWhatReadingItHolds) {
  const std::string longName = repeated("\x1b", 200, "");
  std::string longPaths;
  for (int i = 0; i < 500; ++i) {
    longPaths += (i == 0 ? "" : ",");
    longPaths += R"({"path":"/)" + repeated("\\u001b", 200, "") + "/" + std::to_string(i) + R"(","size":1})";
  }
  const struct {
    const char* shape;
    std::string line;
  } cases[] = {
      {"empty objects", ping("[" + repeated("{}", 200'000) + "]")},
      {"empty arrays", ping("[" + repeated("[]", 200'000) + "]")},
      {"one-digit numbers", ping("[" + repeated("0", 300'000) + "]")},
      {"deep nesting", ping(std::string(500, '[') + std::string(500, ']'))},
      {"one long text", ping("\"" + std::string(1u << 20, 't') + "\"")},
      {"many members", ping("{" + [] {
         std::string members;
         for (int i = 0; i < 20'000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":null";
         return members;
       }() + "}")},
      {"keys outside ASCII", ping("{" + [] {
         std::string members;
         for (int i = 0; i < 5'000; ++i) members += (i ? ",\"\xC3\xA9" : "\"\xC3\xA9") + std::to_string(i) + "\":1";
         return members;
       }() + "}")},
      {"long paths", ping("{\"matches\":[" + longPaths + "]}")},
      {"a batch of long ids", "[" + repeated(R"({"jsonrpc":"2.0","id":")" + std::string(300, 'i') +
                                                  R"(","method":"ping"})", 2'000) + "]"},
      {"an object as id", R"({"jsonrpc":"2.0","method":"ping","id":{"a":[)" + repeated("1", 10'000) + "]}}"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.shape);
    auto read = parseJSONMessageLine(each.line, 1'000'000);
    ASSERT_TRUE(read) << read.error().message;
    std::size_t held = JSONGraphBytes::held(read->value);
    for (const auto& id : read->ids) held += JSONGraphBytes::chunk(id.size() + 1);
    const JSONGraphBytes::Line measured = JSONGraphBytes::measureLine(each.line);
    EXPECT_GE(measured.bytes, held);
    EXPECT_LE(measured.bytes, 3 * held + (64u << 10)) << "near the truth";
    EXPECT_EQ(measured.messages, read->ids.size());
  }
}

// A released graph is gone whatever its shape, read off a line or built deeper than any line may
// nest; what held it is left whole for its other nodes until the last.
TEST(JSONGraphBytesTest, ReleaseFreesEveryShapeToNull) {
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* innermost = &deep;
  for (int i = 0; i < 100'000; ++i) {
    const bool object = i % 2 == 1;
    nlohmann::json next = object ? nlohmann::json::object() : nlohmann::json::array();
    innermost = innermost->is_array() ? &innermost->emplace_back(std::move(next)) : &((*innermost)["k"] = std::move(next));
  }
  *innermost = "end";
  struct {
    const char* shape;
    nlohmann::json graph;
  } cases[] = {
      {"empty objects read off a line", std::move(parseJSONMessageLine(ping("[" + repeated("{}", 50'000) + "]"), 1)->value)},
      {"numbers and texts", nlohmann::json::parse("[" + repeated("[1,\"two\",{\"k\":[3,null]}]", 20'000) + "]")},
      {"members holding arrays", nlohmann::json::parse("{\"a\":[" + repeated("[[]]", 10'000) + "],\"b\":{\"c\":{}}}")},
      {"deeper than a line nests", std::move(deep)},
      {"a lone text", "text"},
  };
  for (auto& each : cases) {
    SCOPED_TRACE(each.shape);
    JSONGraphBytes::release(each.graph);
    EXPECT_TRUE(each.graph.is_null());
  }
}

// Carriage returns and line feeds are left out as the server's reader leaves them out, and a line
// that stops being JSON is measured as far as a reader builds it.
TEST(JSONGraphBytesTest, MeasuresWhatTheReaderReads) {
  const std::string line = ping("[" + repeated("{}", 50'000) + "]");
  std::string split = line;
  split.insert(line.size() / 2, "\r\n");
  EXPECT_EQ(JSONGraphBytes::measureLine(split).bytes, JSONGraphBytes::measureLine(line).bytes);
  const std::string broken = line.substr(0, line.size() / 2) + "x";
  EXPECT_GT(JSONGraphBytes::measureLine(broken).bytes, JSONGraphBytes::measureLine(line).bytes / 4);
  EXPECT_LT(JSONGraphBytes::measureLine("not json").bytes, 1024u);
}

}  // namespace
}  // namespace sorvex
