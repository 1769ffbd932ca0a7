// The relay as an MCP client starts it: the real sorvex-mcp against a real socket server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "RelayHarness.h"
#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/MainQueue.h"
#include "Support/SocketClient.h"
#include "Support/TestAgentHost.h"
#include "sorvex-mcp/Relay.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::compact;
using testing::environmentWith;
using testing::TempDir;
using testing::TestMCPHandler;

constexpr const char* kNotRunning =
    "Sorvex is not running. Start Sorvex (and make sure Settings › AI Agents allows agents), then try again.";

// The relay's own answer line under an id, as it writes it.
std::string notRunningLine(std::string_view id) {
  return R"({"error":{"code":-32000,"message":")" + std::string(kNotRunning) + R"("},"id":)" + std::string(id) +
         ",\"jsonrpc\":\"2.0\"}\n";
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socketPath = dir / "mcp.sock";
    handler = std::make_shared<TestMCPHandler>();
  }

  void startServer() {
    server = std::make_unique<MCPSocketServer>(socketPath, handler);
    ASSERT_TRUE(server->start());
  }

  std::unique_ptr<Child> startRelay(std::map<std::string, std::optional<std::string>> changes = {}) {
    changes.emplace("SORVEX_MCP_SOCKET", socketPath.native());
    changes.emplace("SORVEX_MCP_NO_LAUNCH", "1");
    return std::make_unique<Child>(testing::binaryPath("sorvex-mcp"), std::vector<std::string>{},
                                   environmentWith(changes));
  }

  // The file manager quits and comes back: a new server on the same path, which refuses the
  // relay's replayed "initialize" with a short error. Returns the new server's handler.
  std::shared_ptr<TestMCPHandler> restartRefusingInitialize() {
    server.reset();
    handler = std::make_shared<TestMCPHandler>();
    handler->answers["initialize"] = [](const nlohmann::json& request) -> std::optional<std::string> {
      return compact({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32600}, {"message", "no"}}}});
    };
    startServer();
    return handler;
  }

  // The relay with the sanitizer's quarantine off (it would hold on to every freed buffer; the
  // relay's own use is asked), once it has answered a first ping under `id`, through `app` when
  // there is one: where a test measures its memory from. Null when it got no further.
  std::unique_ptr<Child> startRelayAtRest(testing::StandInApp* app, const std::string& id) {
    std::string asan = "quarantine_size_mb=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) asan = std::string(options) + ":" + asan;
    auto relay = startRelay({{"ASAN_OPTIONS", asan}});
    if (app && !app->accept()) return nullptr;
    relay->write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n");
    if (app) {
      if (!app->readLine()) return nullptr;
      app->write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" "\n");
    }
    if (!relay->waitForLines(1)) return nullptr;
    return relay;
  }

  // Waits until the server has seen `count` lines in all.
  bool serverSaw(Child& relay, std::size_t count) {
    return relay.waitUntil([&] { return handler->lines.size() >= count; });
  }

  TempDir dir;
  fs::path socketPath;
  std::shared_ptr<TestMCPHandler> handler;
  std::unique_ptr<MCPSocketServer> server;
};

TEST_F(RelayTest, LinesPassUnchangedBothWays) {
  startServer();
  auto relay = startRelay();
  // Odd spacing, key order, an escaped slash and non-ASCII text must reach the server as sent.
  const std::vector<std::string> sent = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"(  { "method" : "tools/call" , "id" : "a\/b", "params":{"name":"read_text","arguments":{"path":"/tmp/Ünïcode 日本.txt"}}}  )",
      R"({"id":3.0,"jsonrpc":"2.0","method":"x"})",
  };
  // A long answer (over 200 bytes) and a short one come back byte for byte.
  const std::string longAnswer = R"({"id":"a\/b","jsonrpc":"2.0","result":{"text":")" + std::string(5000, 'x') + "\"}}";
  const std::string shortAnswer = R"({"result":{},  "id":3.0, "jsonrpc":"2.0"})";
  handler->answers["tools/call"] = [&](const nlohmann::json&) { return longAnswer; };
  handler->answers["x"] = [&](const nlohmann::json&) { return shortAnswer; };

  for (const auto& line : sent) relay->write(line + "\n");
  ASSERT_TRUE(relay->waitForLines(3)) << relay->err();
  EXPECT_EQ(handler->lines, sent);
  EXPECT_EQ(relay->outLines(),
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})", longAnswer, shortAnswer}));

  relay->closeInput();
  auto status = relay->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->succeeded()) << relay->err();
  EXPECT_EQ(relay->err(), "");
}

TEST_F(RelayTest, ReplaysInitializeOnEveryNewConnection) {
  startServer();
  auto relay = startRelay();
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test-client","version":"1.2"}}})";
  relay->write(initialize + "\n");
  relay->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  ASSERT_TRUE(relay->waitForLines(1));
  ASSERT_TRUE(serverSaw(*relay, 2));

  // The client must never see the refusal of the replayed request.
  auto restarted = restartRefusingInitialize();

  relay->write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  ASSERT_TRUE(serverSaw(*relay, 2)) << relay->err();
  ASSERT_TRUE(relay->waitForLines(2));

  auto replay = nlohmann::json::parse(restarted->lines[0]);
  auto expected = nlohmann::json::parse(initialize);
  expected["id"] = "sorvex-mcp-reinitialize";
  EXPECT_EQ(replay, expected);
  EXPECT_EQ(restarted->lines[1], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");

  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  auto lines = relay->outLines();
  ASSERT_EQ(lines.size(), 2u) << relay->out();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["id"], 0);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["id"], 2);
  EXPECT_EQ(relay->out().find("sorvex-mcp-reinitialize"), std::string::npos);
}

// A client may use the relay's own id: its request is answered exactly once, plain or escaped,
// on the first connection and on one where the relay's replay (answered with a short error) went
// first; and a request answered once is owed nothing more when the file manager goes.
TEST_F(RelayTest, TheRelaysOwnIDUsedByTheClientIsAnsweredOnce) {
  startServer();
  auto relay = startRelay();
  relay->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
  ASSERT_TRUE(relay->waitForLines(1));
  relay->write(R"({"jsonrpc":"2.0","id":"sorvex-mcp-reinitialize","method":"ping"})" "\n");
  ASSERT_TRUE(relay->waitForLines(2)) << relay->out();
  relay->write(R"({"jsonrpc":"2.0","id":"\u0073orvex-mcp-reinitialize","method":"ping"})" "\n");
  ASSERT_TRUE(relay->waitForLines(3)) << relay->out();

  auto restarted = restartRefusingInitialize();
  relay->write(R"({"jsonrpc":"2.0","id":"sorvex-mcp-reinitialize","method":"ping"})" "\n");
  ASSERT_TRUE(serverSaw(*relay, 2)) << relay->err();
  ASSERT_TRUE(relay->waitForLines(4)) << relay->out();

  server.reset();
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  auto lines = relay->outLines();
  ASSERT_EQ(lines.size(), 4u) << relay->out();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto answer = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(answer["id"], "sorvex-mcp-reinitialize");
    EXPECT_EQ(answer["result"], nlohmann::json::object()) << lines[i];
  }
}

// A server that turns the relay away (every connection in use by clients that owe answers) is
// reported as busy, not as not running.
TEST_F(RelayTest, ARefusedConnectionIsAnsweredAsBusy) {
  startServer();
  server->setMaxConnections(1);
  server->setIdleSeconds(3600);
  testing::SocketClient holder(socketPath);
  holder.send(R"({"jsonrpc":"2.0","id":1,"method":"hold"})" "\n");
  ASSERT_TRUE(runMainUntil([&] { return handler->held.size() == 1; }, testing::kWait));
  auto relay = startRelay();
  relay->write(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})" "\n");
  ASSERT_TRUE(relay->waitForLines(1));
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  nlohmann::json error = {{"code", -32000}, {"message", std::string(MCPSocketServer::busyMessage)}};
  EXPECT_EQ(relay->out(), R"({"error":)" + compact(error) + R"(,"id":7,"jsonrpc":"2.0"})" "\n");
}

// Blank lines are neither forwarded nor answered, and a last line without a line feed is
// forwarded with one.
TEST_F(RelayTest, LinesAreForwardedWholeAndBlankLinesNotAtAll) {
  struct Case {
    std::string input;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"\n   \t\r\n\r\n" R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n", "9"},
      {R"({"jsonrpc":"2.0","id":"last","method":"ping"})", R"("last")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    server.reset();
    handler = std::make_shared<TestMCPHandler>();
    startServer();
    auto relay = startRelay();
    relay->write(c.input);
    relay->closeInput();
    ASSERT_TRUE(relay->waitForExit());
    EXPECT_EQ(handler->lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})"}));
    EXPECT_EQ(relay->outLines(), (std::vector<std::string>{R"({"id":)" + c.id + R"(,"jsonrpc":"2.0","result":{}})"}));
  }
}

TEST_F(RelayTest, WithoutTheFileManagerRequestsGetTheNotRunningAnswer) {
  auto relay = startRelay();
  relay->write(
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"two","method":"ping"}])"
      "\n");
  relay->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  relay->write("not json\n");
  relay->write(R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n");
  relay->write(R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n");
  relay->closeInput();
  auto status = relay->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->succeeded());

  auto lines = relay->outLines();
  ASSERT_EQ(lines.size(), 2u) << relay->out();
  for (std::size_t i = 0; i < 2; ++i) {
    auto answer = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(answer, (nlohmann::json{{"jsonrpc", "2.0"},
                                      {"id", i == 0 ? nlohmann::json(1) : nlohmann::json("two")},
                                      {"error", {{"code", -32000}, {"message", kNotRunning}}}}));
  }
}

TEST_F(RelayTest, WithoutALauncherTheAnswerComesAtOnce) {
  // No "gtk-launch" on the search path, or one that fails: nothing to wait 15 seconds for.
  TempDir tools;
  for (bool withFailingLauncher : {false, true}) {
    SCOPED_TRACE(withFailingLauncher ? "failing launcher" : "no launcher");
    if (withFailingLauncher) {
      fs::path launcher =
          tools.write("gtk-launch", "#!/bin/sh\necho \"$1\" >> \"" + (tools / "launched").native() + "\"\nexit 1\n");
      fs::permissions(launcher, fs::perms::owner_all);
    }
    auto relay = startRelay({{"SORVEX_MCP_NO_LAUNCH", std::nullopt}, {"PATH", tools.path().native()}});
    relay->write(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})" "\n");
    relay->closeInput();
    auto status = relay->waitForExit(10);
    ASSERT_TRUE(status) << "the relay waited for a launch that could not happen";
    ASSERT_EQ(relay->outLines().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(relay->outLines()[0])["error"]["code"], -32000);
  }
  // Tried once at start-up; within 30 seconds of that, never again.
  EXPECT_EQ(testing::readFile(tools / "launched"), "com.sorvex.filemanager\n");
}

TEST_F(RelayTest, LaunchesTheFileManagerAndWaitsForItsSocket) {
  TempDir tools;
  fs::path marker = tools / "launched";
  fs::path launcher = tools.write("gtk-launch", "#!/bin/sh\necho \"$1\" > \"" + marker.native() + "\"\n");
  fs::permissions(launcher, fs::perms::owner_all);
  auto relay = startRelay({{"SORVEX_MCP_NO_LAUNCH", std::nullopt}, {"PATH", tools.path().native()}});

  // The "application" comes up a little after the launcher asked for it (the shell creates the
  // marker before it writes to it).
  ASSERT_TRUE(relay->waitUntil([&] { return fs::exists(marker) && testing::readFile(marker).ends_with('\n'); }));
  EXPECT_EQ(testing::readFile(marker), "com.sorvex.filemanager\n");
  relay->waitUntil([] { return false; }, 0.3);
  startServer();

  relay->write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  EXPECT_EQ(relay->outLines(), (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"}));
}

TEST_F(RelayTest, AtEndOfInputItHalfClosesAndStillPrintsALateAnswer) {
  startServer();
  auto relay = startRelay();
  relay->write(R"({"jsonrpc":"2.0","id":"slow","method":"hold"})" "\n");
  relay->closeInput();
  ASSERT_TRUE(relay->waitUntil([&] { return handler->held.size() == 1; }));
  // The server saw the end of the requests while the relay waits for the answer.
  relay->waitUntil([] { return false; }, 0.3);
  EXPECT_TRUE(relay->isRunning());
  EXPECT_EQ(server->clientCount(), 1u);

  handler->held[0]({{"done", true}});
  auto status = relay->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->succeeded());
  EXPECT_EQ(relay->outLines(), (std::vector<std::string>{R"({"id":"slow","jsonrpc":"2.0","result":{"done":true}})"}));
  ASSERT_TRUE(relay->waitUntil([&] { return server->clientCount() == 0; }));
}

TEST_F(RelayTest, AnAnswerLargerThanTheLineLimitArrivesWhole) {
  startServer();
  std::string text(3 * Relay::wholeLineBytes, 'z');
  for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
  const std::string big = R"({"id":1,"jsonrpc":"2.0","result":{"text":")" + text + "\"}}";
  handler->answers["big"] = [&](const nlohmann::json&) { return big; };
  auto relay = startRelay();
  relay->write(R"({"jsonrpc":"2.0","id":1,"method":"big"})" "\n");
  relay->write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit(60));
  std::string out = relay->out();
  EXPECT_EQ(out, big + "\n" + R"({"id":2,"jsonrpc":"2.0","result":{}})" + "\n");
}

// MARK: - Every request gets one answer

// The error answers on standard output, as id texts, in sorted order; `rest` gets the other lines.
std::vector<std::string> notRunningIDs(const std::vector<std::string>& lines, std::vector<std::string>* rest = nullptr) {
  std::vector<std::string> ids;
  for (const auto& line : lines) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("error") && message["error"]["message"] == kNotRunning &&
        message["error"]["code"] == -32000) {
      ids.push_back(message["id"].dump());
    } else if (rest) {
      rest->push_back(line);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(RelayTest, RequestsInFlightWhenTheAppDiesAreAnswered) {
  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  relay->write(R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n"
               R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n"
               R"({"jsonrpc":"2.0","method":"notifications/progress"})" "\n"
               R"({"jsonrpc":"2.0","id":"two","method":"tools/call"})" "\n"
               R"({"jsonrpc":"2.0","id":"thr\u0065e","method":"ping"})" "\n");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.readLine()) << i;
  // Two answered (one by an id written differently, one after a long text whose escapes hide a
  // quotation mark, a backslash and an id of their own), two held when the app dies.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += R"(line \"id\":1, \\\" \\ \n)";
  const std::string answer = R"({"jsonrpc":"2.0","result":{"text":")" + text + R"("},"id":0})";
  app.write(answer + "\n" + R"({"jsonrpc":"2.0","id":"three","result":{}})" "\n");
  ASSERT_TRUE(relay->waitForLines(2));
  app.stopListening();
  app.closeConnection();

  ASSERT_TRUE(relay->waitForLines(4)) << relay->out();
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  std::vector<std::string> rest;
  EXPECT_EQ(notRunningIDs(relay->outLines(), &rest), (std::vector<std::string>{"\"two\"", "1"}));
  EXPECT_EQ(rest, (std::vector<std::string>{answer, R"({"jsonrpc":"2.0","id":"three","result":{}})"}));
}

// JSON-RPC ids of any kind, answered with the id written another way (blanks, escapes): each
// request gets exactly one answer, and one owed when the app dies gets the not-running answer
// under its id exactly as sent.
TEST_F(RelayTest, EveryIDIsAnsweredOnceWhateverItsKind) {
  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"true", "true"},
      {R"({"b": 1, "a": [2]})", R"({"b":1,"a":[2]})"},
      {R"([1, "x"])", R"([1,"\u0078"])"},
      {R"("\u0061")", R"("a")"},
      {"4.0", "4.0"},
      {"18446744073709551617", "18446744073709551617"},
  };
  for (const auto& [sent, answered] : ids) {
    relay->write(R"({"jsonrpc":"2.0","method":"ping","id":)" + sent + "}\n");
    ASSERT_TRUE(app.readLine());
  }
  relay->write(R"({"jsonrpc":"2.0","id":36893488147419103233,"method":"hold"})" "\n");
  ASSERT_TRUE(app.readLine());
  for (const auto& [sent, answered] : ids) app.write(R"({"jsonrpc":"2.0","id":)" + answered + R"(,"result":{}})" "\n");
  ASSERT_TRUE(relay->waitForLines(ids.size()));
  app.stopListening();
  app.closeConnection();

  ASSERT_TRUE(relay->waitForLines(ids.size() + 1)) << relay->out();
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  auto lines = relay->outLines();
  ASSERT_EQ(lines.size(), ids.size() + 1) << relay->out();
  EXPECT_EQ(lines.back(), R"({"error":{"code":-32000,"message":")" + std::string(kNotRunning) +
                              R"("},"id":36893488147419103233,"jsonrpc":"2.0"})");
}

TEST_F(RelayTest, AnAnswerCutOffByTheAppsEndIsEndedOnItsOwnLine) {
  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  relay->write(R"({"jsonrpc":"2.0","id":1,"method":"big"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  ASSERT_TRUE(app.readLine());
  ASSERT_TRUE(app.readLine());
  // More than the relay holds of one line, so it is already passing the answer on.
  const std::string cut =
      R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + std::string(Relay::wholeLineBytes + 100000, 'z');
  app.write(cut);
  app.stopListening();
  app.closeConnection();

  // The relay waits for its reader at the end of input, so its whole output is there once it exits.
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit(60));
  std::vector<std::string> rest;
  auto lines = relay->outLines();
  EXPECT_EQ(notRunningIDs(lines, &rest), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].size(), cut.size());
  EXPECT_TRUE(rest[0] == cut);
  EXPECT_TRUE(relay->out().ends_with("}\n"));
}

TEST_F(RelayTest, ARequestLongerThanALineIsAnsweredWhenTheAppCannotBeReached) {
  // The id comes last, after more than the relay ever holds.
  const std::string huge = R"({"jsonrpc":"2.0","method":"tools/call","params":{"text":")" +
                           std::string(Relay::wholeLineBytes + 100000, 'q') + R"("},"id":9})";
  const std::string ping = R"({"jsonrpc":"2.0","id":10,"method":"ping"})";

  // Nothing listens at all.
  {
    auto relay = startRelay();
    std::thread writer([&] {
      relay->write(huge + "\n" + ping + "\n");
      relay->closeInput();
    });
    bool exited = relay->waitForExit().has_value();
    writer.join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(notRunningIDs(relay->outLines()), (std::vector<std::string>{"10", "9"}));
    EXPECT_EQ(relay->outLines().size(), 2u);
  }
  // The app dies while the line streams to it, and cannot be reached again.
  {
    testing::StandInApp app(socketPath);
    auto relay = startRelay();
    ASSERT_TRUE(app.accept());
    std::thread writer([&] {
      relay->write(huge + "\n" + ping + "\n");
      relay->closeInput();
    });
    app.readBytes(Relay::wholeLineBytes);
    app.stopListening();
    app.closeConnection();
    bool exited = relay->waitForExit().has_value();
    writer.join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(notRunningIDs(relay->outLines()), (std::vector<std::string>{"10", "9"}));
    EXPECT_EQ(relay->outLines().size(), 2u);
  }
}

// MARK: - Lines read as the server reads them

// The real MCP server over a test host, as the file manager serves it.
class RealServerRelayTest : public RelayTest {
 protected:
  void startRealServer() {
    host = std::make_shared<testing::TestAgentHost>(dir.mkdir("left"), dir.mkdir("right"), dir / "Trash");
    auto mcp = std::make_shared<MCPServer>(host, std::make_shared<AgentActivityLog>(50));
    server = std::make_unique<MCPSocketServer>(socketPath, mcp);
    ASSERT_TRUE(server->start());
  }
  // The file manager quits: its connections end at once.
  void stopServer(Child& relay) {
    server.reset();
    relay.waitUntil([] { return false; }, 0);
  }

  std::shared_ptr<testing::TestAgentHost> host;
};

// How many answers each id got on standard output (ids as compact JSON), and which of them were
// the relay's own not-running answers.
struct Tally {
  std::map<std::string, int> answers;
  std::map<std::string, int> notRunning;
  std::vector<std::string> unreadable;
};

Tally tally(const std::vector<std::string>& lines) {
  Tally counted;
  auto count = [&](const nlohmann::json& message) {
    std::string id = message["id"].dump();
    counted.answers[id] += 1;
    if (message.contains("error") && message["error"].value("code", 0) == -32000) counted.notRunning[id] += 1;
  };
  for (const auto& line : lines) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_array()) {
      for (const auto& answer : message) count(answer);
    } else if (message.is_object() && message.contains("id")) {
      count(message);
    } else {
      counted.unreadable.push_back(line);
    }
  }
  return counted;
}

// Lines that are not JSON as the server reads it, each holding what looks like a request.
std::vector<std::string> linesThatAreNotJSON() {
  return {
      R"(xx{"jsonrpc":"2.0","id":10,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":6,"method":"ping"} garbage)",
      R"({"jsonrpc":"2.0","id":7,"method":"ping"}{"jsonrpc":"2.0","id":8,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":11,"method":"ping","params":{"x":1e999}})",
      "{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"ping\",\"params\":{\"t\":\"\xc0\x80\"}}",
      R"({"jsonrpc":"2.0","id":13,"method":"ping","params":)" + std::string(600, '[') + std::string(600, ']') + "}",
      R"({"jsonrpc":"2.0","id":14,"method":"ping")",
      R"([{"jsonrpc":"2.0","id":15,"method":"ping"},])",
  };
}

TEST_F(RealServerRelayTest, ALineThatIsNotJSONGetsNothingFromTheRelay) {
  const auto lines = linesThatAreNotJSON();
  const std::string ping = R"({"jsonrpc":"2.0","id":99,"method":"ping"})";
  // The file manager is absent: only the request on a line of JSON is answered.
  {
    auto relay = startRelay();
    for (const auto& line : lines) relay->write(line + "\n");
    relay->write(ping + "\n");
    relay->closeInput();
    ASSERT_TRUE(relay->waitForExit());
    auto counted = tally(relay->outLines());
    EXPECT_EQ(counted.answers, (std::map<std::string, int>{{"99", 1}})) << relay->out();
    EXPECT_EQ(counted.notRunning, (std::map<std::string, int>{{"99", 1}}));
  }
  // The file manager answers each of them with its own error (a null id), and then quits: the
  // relay adds nothing, then or later.
  startRealServer();
  auto relay = startRelay();
  for (const auto& line : lines) relay->write(line + "\n");
  relay->write(ping + "\n");
  ASSERT_TRUE(relay->waitForLines(lines.size() + 1)) << relay->out();
  stopServer(*relay);
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  auto counted = tally(relay->outLines());
  EXPECT_EQ(counted.answers, (std::map<std::string, int>{{"null", static_cast<int>(lines.size())}, {"99", 1}}))
      << relay->out();
  EXPECT_TRUE(counted.notRunning.empty()) << relay->out();
}

// Requests of every shape, through the real server, which quits in the middle; what comes after
// finds it absent. Each request gets exactly one answer, under its id exactly as written.
TEST_F(RealServerRelayTest, EveryRequestGetsExactlyOneAnswerWhileTheFileManagerRunsStopsOrIsAbsent) {
  const std::string longText(10'000, 'L');
  const std::string longID = "\"" + longText + "\"";
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","i\u0064":"escaped-key","method":"ping"})",
      R"({"jsonrpc":"2.0","method":"ping","id":)" + longID + "}",
      R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"three","method":"ping"}])",
      R"({"jsonrpc":"2.0","id":4,"method":"ping","id":5})",
      R"({"jsonrpc":"2.0","id":"\u00e9","method":"ping"})",
  };
  const std::map<std::string, int> everyID = {
      {"1", 1}, {"\"escaped-key\"", 1}, {longID, 1}, {"2", 1}, {"\"three\"", 1}, {"5", 1}, {"\"\u00e9\"", 1}};
  auto expectOnce = [&](const Tally& counted, const std::string& out) {
    EXPECT_EQ(counted.answers.size(), everyID.size()) << out.substr(0, 2000);
    for (const auto& [id, times] : counted.answers) EXPECT_EQ(times, 1) << id.substr(0, 100);
    EXPECT_TRUE(counted.unreadable.empty());
  };

  startRealServer();
  auto relay = startRelay();
  for (const auto& line : requests) relay->write(line + "\n");
  ASSERT_TRUE(relay->waitForLines(requests.size())) << relay->out();
  {
    auto counted = tally(relay->outLines());
    expectOnce(counted, relay->out());
    EXPECT_TRUE(counted.notRunning.empty());
  }

  // The file manager quits while a request longer than the relay holds streams to it: its start
  // is gone, so the relay answers it.
  const std::string huge = R"({"jsonrpc":"2.0","id":"huge","method":"ping","params":{"t":")" +
                           std::string(2 * Relay::wholeLineBytes, 'h') + R"("}})";
  relay->write(huge.substr(0, Relay::wholeLineBytes + 1000));
  ASSERT_TRUE(relay->waitUntil([&] { return server->clientCount() == 1; }));
  stopServer(*relay);
  relay->write(huge.substr(Relay::wholeLineBytes + 1000) + "\n");
  // Then it is absent.
  for (const auto& line : requests) relay->write(line + "\n");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());

  auto lines = relay->outLines();
  ASSERT_GT(lines.size(), requests.size());
  const std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(requests.size()));
  const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(requests.size()), lines.end());
  auto counted = tally(after);
  EXPECT_EQ(counted.answers["\"huge\""], 1);
  counted.answers.erase("\"huge\"");
  expectOnce(counted, relay->out());
  EXPECT_EQ(counted.notRunning.size(), everyID.size() + 1);
  // The relay's own answers carry the ids byte for byte as the client wrote them.
  EXPECT_NE(relay->out().find(R"("id":"\u00e9","jsonrpc")"), std::string::npos);
  EXPECT_NE(relay->out().find(R"("id":)" + longID + R"(,"jsonrpc")"), std::string::npos);
}

// The file manager quits and comes back at random points while requests of every shape stream
// through, some of them in flight at that moment. However the stops fall, every request gets
// exactly one answer, and a request on a line that is not JSON gets none from the relay.
TEST_F(RealServerRelayTest, EveryRequestIsAnsweredOnceThroughStopsAndStartsAtRandomPoints) {
  std::mt19937 random(9102);
  auto relay = startRelay();
  bool running = false;
  std::map<std::string, int> expected;  // id → answers owed
  std::vector<std::string> refusedIDs;
  std::size_t owedSoFar = 0;
  std::size_t linesRead = 0;
  std::size_t answered = 0;
  auto answersSoFar = [&] {
    auto lines = relay->outLines();
    auto counted = tally(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesRead), lines.end()));
    linesRead = lines.size();
    for (const auto& [id, times] : counted.answers) answered += id == "null" ? 0 : times;
    return answered;
  };
  for (int line = 0; line < 100; ++line) {
    const std::string n = std::to_string(line);
    std::string text;
    switch (random() % 6) {
      case 0:
        text = R"({"jsonrpc":"2.0","id":)" + n + R"(,"method":"ping"})";
        expected[n] = 1;
        break;
      case 1:
        text = R"({"jsonrpc":"2.0","i\u0064":"r\u0041)" + n + R"(","method":"ping"})";
        expected["\"rA" + n + "\""] = 1;
        break;
      case 2:
        text = R"([{"jsonrpc":"2.0","id":"b)" + n + R"(","method":"ping"},)"
               R"({"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":)" + n + R"(.50,"method":"ping"}])";
        expected["\"b" + n + "\""] = 1;
        expected[n + ".5"] = 1;
        break;
      case 3:
        text = R"({"jsonrpc":"2.0","id":"bad)" + n + R"(","method":"ping"} x)";
        refusedIDs.push_back("\"bad" + n + "\"");
        break;
      case 4: {
        std::string id = "\"" + std::string(300, 'k') + n + "\"";
        text = R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}";
        expected[id] = 1;
        break;
      }
      default: {
        // Now and then a line longer than the relay holds, which streams to the server.
        std::string padding(line % 30 == 5 ? Relay::wholeLineBytes + 1000 : 10, 'p');
        text = R"({"jsonrpc":"2.0","id":"long)" + n + R"(","method":"ping","params":{"p":")" + padding + "\"}}";
        expected["\"long" + n + "\""] = 1;
        break;
      }
    }
    relay->write(text + "\n");
    owedSoFar = expected.size();
    switch (random() % 8) {
      case 0:
        // Stops or starts at once, with lines in flight.
        if (running) {
          server.reset();
        } else {
          startRealServer();
        }
        running = !running;
        break;
      case 1: ASSERT_TRUE(relay->waitUntil([&] { return answersSoFar() >= owedSoFar; })) << relay->out(); break;
      default: relay->waitUntil([] { return false; }, 0.001); break;
    }
  }
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  server.reset();

  auto counted = tally(relay->outLines());
  counted.answers.erase("null");  // the server's own answers to the lines that are not JSON
  EXPECT_EQ(counted.answers, expected);
  for (const auto& id : refusedIDs) EXPECT_EQ(counted.answers.count(id), 0u) << id;
  EXPECT_TRUE(counted.unreadable.empty());
}

// A request whose line the server answers as a whole with a null id (here: a batch longer than
// the server takes) is settled by that answer, even when the server then quits.
TEST_F(RelayTest, ALineTheServerRefusesAsAWholeIsSettledByItsAnswer) {
  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  std::string batch = "[";
  for (std::size_t i = 0; i < MCPServer::maxBatchMembers; ++i) batch += "0,";
  batch += R"({"jsonrpc":"2.0","id":1,"method":"ping"}])";
  relay->write(batch + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  ASSERT_TRUE(app.readLine());
  ASSERT_TRUE(app.readLine());
  const std::string refusal = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"too long"}})";
  app.write(refusal + "\n");
  ASSERT_TRUE(relay->waitForLines(1));
  app.stopListening();
  app.closeConnection();
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  EXPECT_EQ(notRunningIDs(relay->outLines()), (std::vector<std::string>{"2"}));
  EXPECT_EQ(relay->outLines().size(), 2u) << relay->out();
}

// A request with a long id, owed when the file manager quits, is answered under the id exactly
// as written, escapes and all.
TEST_F(RelayTest, ALongIDOwedWhenTheAppDiesComesBackAsWritten) {
  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  std::string longID = "{\"k\": [\"\\u0041";
  for (int i = 0; i < 20'000; ++i) longID += "\xc3\xa9 \\\"";
  longID += "\"], \"n\": 1.50}";
  relay->write(R"({"jsonrpc":"2.0","method":"hold","id":)" + longID + "}\n");
  ASSERT_TRUE(app.readLine());
  app.stopListening();
  app.closeConnection();
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  EXPECT_EQ(relay->out(), notRunningLine(longID));
}

// A batch of more requests than the relay keeps in memory, some with ids it keeps out of memory,
// is answered whole by the relay: when the file manager quits owing all of them, and in order
// when it is absent.
TEST_F(RelayTest, ABatchOfManyRequestsIsAnsweredWhole) {
  std::string batch = "[";
  std::vector<std::string> answers;
  for (int i = 0; i < 6'000; ++i) {
    std::string n = std::to_string(i);
    std::string id = i % 1000 == 7 ? "\"" + std::string(400, 'w') + n + "\"" : i % 5 ? "\"s\\u0041" + n + "\"" : n;
    batch += R"({"jsonrpc":"2.0","method":"x","id":)" + id + "},";
    answers.push_back(notRunningLine(id));
  }
  batch.back() = ']';
  std::string inOrder;
  for (const auto& answer : answers) inOrder += answer;

  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  relay->write(batch + "\n");
  ASSERT_EQ(app.readLine(), batch);
  app.stopListening();
  app.closeConnection();
  ASSERT_TRUE(relay->waitForLines(answers.size()));
  relay->write(batch + "\n");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());

  const std::string out = relay->out();
  ASSERT_EQ(out.size(), 2 * inOrder.size());
  EXPECT_TRUE(out.ends_with(inOrder));
  auto owed = relay->outLines();
  owed.resize(answers.size());
  std::sort(owed.begin(), owed.end());
  for (auto& answer : answers) answer.pop_back();
  std::sort(answers.begin(), answers.end());
  EXPECT_TRUE(owed == answers);
}

// The peak memory of a process, in bytes.
std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Lines far longer than the relay holds, of empty objects and of text, and an id far longer
// than it keeps in memory, both ways: the relay's memory stays where it was, with the file
// manager there and absent, and the long id still comes back whole.
TEST_F(RelayTest, MemoryStaysSmallForLinesAndIDsOfAnyLength) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory counts as resident";
#endif
  std::string pairsLine = "[";
  for (int i = 0; i < 500'000; ++i) pairsLine += "{},";
  pairsLine += R"({"jsonrpc":"2.0","id":1,"method":"ping"}])";
  const std::string textPiece(1u << 20, 't');
  const std::string idText(3 * Relay::wholeLineBytes / 2, 'i');
  const std::string idLine = R"({"jsonrpc":"2.0","method":"ping","id":")" + idText + "\"}";
  auto writeLines = [&](Child& relay) {
    relay.write(pairsLine + "\n");
    // Longer than the server reads whole.
    relay.write(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"text":")");
    for (std::size_t sent = 0; sent <= MCPSocketConnection::maxLineBytes; sent += textPiece.size()) {
      relay.write(textPiece);
    }
    relay.write("\"}}\n" + idLine + "\n");
  };
  auto expectSmall = [&](Child& relay, std::size_t atStart) {
    EXPECT_LT(peakResidentBytes(relay.pid()) - atStart, std::size_t{16} << 20) << "from " << atStart;
  };

  {
    SCOPED_TRACE("file manager absent");
    auto relay = startRelayAtRest(nullptr, "0");
    ASSERT_TRUE(relay);
    const std::size_t atStart = peakResidentBytes(relay->pid());
    std::thread writer([&] { writeLines(*relay); });
    // The answer under the long id comes last.
    bool answered = relay->waitUntil([&] { return relay->outBytes() > idText.size(); });
    writer.join();
    ASSERT_TRUE(answered) << relay->err();
    expectSmall(*relay, atStart);
    relay->closeInput();
    ASSERT_TRUE(relay->waitForExit());
    EXPECT_TRUE(relay->out() ==
                notRunningLine("0") + notRunningLine("1") + notRunningLine("2") + notRunningLine("\"" + idText + "\""));
  }
  {
    SCOPED_TRACE("file manager running");
    testing::StandInApp app(socketPath);
    auto relay = startRelayAtRest(&app, "0");
    ASSERT_TRUE(relay);
    const std::size_t atStart = peakResidentBytes(relay->pid());
    std::thread writer([&] { writeLines(*relay); });
    ASSERT_TRUE(app.skipLine());
    ASSERT_TRUE(app.skipLine());
    EXPECT_EQ(app.readLine(), idLine);
    const std::string answer = R"({"jsonrpc":"2.0","id":")" + idText + R"(","result":{}})";
    app.write(answer + "\n");
    bool answered = relay->waitUntil([&] { return relay->outBytes() > answer.size(); });
    writer.join();
    ASSERT_TRUE(answered) << relay->err();
    expectSmall(*relay, atStart);
    EXPECT_EQ(relay->out(), R"({"jsonrpc":"2.0","id":0,"result":{}})" "\n" + answer + "\n");
  }
}

// 600,000 requests owed at once, in six batch lines: the relay's memory stays where it was, and
// when the file manager goes it answers every one of them.
TEST_F(RelayTest, MemoryStaysFixedForHundredsOfThousandsOfOwedRequests) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory counts as resident";
#endif
  constexpr int kLines = 6;
  constexpr int kPerLine = static_cast<int>(MCPServer::maxBatchMembers);
  testing::StandInApp app(socketPath);
  auto relay = startRelayAtRest(&app, "-1");
  ASSERT_TRUE(relay);
  const std::size_t atStart = peakResidentBytes(relay->pid());

  std::thread writer([&] {
    for (int line = 0; line < kLines; ++line) {
      std::string batch = "[";
      for (int i = 0; i < kPerLine; ++i) {
        batch.append(R"({"jsonrpc":"2.0","method":"x","id":)").append(std::to_string(line * kPerLine + i)).append("},");
      }
      batch.back() = ']';
      batch.push_back('\n');
      relay->write(batch);
    }
  });
  for (int line = 0; line < kLines; ++line) ASSERT_TRUE(app.skipLine());
  writer.join();
  // Every request is owed once its line has gone out whole.
  EXPECT_LT(peakResidentBytes(relay->pid()) - atStart, std::size_t{16} << 20) << "from " << atStart;

  // Each answer is the same line around its id's digits.
  std::size_t expected = relay->outBytes() + kLines * kPerLine * notRunningLine("").size();
  for (int id = 0; id < kLines * kPerLine; ++id) expected += id < 10 ? 1 : id < 100 ? 2 : id < 1000 ? 3 : id < 10'000 ? 4 : id < 100'000 ? 5 : 6;
  app.stopListening();
  app.closeConnection();
  ASSERT_TRUE(relay->waitUntil([&] { return relay->outBytes() >= expected; }, 120));
  EXPECT_LT(peakResidentBytes(relay->pid()) - atStart, std::size_t{16} << 20) << "from " << atStart;
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  EXPECT_EQ(relay->outBytes(), expected);
  const std::string out = relay->out();
  EXPECT_NE(out.find(notRunningLine("0")), std::string::npos);
  EXPECT_NE(out.find(notRunningLine(std::to_string(kLines * kPerLine - 1))), std::string::npos);
}

}  // namespace
}  // namespace sorvex
