// One tool of each family through the whole road: the official SDK client, sorvex-mcp, and the
// real MCP server over the test host in a program of its own.

#include <gtest/gtest.h>

#include "RelayHarness.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::environmentWith;
using testing::TempDir;

// The order of starting is fixed: the host must listen on the socket before the client runs,
// because SORVEX_MCP_NO_LAUNCH leaves nothing else that would start a server.
TEST(AgentToolsSDKTest, OneCallOfEachToolFamily) {
  auto sdk = testing::sdkClient();
  ASSERT_TRUE(sdk) << sdk.error();
  const fs::path& clientFolder = sdk->folder;

  TempDir dir;
  auto left = dir.mkdir("left");
  auto right = dir.mkdir("right");
  // é takes two bytes and € three in UTF-8, so the file is 28 bytes long, and a window cut at a
  // byte count can fall inside a character.
  dir.write("left/notes.txt", "caf\xC3\xA9 \xE2\x82\xAC notes\nsecond line\n");
  dir.mkdir("left/sub");
  const auto socket = (dir / "mcp.sock").native();
  Child host(testing::binaryPath("agent-test-host"),
             {"--socket", socket, "--left", left.native(), "--right", right.native()},
             environmentWith({{"HOME", dir.path().native()}}));
  // Waiting for a line first also makes at(0) below valid.
  ASSERT_TRUE(host.waitForLines(1)) << host.err();
  ASSERT_EQ(host.outLines().at(0), "ready");

  Child client(sdk->node, {(clientFolder / "tools.mjs").native(), testing::binaryPath("sorvex-mcp").native(), left.native()},
               environmentWith({{"SORVEX_MCP_SOCKET", socket}, {"SORVEX_MCP_NO_LAUNCH", "1"}}), clientFolder);
  auto status = client.waitForExit(120);
  ASSERT_TRUE(status) << "the client did not finish";
  ASSERT_TRUE(status->succeeded()) << "status " << status->code << "\n" << client.err();

  auto report = nlohmann::json::parse(client.out());
  EXPECT_EQ(report["activeSide"], "left");
  // The folder comes before the file, which plain alphabetical order would not give.
  EXPECT_EQ(report["listed"], nlohmann::json({"sub", "notes.txt"}));
  EXPECT_EQ(report["readWhole"], true);
  EXPECT_GT(report["windows"].get<int>(), 3);
  EXPECT_EQ(report["found"], nlohmann::json({"notes.txt"}));
  // The destination is the receiving folder, not the path of the new file.
  EXPECT_EQ(report["copied"], nlohmann::json({{"copied", {(left / "notes.txt").native()}}, {"destination", right.native()}}));
  // Read from disk, so the copy is checked without relying on the report.
  EXPECT_EQ(testing::readFile(right / "notes.txt"), testing::readFile(left / "notes.txt"));
  EXPECT_EQ(report["shell"], nlohmann::json({{"exit", 0}, {"output", "hi\n"}, {"text", "exit code 0\n\nhi\n"}}));
}

}  // namespace
}  // namespace sorvex
