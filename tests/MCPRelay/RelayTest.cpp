// The relay as an MCP client starts it: the real sorvex-mcp against a real socket server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "RelayHarness.h"
#include "SorvexCore/Platform/UnixSocket.h"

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

  // The file manager quits and comes back: a new server on the same path, which refuses the
  // replayed request with a short error that the client must never see.
  server.reset();
  auto restarted = std::make_shared<TestMCPHandler>();
  restarted->answers["initialize"] = [](const nlohmann::json& request) -> std::optional<std::string> {
    return compact({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32600}, {"message", "no"}}}});
  };
  handler = restarted;
  startServer();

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

TEST_F(RelayTest, BlankLinesAreNeitherForwardedNorAnswered) {
  startServer();
  auto relay = startRelay();
  relay->write("\n   \t\r\n\r\n");
  relay->write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  EXPECT_EQ(handler->lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":9,"method":"ping"})"}));
  EXPECT_EQ(relay->outLines(), (std::vector<std::string>{R"({"id":9,"jsonrpc":"2.0","result":{}})"}));
}

TEST_F(RelayTest, ALastLineWithoutLineFeedIsForwardedWithOne) {
  startServer();
  auto relay = startRelay();
  relay->write(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  EXPECT_EQ(handler->lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"last","method":"ping"})"}));
  EXPECT_EQ(relay->outLines(), (std::vector<std::string>{R"({"id":"last","jsonrpc":"2.0","result":{}})"}));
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

  // The "application" comes up a little after the launcher asked for it.
  ASSERT_TRUE(relay->waitUntil([&] { return fs::exists(marker); }));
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
  std::string text(40u << 20, 'z');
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
               R"({"jsonrpc":"2.0","id":3.0,"method":"ping"})" "\n");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.readLine()) << i;
  // Two answered (one by an id written differently, one after a long text whose escapes hide a
  // quotation mark, a backslash and an id of their own), two held when the app dies.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += R"(line \"id\":1, \\\" \\ \n)";
  const std::string answer = R"({"jsonrpc":"2.0","result":{"text":")" + text + R"("},"id":0})";
  app.write(answer + "\n" + R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n");
  ASSERT_TRUE(relay->waitForLines(2));
  app.stopListening();
  app.closeConnection();

  ASSERT_TRUE(relay->waitForLines(4)) << relay->out();
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
  std::vector<std::string> rest;
  EXPECT_EQ(notRunningIDs(relay->outLines(), &rest), (std::vector<std::string>{"\"two\"", "1"}));
  EXPECT_EQ(rest, (std::vector<std::string>{answer, R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
}

// JSON-RPC ids of any kind, answered with the id written another way (key order, escapes,
// number form): each request gets exactly one answer, and one owed when the app dies gets the
// not-running answer under its id exactly as sent.
TEST_F(RelayTest, EveryIDIsAnsweredOnceWhateverItsKind) {
  testing::StandInApp app(socketPath);
  auto relay = startRelay();
  ASSERT_TRUE(app.accept());
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"true", "true"},
      {R"({"b": 1, "a": [2]})", R"({"a":[2],"b":1})"},
      {R"([1, "x"])", R"([1,"x"])"},
      {R"("\u0061")", R"("a")"},
      {"4.0", "4"},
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
  const std::string cut = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + std::string((32u << 20) + 100000, 'z');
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
                           std::string((32u << 20) + 100000, 'q') + R"("},"id":9})";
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
    app.readBytes(1u << 20);
    app.stopListening();
    app.closeConnection();
    bool exited = relay->waitForExit().has_value();
    writer.join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(notRunningIDs(relay->outLines()), (std::vector<std::string>{"10", "9"}));
    EXPECT_EQ(relay->outLines().size(), 2u);
  }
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

TEST_F(RelayTest, MemoryStaysBoundedForAHugeRequestLine) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory counts as resident";
#endif
  startServer();
  // The sanitizer's quarantine would hold on to every freed buffer; the relay's own use is asked.
  std::string asan = "quarantine_size_mb=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan = std::string(options) + ":" + asan;
  auto relay = startRelay({{"ASAN_OPTIONS", asan}});
  relay->write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  ASSERT_TRUE(relay->waitForLines(1));
  const std::size_t atStart = peakResidentBytes(relay->pid());

  // 100 MiB in one line; the server keeps only what follows its last 32 MiB cut.
  constexpr std::size_t total = 100u << 20;
  const std::string piece(1u << 20, 'h');
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += piece.size()) relay->write(piece);
    relay->write("\n");
    relay->write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  });
  bool answered = relay->waitForLines(2);
  writer.join();
  ASSERT_TRUE(answered) << relay->err();
  // The line is held at most up to the limit (32 MiB and one read), never whole.
  EXPECT_LT(peakResidentBytes(relay->pid()) - atStart, std::size_t{64} << 20) << "from " << atStart;
  ASSERT_EQ(handler->lines.size(), 3u);
  EXPECT_LE(handler->lines[1].size(), MCPSocketConnection::maxLineBytes + MCPSocketConnection::readBytes);
  EXPECT_EQ(handler->lines[2], R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  relay->closeInput();
  ASSERT_TRUE(relay->waitForExit());
}

}  // namespace
}  // namespace sorvex
