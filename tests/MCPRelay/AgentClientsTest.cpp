// Real MCP clients against the real server: agent-test-host serves it over the test host on a
// socket, and the clients start sorvex-mcp, which relays to that socket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "RelayHarness.h"
#include "SorvexCore/Agent/MCPGuidance.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "SorvexCore/Platform/Launcher.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentHostProgram;
using testing::Child;
using testing::TempDir;

// The package folder of a pinned npm client, or none with the reason the test skips.
std::optional<fs::path> npmClient(std::string_view folder, std::string_view package) {
  // Returns the client's folder, not the package inside it. Callers use that folder as the child's
  // working directory and build the node_modules paths from it.
  fs::path root = testing::sourcePath("tests/MCPRelay") / folder;
  // Only the package's own package.json is looked for, so a folder without its installed modules
  // counts as absent.
  if (!fs::exists(root / "node_modules" / package / "package.json")) return std::nullopt;
  return root;
}

// A loopback port nobody listens on at the moment.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The empty braces zero the whole struct, and sin_port stays 0, which asks the kernel to pick a
  // free port at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Each step runs only if the one before succeeded. getsockname then overwrites address with the
  // port the kernel chose; on a failure port stays 0, which the caller must treat as no port.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Closed before returning, since the caller hands the number to another process that has to bind
  // it itself.
  if (fd >= 0) ::close(fd);
  return port;
}

// A plain host and a read-only one hiding two folders, both over the same two panels.
struct TwoHosts {
  // The order of the members matters: they are built top to bottom, so the folders and socket
  // paths exist before the host programs start, and destroyed bottom to top, so both programs go
  // before dir.
  TempDir dir;
  fs::path left = dir.mkdir("left");
  fs::path right = dir.mkdir("right");
  fs::path file = dir.write("left/a.txt", "alpha");
  // One hidden folder lies inside the left panel and the other outside both panels. The plain host
  // is not told of either, so there left holds two entries, a.txt and secret.
  std::string secret = dir.mkdir("left/secret").native();
  std::string privateFolder = dir.mkdir("private").native();
  fs::path plainSocket = dir / "plain.sock";
  fs::path readOnlySocket = dir / "read-only.sock";
  AgentHostProgram plain{plainSocket, left, right};
  AgentHostProgram readOnly{readOnlySocket, left, right, {"--read-only", "--hidden", secret, "--hidden", privateFolder}};
};

// One run of agent-session.mjs talks to both hosts and prints a single JSON report, which is
// checked here against what the core library itself gives. A missing Node.js or SDK fails this
// test, while the other npm clients only make theirs skip.
TEST(AgentClientsTest, SDKClientSessionsOverPlainAndReadOnlyHosts) {
  auto node = findProgramOnPath("node");
  ASSERT_TRUE(node) << "Node.js is needed (scripts/setup-test-deps installs it)";
  fs::path clientFolder = testing::sourcePath("tests/MCPRelay/mcp-client");
  ASSERT_TRUE(fs::exists(clientFolder / "node_modules/@modelcontextprotocol/sdk/package.json"))
      << "the MCP SDK is not installed: run scripts/setup-test-deps";

  TwoHosts hosts;
  ASSERT_TRUE(hosts.plain.waitUntilReady()) << hosts.plain.err();
  ASSERT_TRUE(hosts.readOnly.waitUntilReady()) << hosts.readOnly.err();
  const fs::path& left = hosts.left;
  const fs::path& right = hosts.right;
  const std::string& secret = hosts.secret;
  const std::string& privateFolder = hosts.privateFolder;

  // The script takes its arguments by position: the relay program, the plain socket, then the
  // read-only one. Swapping the sockets would swap the two halves of the report.
  Child client(*node,
               {(clientFolder / "agent-session.mjs").native(), testing::binaryPath("sorvex-mcp").native(),
                hosts.plainSocket.native(), hosts.readOnlySocket.native()},
               processEnvironment(), clientFolder);
  auto status = client.waitForExit(90);
  ASSERT_TRUE(status) << "the client did not finish";
  // Checked before parsing, because json::parse throws on output that is not JSON and the client's
  // error text would be lost.
  ASSERT_TRUE(status->succeeded()) << "status " << status->code << "\n" << client.err();
  json report = json::parse(client.out());

  const json& plain = report["plain"];
  EXPECT_EQ(plain["instructions"], MCPGuidance::instructions(AgentPolicy(false, {}, false)));
  // JSON arrays compare element by element, so the order of the tools must match the catalog too,
  // not just the set.
  EXPECT_EQ(plain["tools"], json(MCPToolCatalog::names()));
  // The line above follows the catalog through any change; this fixed count makes adding or
  // removing a tool show up here.
  EXPECT_EQ(plain["tools"].size(), 27u);
  json uris = json::array();
  for (const auto& resource : MCPGuidance::resources()) uris.push_back(resource["uri"]);
  EXPECT_EQ(plain["resources"], uris);
  EXPECT_EQ(uris.size(), 6u);
  EXPECT_EQ(plain["state"]["left"]["cwd"], left.native());
  EXPECT_EQ(plain["state"]["right"]["cwd"], right.native());
  EXPECT_EQ(plain["call"]["isError"], false);
  // The text of a tool result is a string that itself holds JSON, so it needs a second parse.
  const json called = json::parse(plain["call"]["text"].get<std::string>());
  EXPECT_EQ(called["left"]["cwd"], left.native());
  EXPECT_EQ(called["left"]["entry_count"], 2);
  // An assertion that stops the test, because the lines below index element 0.
  ASSERT_EQ(plain["activity"].size(), 1u) << plain["activity"];
  EXPECT_EQ(plain["activity"][0]["client"], "sorvex-sdk-test");
  EXPECT_EQ(plain["activity"][0]["tool"], "get_state");
  EXPECT_EQ(plain["activity"][0]["ok"], true);
  json promptNames = json::array();
  for (const auto& prompt : MCPGuidance::prompts()) promptNames.push_back(prompt["name"]);
  EXPECT_EQ(plain["prompts"], promptNames);
  EXPECT_EQ(promptNames.size(), 3u);
  EXPECT_GE(plain["promptMessages"], 1);
  EXPECT_EQ(plain["badSide"],
            (json{{"isError", true}, {"text", "Invalid side \"middle\": use active, other, left or right."}}));
  EXPECT_EQ(plain["upperCaseURI"], -32002);
  EXPECT_EQ(plain["ping"], json::object());

  const json& readOnly = report["readOnly"];
  // The hidden folders stand in the same order as the host's --hidden flags.
  EXPECT_EQ(readOnly["instructions"], MCPGuidance::instructions(AgentPolicy(true, {secret, privateFolder}, false)));
  EXPECT_EQ(readOnly["copy"], (json{{"isError", true}, {"text", MCPServer::readOnlyRefusal("copy_files")}}));
}

// Stdio clients hand the server a small default environment, so the socket goes in with -e.
TEST(AgentClientsTest, InspectorCLIListsAndCalls) {
  auto node = findProgramOnPath("node");
  ASSERT_TRUE(node) << "Node.js is needed (scripts/setup-test-deps installs it)";
  auto inspector = npmClient("inspector", "@modelcontextprotocol/inspector");
  if (!inspector) GTEST_SKIP() << "the MCP Inspector is not installed (scripts/setup-test-deps installs it)";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.plain.waitUntilReady()) << hosts.plain.err();
  ASSERT_TRUE(hosts.readOnly.waitUntilReady()) << hosts.readOnly.err();

  // Gives the Inspector's parsed output. Each method list must start with "--method" and its name,
  // since method[1] labels the failures.
  auto run = [&](const fs::path& socket, std::vector<std::string> method) -> json {
    std::vector<std::string> arguments = {
        (*inspector / "node_modules/@modelcontextprotocol/inspector/cli/build/cli.js").native(),
        "--cli",
        testing::binaryPath("sorvex-mcp").native(),
        "-e",
        "SORVEX_MCP_SOCKET=" + socket.native(),
        "-e",
        "SORVEX_MCP_NO_LAUNCH=1"};
    arguments.insert(arguments.end(), method.begin(), method.end());
    // The socket variable is taken out of the Inspector's own environment, so the relay can only
    // learn the socket from -e.
    Child client(*node, arguments, testing::environmentWith({{"SORVEX_MCP_SOCKET", std::nullopt}}), *inspector);
    auto status = client.waitForExit(90);
    if (!status) {
      ADD_FAILURE() << method[1] << ": the Inspector did not finish";
      // A JSON null, on which the callers' lookups give null or size 0: their expectations then
      // fail without throwing.
      return nullptr;
    }
    EXPECT_TRUE(status->succeeded()) << method[1] << ": status " << status->code << "\n" << client.err();
    // With exceptions off, output that is not JSON gives a discarded value here instead of
    // throwing.
    return json::parse(client.out(), nullptr, false);
  };

  EXPECT_EQ(run(hosts.plainSocket, {"--method", "tools/list"})["tools"].size(), 27u);
  EXPECT_EQ(run(hosts.plainSocket, {"--method", "resources/list"})["resources"].size(), 6u);
  EXPECT_EQ(run(hosts.plainSocket, {"--method", "prompts/list"})["prompts"].size(), 3u);
  json refused = run(hosts.readOnlySocket, {"--method", "tools/call", "--tool-name", "copy_files", "--tool-arg",
                                            "paths=" + hosts.file.native(), "--tool-arg", "to=" + hosts.right.native()});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["content"][0]["text"], MCPServer::readOnlyRefusal("copy_files"));
  // The refusal must also have had no effect: the source is still there and nothing arrived in
  // right.
  EXPECT_TRUE(fs::exists(hosts.file));
  EXPECT_FALSE(fs::exists(hosts.right / "a.txt"));
}

// The conformance suite speaks HTTP; supergateway serves sorvex-mcp's stdio as streamable HTTP.
// Runs each scenario against the host on `socket`; exit 0 is a pass.
void expectConformance(const fs::path& socket, const fs::path& workFolder, const std::vector<std::string>& scenarios) {
  auto node = findProgramOnPath("node");
  // A failed assertion or a skip returns from this function only, not from the test that called
  // it, so callers should put nothing after the call that relies on it.
  ASSERT_TRUE(node) << "Node.js is needed (scripts/setup-test-deps installs it)";
  auto suite = npmClient("conformance", "@modelcontextprotocol/conformance");
  // The suite and the gateway are installed in the same folder, and both are needed.
  if (!suite || !fs::exists(*suite / "node_modules/supergateway/package.json")) {
    GTEST_SKIP() << "the MCP conformance suite is not installed (scripts/setup-test-deps installs it)";
  }
  int port = freeLoopbackPort();
  ASSERT_NE(port, 0);

  Child gateway(*node,
                {(*suite / "node_modules/supergateway/dist/index.js").native(), "--stdio",
                 testing::binaryPath("sorvex-mcp").native(), "--outputTransport", "streamableHttp", "--stateful",
                 "--port", std::to_string(port)},
                testing::environmentWith({{"SORVEX_MCP_SOCKET", socket.native()}, {"SORVEX_MCP_NO_LAUNCH", "1"}}),
                *suite);
  // The wait also ends when the gateway exits, so an early failure is reported at once; the
  // assertion below tells the two outcomes apart.
  ASSERT_TRUE(gateway.waitUntil([&] {
    return gateway.out().find("Listening on port") != std::string::npos || !gateway.isRunning();
  }));
  ASSERT_TRUE(gateway.isRunning()) << gateway.out() << gateway.err();

  // All scenarios in one Node.js process: loading the suite is most of a scenario's cost.
  std::vector<std::string> arguments = {(*suite / "scenarios.mjs").native(),
                                        "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
  arguments.insert(arguments.end(), scenarios.begin(), scenarios.end());
  Child run(*node, arguments, processEnvironment(), workFolder);  // where it writes its results
  // The limit grows with the list, as one process runs all the scenarios: five of them get 450.
  auto status = run.waitForExit(90.0 * static_cast<double>(scenarios.size()));
  ASSERT_TRUE(status) << "the suite did not finish\n" << run.out() << run.err();
  EXPECT_TRUE(status->succeeded()) << "status " << status->code << "\n" << run.out() << run.err();
  const auto lines = run.outLines();
  for (const auto& scenario : scenarios) {
    // The whole line must match, for example "scenario ping exit 0". This names the scenario that
    // failed and also catches one that never ran.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "scenario " + scenario + " exit 0"), lines.end())
        << scenario << "\n" << run.out() << run.err();
  }
  gateway.terminate();
}

// The scenarios that apply to a server whose resources and prompts are fixed and which sends
// no requests of its own.
TEST(AgentClientsTest, ConformanceScenariosPass) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.plain.waitUntilReady()) << hosts.plain.err();
  expectConformance(hosts.plainSocket, hosts.dir.path(),
                    {"server-initialize", "ping", "tools-list", "resources-list", "prompts-list"});
}

// The tool-call scenarios, against tools a module contributes through the module registry.
TEST(AgentClientsTest, ConformanceToolScenariosPassWithAModulesTools) {
  TempDir dir;
  fs::path socket = dir / "modules.sock";
  // A single host is enough here; dir is declared first so that it outlives the program serving
  // from it.
  AgentHostProgram host{socket, dir.mkdir("left"), dir.mkdir("right"), {"--test-module"}};
  ASSERT_TRUE(host.waitUntilReady()) << host.err();
  expectConformance(socket, dir.path(),
                    {"tools-list", "tools-call-simple-text", "tools-call-error", "tools-call-image",
                     "json-schema-2020-12"});
}

}  // namespace
}  // namespace sorvex
