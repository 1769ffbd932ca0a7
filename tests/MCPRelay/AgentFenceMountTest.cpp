// The agents' fence through mounts: agent-test-host serves the real MCP server from a mount
// namespace of its own, in which the hidden folder, a folder inside it and a visible folder are
// bound into the visible left panel.

#include <gtest/gtest.h>

#include <map>

#include "RelayHarness.h"
#include "Support/FenceAims.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentHostProgram;
using testing::TempDir;

// A client of one agent-test-host socket that waits for each answer.
class ToolClient {
 public:
  explicit ToolClient(const fs::path& socket) : socket_(socket) {}

  // The "tools/call" result object.
  json call(const std::string& tool, const json& arguments) {
    const json request = {{"jsonrpc", "2.0"}, {"id", ++sent_}, {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    socket_.send(request.dump() + "\n");
    const auto wanted = static_cast<std::size_t>(sent_);
    EXPECT_TRUE(runMainUntil([&] { return socket_.poll() || socket_.lines().size() >= wanted; }, testing::kWait));
    if (socket_.lines().size() < wanted) return nullptr;
    return json::parse(socket_.lines()[wanted - 1])["result"];
  }
  std::string text(const std::string& tool, const json& arguments) {
    const json answer = call(tool, arguments);
    return answer.is_null() ? std::string() : answer["content"][0].value("text", "");
  }

 private:
  testing::SocketClient socket_;
  int sent_ = 0;
};

std::string hiddenText(const std::string& path) {
  return path + " is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.";
}

TEST(AgentFenceMountTest, ABoundCopyOfAHiddenFolderOrOfOneInsideItIsHiddenLikeIt) {
  TempDir dir;
  const fs::path left = dir.mkdir("L");
  const fs::path right = dir.mkdir("R");
  const fs::path hidden = dir.mkdir("H");
  dir.write("H/sub/s.txt", "needle SECRET");
  dir.write("H/top.txt", "SECRET");
  dir.write("V/v.txt", "needle visible");
  dir.write("L/plain.txt", "plain");
  for (const char* point : {"L/x", "L/y", "L/z"}) dir.mkdir(point);
  const auto before = testing::treeOf(hidden);
  AgentHostProgram host(dir / "bound.sock", left, right,
                        {"--hidden", hidden.string(), "--bind", (hidden / "sub").string(), (left / "x").string(),
                         "--bind", hidden.string(), (left / "y").string(), "--bind", (dir / "V").string(),
                         (left / "z").string()});
  if (!host.waitUntilReady()) {
    auto status = host.exitStatus();
    if (status && status->code == 77) GTEST_SKIP() << "no mount namespace here: " << host.err();
    FAIL() << host.err();
  }
  ToolClient client(dir / "bound.sock");
  const std::string plain = (left / "plain.txt").string();
  for (const auto& [item, folder] : {std::pair{left / "x/s.txt", left / "x"}, std::pair{left / "y/top.txt", left / "y"}}) {
    for (const auto& aim : testing::fenceAims(item.string(), folder.string(), plain, right.string())) {
      SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
      EXPECT_EQ(client.text(aim.tool, aim.arguments), hiddenText(aim.refused));
    }
  }
  // A search walking into the mounts finds only what the visible one holds.
  const json found = client.call("search_files", {{"in", left.string()}, {"text", "needle"}})["structuredContent"];
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["matches"][0]["path"], (left / "z/v.txt").string());
  // A visible folder bound in is read and acted on.
  EXPECT_EQ(client.call("read_text", {{"path", (left / "z/v.txt").string()}})["structuredContent"]["text"],
            "needle visible");
  EXPECT_FALSE(client.call("copy_files", {{"paths", {(left / "z/v.txt").string()}}, {"destination", right.string()}})
                   .value("isError", true));
  EXPECT_EQ(testing::readFile(right / "v.txt"), "needle visible");
  fs::remove(right / "v.txt");

  // Another server, outside that namespace, reaching into it through /proc/<pid>/root.
  AgentHostProgram outside(dir / "outside.sock", left, right, {"--hidden", hidden.string()});
  ASSERT_TRUE(outside.waitUntilReady()) << outside.err();
  ToolClient other(dir / "outside.sock");
  const std::string root = "/proc/" + std::to_string(host.pid()) + "/root";
  for (const auto& aim : testing::fenceAims(root + (left / "x/s.txt").string(), root + (left / "x").string(), plain,
                                            right.string())) {
    SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
    EXPECT_EQ(other.text(aim.tool, aim.arguments), hiddenText(aim.refused));
  }

  EXPECT_EQ(testing::treeOf(hidden), before);
  EXPECT_TRUE(fs::is_empty(right));
}

}  // namespace
}  // namespace sorvex
