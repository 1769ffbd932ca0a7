#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MCPSocketFixture.h"
#include "SorvexCore/Agent/MCPWire.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::DeafClient;

// A folder 18 levels below `home`, each level a name of 200 ESC bytes: its entries' paths are
// 3.7 KB, and each ESC byte is written as six bytes in JSON and seven in the JSON of JSON.
std::filesystem::path longFolder(const std::filesystem::path& home) {
  std::filesystem::path folder = home;
  for (int i = 0; i < 18; ++i) folder /= std::string(200, '\x1b');
  std::filesystem::create_directories(folder);
  return folder;
}

// A value whose list at "/entries" is made of `count` elements by `element`; the calls counted.
struct Shape {
  std::string name;
  json object;
  std::size_t count;
  std::function<json(std::size_t)> element;
};

std::vector<Shape> shapes() {
  json deep = json::array();
  json* inner = &deep;
  for (int i = 0; i < 400; ++i) {
    inner->push_back(json::array({i}));
    inner = &inner->back();
  }
  const std::string escPath = "/" + std::string(3700, '\x1b') + "/f";
  return {
      {"long paths", {{"entries", nullptr}, {"path", escPath}}, 300,
       [escPath](std::size_t i) { return json{{"name", "f" + std::to_string(i)}, {"path", escPath + std::to_string(i)}}; }},
      {"deep JSON", {{"entries", nullptr}, {"deep", deep}}, 40, [deep](std::size_t) { return deep; }},
      {"many small entries", {{"count", 20'000}, {"entries", nullptr}}, 20'000,
       [](std::size_t i) { return json{{"n", i}, {"s", "/"}}; }},
      {"no entries", {{"entries", nullptr}}, 0, [](std::size_t) { return json(); }},
      {"ill-formed texts", {{"entries", nullptr}}, 3,
       [](std::size_t i) { return json{{"t", std::string("a\xC3\x28\xE2\x82\"\\/\n") + std::string(5000 * i, '\xF0')}}; }},
  };
}

// The pieces of an answer together are its whole line, as the writer writes it made at once, and
// a list's elements are made only as the pieces come to them.
TEST(MCPAnswerTest, AnswersMadeInPiecesAreTheirWholeLine) {
  for (const auto& shape : shapes()) {
    for (bool asTool : {true, false}) {
      auto made = std::make_shared<std::size_t>(0);
      MCPToolOutcome::List list{json::json_pointer("/entries"), shape.count,
                                [made, element = shape.element](std::size_t i) {
                                  ++*made;
                                  return element(i);
                                },
                                0};
      MCPAnswer result;
      if (asTool) {
        result = MCPServer::toolAnswer(MCPToolOutcome::json(shape.object, std::vector{list}));
      } else {
        // A resource: the value only as text.
        result = MCPAnswer(json{{"contents", json::array({{{"uri", "u"}, {"text", nullptr}}})}});
        result.parts.push_back({json::json_pointer("/contents/0/text"),
                                std::make_shared<const MCPAnswer::Value>(MCPAnswer::Value{shape.object, {list}}), true});
      }
      MCPAnswer answer = std::move(result).success(7);
      std::string whole = "[";
      ASSERT_TRUE(MCPWire::appendEncoded(whole, answer.whole(), "\"seven\"")) << shape.name;
      ASSERT_EQ(*made, 2 * shape.count - (asTool ? 0 : shape.count)) << shape.name;
      *made = 0;

      auto pieces = MCPWire::encodeInPieces(std::move(answer), "\"seven\"", "[");
      std::string line;
      std::size_t largest = 0;
      bool more = true;
      for (int piece = 0; more; ++piece) {
        const std::size_t before = line.size();
        more = pieces(line);
        largest = std::max(largest, line.size() - before);
        if (piece == 0 && shape.count > 1000) {
          EXPECT_LT(*made, shape.count / 2) << shape.name << ": made ahead";
        }
      }
      EXPECT_EQ(line, whole) << shape.name << (asTool ? " as a tool's result" : " as a resource");
      EXPECT_EQ(*made, (asTool ? 2 : 1) * shape.count) << shape.name;
      EXPECT_LE(largest, 2 * MCPWire::pieceBytes + 8 * 5000) << shape.name;
    }
  }
}

// A tool's text, where it gives one, stays as given; the object is still made as written.
TEST(MCPAnswerTest, AToolsOwnTextIsKept) {
  MCPToolOutcome::List list{json::json_pointer("/l"), 2, [](std::size_t i) { return json(i); }, 0};
  MCPToolOutcome outcome = MCPToolOutcome::json({{"l", nullptr}}, std::vector{list});
  std::get<MCPToolOutcome::JSON>(outcome.value).text = "Done.";
  EXPECT_EQ(MCPServer::toolResult(std::move(outcome)),
            (json{{"content", {{{"type", "text"}, {"text", "Done."}}}},
                  {"structuredContent", {{"l", {0, 1}}}},
                  {"isError", false}}));
}

// The real server behind the socket, its clients sharing a pool of the test's size.
class MCPAnswerSocketTest : public testing::MCPSocketFixture {};

// Answers that grow with their entries' paths (300 entries whose paths are 3.7 KB of ESC bytes: a
// line of about 14 MB) are made as their client takes them: while the client does not read, what
// the server holds for one is the host's records and a piece or two, and the line is the one the
// server would write made at once.
TEST_F(MCPAnswerSocketTest, LongPathAnswersStayWithinTheirShare) {
  constexpr std::size_t kPool = 64u << 20;
  constexpr int kEntries = 300;
  // Each record: its path, its name and the record itself; a few pieces and the socket's own.
  constexpr std::size_t kHeldBound = kEntries * (4096 + 256 + 256) + (1u << 20);
  const std::filesystem::path folder = longFolder(home);
  for (int i = 0; i < kEntries; ++i) {
    dir.write(std::filesystem::relative(folder / ("f" + std::to_string(i)), dir.path()).string(), "");
  }
  ASSERT_FALSE(result("change_directory", {{"path", folder.string()}}).is_null());

  struct Case {
    std::string method;
    json params;
  };
  auto tool = [](const std::string& name, json arguments) {
    return json{{"name", name}, {"arguments", std::move(arguments)}};
  };
  const Case cases[] = {
      {"tools/call", tool("search_files", {{"in", folder.string()}, {"mask", "*"}, {"max_results", 2000}})},
      {"tools/call", tool("list_panel", {{"path", folder.string()}, {"max_entries", 2000}})},
      {"tools/call", tool("list_panel", {{"max_entries", 2000}})},
      {"tools/call", tool("get_state", {{"max_entries", 2000}})},
      {"resources/read", {{"uri", "sorvex://panel/left"}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.params.value("name", "") + " " + std::to_string(index);
    const std::filesystem::path socket = dir / ("long" + std::to_string(index++) + ".sock");
    auto budget = MCPMemoryBudget::make(kPool);
    MCPSocketServer shared(socket, server, budget);
    ASSERT_TRUE(shared.start());
    json request = {{"jsonrpc", "2.0"}, {"id", what}, {"method", c.method}, {"params", c.params}};
    DeafClient client(socket);
    client.unsent = request.dump() + "\n";
    // Not read until the socket is full and the server waits for the client.
    ASSERT_TRUE(runMainUntil([&] { return client.flush() && shared.unsentBytes() > 0; }, testing::kPatience)) << what;
    EXPECT_LE(budget->poolUsed(), kHeldBound) << what << ": held while the client does not read";
    char buffer[1 << 16];
    ASSERT_TRUE(runMainUntil(
        [&] {
          ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) client.received.append(buffer, static_cast<std::size_t>(n));
          return client.received.ends_with("\n");
        },
        testing::kPatience))
        << what;
    EXPECT_GT(client.received.size(), std::size_t{6} << 20) << what << ": the line is long";
    EXPECT_LE(budget->peakBytes(), kPool + MCPMemoryBudget::floorBytes) << what;

    json answer = json::parse(client.received);
    ASSERT_EQ(answer["id"], what);
    json got = answer["result"];
    std::string expected;
    if (c.method == "resources/read") {
      json& content = got["contents"][0];
      const json object = json::parse(content["text"].get<std::string>());
      EXPECT_EQ(object["entries"].size(), std::size_t{kEntries}) << what;
      content["text"] = MCPWire::jsonText(object);
      expected = *MCPWire::encode({{"jsonrpc", "2.0"}, {"id", what}, {"result", got}});
    } else {
      ASSERT_FALSE(got.value("isError", true)) << what;
      const json& object = got["structuredContent"];
      const json& entries = object.contains("matches") ? object["matches"]
                            : object.contains("left")  ? object["left"]["entries"]
                                                       : object["entries"];
      EXPECT_EQ(entries.size(), std::size_t{kEntries}) << what;
      // The unstreamed form: the object's text made whole, and the answer encoded at once.
      expected = *MCPWire::encode(
          {{"jsonrpc", "2.0"}, {"id", what}, {"result", MCPServer::toolResult(MCPToolOutcome::json(object))}});
    }
    EXPECT_TRUE(client.received == expected) << what << ": the line differs from its whole form";
    EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience)) << what;
  }
}

}  // namespace
}  // namespace sorvex
