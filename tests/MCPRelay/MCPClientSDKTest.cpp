// A real MCP client: the official TypeScript SDK's client over its stdio transport starts
// sorvex-mcp, which relays to a socket server in this process.

#include <gtest/gtest.h>

#include "RelayHarness.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::environmentWith;
using testing::TempDir;
using testing::TestMCPHandler;

TEST(MCPClientSDKTest, InitializeAndListToolsThroughTheRelay) {
  auto sdk = testing::sdkClient();
  ASSERT_TRUE(sdk) << sdk.error();
  const fs::path& clientFolder = sdk->folder;

  // Declared before the server, so the folder outlives it: locals are destroyed in reverse order.
  TempDir dir;
  // The test keeps its own share of the handler to read the received lines after the client has
  // exited.
  auto handler = std::make_shared<TestMCPHandler>();
  MCPSocketServer server(dir / "mcp.sock", handler);
  ASSERT_TRUE(server.start());

  Child client(sdk->node, {(clientFolder / "client.mjs").native(), testing::binaryPath("sorvex-mcp").native()},
               environmentWith({{"SORVEX_MCP_SOCKET", (dir / "mcp.sock").native()}, {"SORVEX_MCP_NO_LAUNCH", "1"}}),
               clientFolder);
  auto status = client.waitForExit(90);
  ASSERT_TRUE(status) << "the client did not finish";
  ASSERT_TRUE(status->succeeded()) << "status " << status->code << "\n" << client.err();

  auto report = nlohmann::json::parse(client.out());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(report["server"], (nlohmann::json{{"name", "sorvex"}, {"version", "1.0.0"}}));
  EXPECT_EQ(report["tools"], nlohmann::json::array({"get_state"}));
  EXPECT_TRUE(report["capabilities"].contains("tools"));

  std::vector<std::string> methods;
  // A line without a method becomes an empty string, so it would show up in the comparison below
  // instead of being skipped.
  for (const auto& line : handler->lines) methods.push_back(nlohmann::json::parse(line).value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "ping"}));
  auto initialize = nlohmann::json::parse(handler->lines[0]);
  // This name is the client's own, so finding it here shows that the params crossed the relay and
  // not just the method names.
  EXPECT_EQ(initialize["params"]["clientInfo"]["name"], "sorvex-sdk-test");
}

}  // namespace
}  // namespace sorvex
