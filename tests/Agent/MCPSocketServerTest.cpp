#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/SocketClient.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::SocketClient;
using testing::TempDir;

constexpr double kWait = 20;

// Answers "echo <line>" and a few commands that exercise the session and late replies.
class TestHandler : public MCPLineHandler {
 public:
  void handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) override {
    events.push_back(line);
    if (line == "init") {
      session->initialized = true;
      reply(std::nullopt);
    } else if (line.starts_with("name ")) {
      session->clientName = line.substr(5);
      reply(std::nullopt);
    } else if (line == "big") {
      reply(std::string(16u << 20, 'b') + "\n");
    } else if (line == "hold") {
      held.push_back(std::move(reply));
    } else if (line == "mark") {
      // Runs after everything the main queue already holds.
      DispatchQueue::main().async([this] { events.push_back("<turn>"); });
      reply(std::nullopt);
    } else {
      reply("echo " + line + "\n");
    }
  }

  std::vector<std::string> events;
  std::vector<Reply> held;
};

// Binds a socket file and closes it without anyone listening: what a crashed server leaves.
void makeStaleSocket(const fs::path& path) {
  auto address = makeUnixAddress(path.native());
  ASSERT_TRUE(address);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  ::close(fd);
}

mode_t fileMode(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

bool waitFor(const std::function<bool()>& condition) { return runMainUntil(condition, kWait); }

// The text of a line read by the default reader.
std::string textOf(const std::unique_ptr<MCPReadLine>& read) {
  auto* text = dynamic_cast<const MCPTextLine*>(read.get());
  return text ? text->line : std::string();
}

class MCPSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<TestHandler>();
    socketPath = dir / "support" / "mcp.sock";
    server = std::make_unique<MCPSocketServer>(socketPath, handler);
    server->setOnClientCountChange([this](std::size_t count) { counts.push_back(count); });
  }

  // Sends one line and waits for the client's next line.
  std::string roundTrip(SocketClient& client, const std::string& line) {
    std::size_t before = client.lines().size();
    client.send(line + "\n");
    EXPECT_TRUE(waitFor([&] {
      client.poll();
      return client.lines().size() > before;
    }));
    return client.lines().size() > before ? client.lines()[before] : std::string();
  }

  TempDir dir;
  fs::path socketPath;
  std::shared_ptr<TestHandler> handler;
  std::vector<std::size_t> counts;  // outlives the server, which reports its last count as it goes
  std::unique_ptr<MCPSocketServer> server;
};

TEST_F(MCPSocketServerTest, StartsOnAPrivateSocketAndStopRemovesIt) {
  ASSERT_TRUE(server->start());
  EXPECT_TRUE(server->isRunning());
  EXPECT_TRUE(S_ISSOCK(fileMode(socketPath)));
  EXPECT_EQ(fileMode(socketPath) & 07777, 0600u);
  EXPECT_EQ(fileMode(socketPath.parent_path()) & 07777, 0700u);
  EXPECT_TRUE(server->start()) << "a second start does nothing";

  SocketClient client(socketPath);
  ASSERT_TRUE(client.isConnected());
  EXPECT_EQ(roundTrip(client, "hello"), "echo hello");

  server->stop();
  EXPECT_FALSE(server->isRunning());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  ASSERT_TRUE(waitFor([&] { return client.poll(); })) << "the client sees the end";
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));
}

TEST_F(MCPSocketServerTest, StopWithoutClientsTellsNothing) {
  ASSERT_TRUE(server->start());
  server->stop();
  server->stop();
  runMainUntil([] { return false; }, 0.05);
  EXPECT_TRUE(counts.empty());
}

TEST_F(MCPSocketServerTest, ReplacesAStaleSocket) {
  fs::create_directories(socketPath.parent_path());
  makeStaleSocket(socketPath);
  ::chmod(socketPath.c_str(), 0777);
  ASSERT_FALSE(MCPSocketServer::isLive(socketPath));

  ASSERT_TRUE(server->start());
  EXPECT_EQ(fileMode(socketPath) & 07777, 0600u);
  SocketClient client(socketPath);
  EXPECT_EQ(roundTrip(client, "still here"), "echo still here");
}

TEST_F(MCPSocketServerTest, ASecondServerOnALiveSocketFailsAndTheFirstKeepsServing) {
  ASSERT_TRUE(server->start());
  auto other = std::make_shared<TestHandler>();
  MCPSocketServer second(socketPath, other);
  auto started = second.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, MCPSocketError::Kind::alreadyServing);
  EXPECT_EQ(started.error().description(), "Another Sorvex is already serving agents at " + socketPath.native());
  EXPECT_FALSE(second.isRunning());

  // The probe was a client that connected and left.
  ASSERT_TRUE(waitFor([&] { return counts.size() >= 2; }));
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));

  SocketClient client(socketPath);
  EXPECT_EQ(roundTrip(client, "first"), "echo first");
  EXPECT_TRUE(other->events.empty());
}

TEST_F(MCPSocketServerTest, NeverRemovesWhatIsNotItsOwnSocket) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "keep me"; }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"symlink to a stale socket",
       [](const fs::path& p) {
         makeStaleSocket(p.parent_path() / "elsewhere.sock");
         fs::create_symlink(p.parent_path() / "elsewhere.sock", p);
       }},
      {"another user's stale socket",
       [](const fs::path& p) {
         makeStaleSocket(p);
         ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    fs::path path = caseDir / "mcp.sock";
    c.make(path);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    MCPSocketServer blocked(path, handler);
    auto started = blocked.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(), "bind " + path.native() + " failed: File exists");
    EXPECT_FALSE(blocked.isRunning());

    struct stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(testing::readFile(path), "keep me");
    }
  }
}

TEST_F(MCPSocketServerTest, PathLengthLimitIsLinuxs) {
  // The folder part is ours; the name is padded to the exact byte count.
  fs::path base = dir / "deep";
  auto pathOfLength = [&](std::size_t length) {
    std::size_t used = base.native().size() + 1;
    return base / std::string(length - used, 's');
  };
  fs::path fits = pathOfLength(107);
  ASSERT_EQ(fits.native().size(), 107u);
  MCPSocketServer longest(fits, handler);
  ASSERT_TRUE(longest.start());
  SocketClient client(fits);
  EXPECT_EQ(roundTrip(client, "x"), "echo x");
  longest.stop();

  fs::path tooLong = dir / "other" / std::string(107 - (dir / "other").native().size(), 't');
  ASSERT_EQ(tooLong.native().size(), 108u);
  MCPSocketServer failing(tooLong, handler);
  auto started = failing.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().description(), "Socket path is too long: " + tooLong.native());
  EXPECT_TRUE(fs::is_directory(tooLong.parent_path())) << "the folder is created first";

  int open = testing::openDescriptorCount();
  EXPECT_EQ(connectUnixSocket(tooLong), -1);
  EXPECT_EQ(connectUnixSocket(dir / "nobody.sock"), -1);
  EXPECT_TRUE(testing::openDescriptorsSettleAtMost(open)) << "a failed connect leaves nothing open";
}

TEST_F(MCPSocketServerTest, AFolderThatCannotBeMadeFailsTheStart) {
  fs::path blocker = dir.write("blocker", "a file where a folder should be");
  MCPSocketServer blocked(blocker / "Sorvex" / "mcp.sock", handler);
  auto started = blocked.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().description(), "mkdir " + (blocker / "Sorvex").native() + " failed: Not a directory");
  EXPECT_EQ(testing::readFile(blocker), "a file where a folder should be");
}

TEST_F(MCPSocketServerTest, CutsLinesAsTheyWereSent) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);

  // Two lines in one write reach the server in one main-queue turn, in order.
  client.send("mark\nsecond\n");
  ASSERT_TRUE(waitFor([&] {
    client.poll();
    return client.lines().size() == 1;
  }));
  EXPECT_EQ(client.lines()[0], "echo second");
  runMainUntil([&] { return handler->events.size() >= 3; }, kWait);
  EXPECT_EQ(handler->events, (std::vector<std::string>{"mark", "second", "<turn>"}));

  // One line over three writes is handed over once, when its line feed arrives.
  handler->events.clear();
  client.send("{\"par");
  runMainUntil([] { return false; }, 0.05);
  client.send("ts\":");
  runMainUntil([] { return false; }, 0.05);
  EXPECT_TRUE(handler->events.empty());
  client.send("3}\n");
  ASSERT_TRUE(waitFor([&] {
    client.poll();
    return client.lines().size() == 2;
  }));
  EXPECT_EQ(handler->events, (std::vector<std::string>{"{\"parts\":3}"}));

  // A carriage return stays in the line for the server to remove; blank lines are lines too.
  handler->events.clear();
  client.send("crlf\r\n\n");
  ASSERT_TRUE(waitFor([&] {
    client.poll();
    return client.lines().size() == 4;
  }));
  EXPECT_EQ(handler->events, (std::vector<std::string>{"crlf\r", ""}));
  EXPECT_EQ(client.lines()[2], "echo crlf\r");
  EXPECT_EQ(client.lines()[3], "echo ");
}

TEST_F(MCPSocketServerTest, AHalfClosedClientGetsEveryReplyItIsOwed) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);
  client.send("hold\nquick\n");
  client.shutdownWriting();
  ASSERT_TRUE(waitFor([&] {
    client.poll();
    return handler->held.size() == 1 && client.lines().size() == 1;
  }));
  runMainUntil([] { return false; }, 0.1);
  EXPECT_FALSE(client.poll()) << "still open while a reply is owed";
  EXPECT_EQ(server->clientCount(), 1u);

  handler->held[0]("late answer\n");
  ASSERT_TRUE(waitFor([&] { return client.poll(); }));
  EXPECT_EQ(client.lines(), (std::vector<std::string>{"echo quick", "late answer"}));
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 0; }));
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));
}

TEST_F(MCPSocketServerTest, AHalfClosedClientWithNothingOwedIsClosedAtOnce) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
  client.shutdownWriting();
  ASSERT_TRUE(waitFor([&] { return client.poll(); }));
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 0; }));
}

TEST_F(MCPSocketServerTest, BroadcastReachesOnlyInitializedSessions) {
  ASSERT_TRUE(server->start());
  SocketClient ready(socketPath);
  SocketClient fresh(socketPath);
  ready.send("init\n");
  ASSERT_TRUE(waitFor([&] { return handler->events.size() == 1 && server->clientCount() == 2; }));

  server->broadcast("{\"method\":\"notifications/tools/list_changed\"}\n");
  EXPECT_EQ(roundTrip(ready, "after"), "{\"method\":\"notifications/tools/list_changed\"}");
  // Anything broadcast to `fresh` would have been queued before this answer.
  EXPECT_EQ(roundTrip(fresh, "after"), "echo after");
}

TEST_F(MCPSocketServerTest, NamesComeOutInConnectionOrder) {
  ASSERT_TRUE(server->start());
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<SocketClient>(socketPath));
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == clients.size(); }));
  }
  EXPECT_EQ(server->clientNames(), (std::vector<std::string>{"client 1", "client 2", "client 3"}));
  clients[1]->send("name Claude Code\n");
  ASSERT_TRUE(waitFor([&] { return !handler->events.empty(); }));
  EXPECT_EQ(server->clientNames(), (std::vector<std::string>{"client 1", "Claude Code", "client 3"}));

  counts.clear();
  server->stop();
  EXPECT_EQ(counts, (std::vector<std::size_t>{0}));
  for (auto& client : clients) ASSERT_TRUE(waitFor([&] { return client->poll(); }));
  runMainUntil([] { return false; }, 0.1);
  EXPECT_EQ(counts, (std::vector<std::size_t>{0})) << "the close callbacks that follow call nothing";

  // Numbers are never reused, not even after a restart.
  ASSERT_TRUE(server->start());
  SocketClient next(socketPath);
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
  EXPECT_EQ(server->clientNames(), (std::vector<std::string>{"client 4"}));
}

TEST_F(MCPSocketServerTest, AReplyAfterStopIsDropped) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);
  client.send("hold\n");
  ASSERT_TRUE(waitFor([&] { return handler->held.size() == 1; }));
  server->stop();
  handler->held[0]("too late\n");
  ASSERT_TRUE(waitFor([&] { return client.poll(); }));
  EXPECT_TRUE(client.lines().empty());
}

TEST_F(MCPSocketServerTest, StopClosesAClientThatNeverReads) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);
  // An answer far larger than the socket buffers: its write blocks on a client that never reads.
  client.send("big\n");
  ASSERT_TRUE(waitFor([&] { return handler->events.size() == 1; }));
  runMainUntil([] { return false; }, 0.1);
  server->stop();
  ASSERT_TRUE(waitFor([&] { return client.poll(); })) << "the stuck connection was shut down";
  EXPECT_LT(client.partial().size(), 16u << 20);
}

TEST_F(MCPSocketServerTest, ALineBeyondTheLimitIsCutAndTheRestIsALineOfItsOwn) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);
  constexpr std::size_t total = 40u << 20;
  std::string line(total, '\0');
  for (std::size_t i = 0; i < total; ++i) line[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  // Registered (on the main queue) first, or nobody would read while the test is sending.
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
  client.send(line + "\nafter\n");
  ASSERT_TRUE(waitFor([&] {
    client.poll();
    return client.lines().size() == 2;
  }));
  ASSERT_EQ(handler->events.size(), 2u);
  const std::string& tail = handler->events[0];
  // Cleared once more than 32 MiB were buffered, at the end of one read of at most 64 KiB.
  EXPECT_GE(tail.size(), total - MCPSocketConnection::maxLineBytes - MCPSocketConnection::readBytes);
  EXPECT_LT(tail.size(), total - MCPSocketConnection::maxLineBytes);
  EXPECT_TRUE(std::string_view(line).ends_with(tail));
  EXPECT_EQ(handler->events[1], "after");
}

TEST_F(MCPSocketServerTest, AReleasedServerLeavesNothingBehind) {
  ASSERT_TRUE(server->start());
  SocketClient client(socketPath);
  client.send("hold\n");
  ASSERT_TRUE(waitFor([&] { return handler->held.size() == 1; }));
  server.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  ASSERT_TRUE(waitFor([&] { return client.poll(); }));
  handler->held[0]("nobody listens\n");
  runMainUntil([] { return false; }, 0.05);
}

// At the limit, connections that have just completed a line do not give way: a new client is
// told that the server is busy, and served once a place is free.
TEST_F(MCPSocketServerTest, BeyondTheConnectionLimitANewClientIsToldTheServerIsBusy) {
  server->setMaxConnections(2);
  ASSERT_TRUE(server->start());
  SocketClient first(socketPath);
  SocketClient second(socketPath);
  EXPECT_EQ(roundTrip(first, "a"), "echo a");
  EXPECT_EQ(roundTrip(second, "b"), "echo b");
  SocketClient third(socketPath);
  third.send("c\n");
  ASSERT_TRUE(waitFor([&] { return third.poll(); })) << "closed at once";
  EXPECT_EQ(third.lines(), std::vector<std::string>{MCPSocketServer::busyLine().substr(0, MCPSocketServer::busyLine().size() - 1)});
  EXPECT_EQ(server->clientCount(), 2u);

  first.close();
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
  SocketClient fourth(socketPath);
  EXPECT_EQ(roundTrip(fourth, "d"), "echo d");
  EXPECT_EQ(roundTrip(second, "b"), "echo b");
}

// Connections that have ended hold no place, whatever still holds them: at the limit a fresh client
// is served beside more ended connections than the limit and the listen queue together, whether
// their clients closed them while an answer they were owed was still being made, or came and went
// before the main queue took them.
TEST_F(MCPSocketServerTest, ConnectionsThatHaveEndedHoldNoPlace) {
  constexpr std::size_t kLimit = 2;
  server->setMaxConnections(kLimit);
  server->setIdleSeconds(3600);
  ASSERT_TRUE(server->start());
  const std::size_t ended = kLimit + MCPSocketServer::listenBacklog + 4;
  {
    SCOPED_TRACE("closed with an answer owed");
    for (std::size_t i = 0; i < ended; ++i) {
      SocketClient client(socketPath);
      client.send("hold\n");
      ASSERT_TRUE(waitFor([&] { return handler->held.size() == i + 1 || client.poll(); })) << i;
      ASSERT_EQ(handler->held.size(), i + 1) << "client " << i << " turned away: " << client.lines().size();
    }
    SocketClient fresh(socketPath);
    EXPECT_EQ(roundTrip(fresh, "a"), "echo a");
  }
  {
    SCOPED_TRACE("gone before the main queue took them");
    for (std::size_t i = 0; i < ended; ++i) SocketClient(socketPath).close();
    SocketClient fresh(socketPath);
    EXPECT_EQ(roundTrip(fresh, "b"), "echo b");
  }
  EXPECT_LE(server->clientCount(), kLimit);
}

// Connections that sent nothing, or drip a line without ending it, give way to a new client once
// they have been idle for the server's bound; one that owes an answer never does, and with no
// connection to give way the new client is told that the server is busy.
TEST_F(MCPSocketServerTest, IdleOrDrippingConnectionsGiveWayToANewClient) {
  ASSERT_TRUE(server->start());
  const std::size_t limit = MCPSocketServer::defaultMaxConnections;
  SocketClient holder(socketPath);
  holder.send("hold\n");
  // The others as bare sockets: a client that gave way is simply closed under them.
  std::vector<int> crowd;
  auto drip = [&](std::string_view bytes) {
    for (std::size_t i = 1; i < crowd.size(); i += 2) (void)::send(crowd[i], bytes.data(), bytes.size(), MSG_NOSIGNAL);
  };
  for (std::size_t i = 1; i < limit; ++i) crowd.push_back(connectUnixSocket(socketPath));
  drip("{\"jsonrpc\":\"2.0\",\"id\":");
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == limit && handler->held.size() == 1; }));

  {
    SCOPED_TRACE("not idle for long enough");
    server->setIdleSeconds(3600);
    SocketClient late(socketPath);
    ASSERT_TRUE(waitFor([&] { return late.poll(); }));
    ASSERT_EQ(late.lines().size(), 1u);
    EXPECT_EQ(late.lines()[0] + "\n", MCPSocketServer::busyLine());
  }

  server->setIdleSeconds(0);
  for (int round = 0; round < 3; ++round) {
    drip("1");
    SocketClient fresh(socketPath);
    EXPECT_EQ(roundTrip(fresh, "ping"), "echo ping");
    EXPECT_LE(server->clientCount(), limit);
  }
  // The one that owes an answer is still there, and gets it.
  handler->held[0]("late\n");
  ASSERT_TRUE(waitFor([&] {
    holder.poll();
    return !holder.lines().empty();
  }));
  EXPECT_EQ(holder.lines()[0], "late");
  for (int fd : crowd) ::close(fd);
}

// Writes each line's answer in pieces at moments the test picks: line "a<k>/<n>" is answered
// "a<k>/<n>:0,1,…,n-1" in n pieces.
class PieceHandler : public MCPLineHandler {
 public:
  struct Open {
    std::string line;
    int pieces;
    int written;
    std::shared_ptr<MCPAnswerStream> stream;
  };

  void handle(std::string, std::shared_ptr<MCPSession>, Reply reply) override { reply(std::nullopt); }
  void serve(std::unique_ptr<MCPReadLine> read, std::shared_ptr<MCPSession> session,
             std::shared_ptr<MCPAnswerStream> stream) override {
    const std::string line = textOf(read);
    if (line == "init") {
      session->initialized = initialized = true;
      return stream->end();
    }
    open.push_back({line, std::stoi(line.substr(line.find('/') + 1)), 0, std::move(stream)});
  }

  // The next piece of one open answer, made at once or `later` off the main queue; its end with the
  // last.
  void writeNext(std::size_t index, bool later = false) {
    Open& answer = open[index];
    std::string piece = answer.written == 0 ? answer.line + ":" : "";
    piece += std::to_string(answer.written++);
    piece += answer.written == answer.pieces ? "\n" : ",";
    if (later) {
      answer.stream->writeLater([piece = std::move(piece)] { return piece; });
    } else {
      answer.stream->write(std::move(piece));
    }
    if (answer.written < answer.pieces) return;
    answer.stream->end();
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(index));
  }

  std::vector<Open> open;
  bool initialized = false;
};

// Against a model of what must arrive: requests, pieces of their answers and broadcasts come in a
// random order, the client reads at random moments or goes away at a random point; every line it
// gets is one whole answer or broadcast, each exactly once, and a client that went away leaves
// nothing behind.
TEST(MCPSocketServerModelTest, LinesNeverMixWhateverTheOrder) {
  for (unsigned round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937 random(round);
    auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    TempDir dir;
    auto handler = std::make_shared<PieceHandler>();
    MCPSocketServer server(dir / "mcp.sock", handler);
    ASSERT_TRUE(server.start());
    SocketClient client(dir / "mcp.sock");
    client.send("init\n");
    ASSERT_TRUE(waitFor([&] { return handler->initialized; }));
    const bool killed = chance(30);
    const unsigned killAt = random() % 80;
    std::multiset<std::string> expected;
    for (unsigned step = 0, sent = 0; step < 80; ++step) {
      if (killed && step == killAt) client.close();
      if (chance(30)) {
        const int pieces = 1 + static_cast<int>(random() % 4);
        std::string line = "a" + std::to_string(sent++) + "/" + std::to_string(pieces);
        if (client.isConnected()) client.send(line + "\n");
        std::string answer = line + ":";
        for (int i = 0; i < pieces; ++i) answer += std::to_string(i) + (i + 1 < pieces ? "," : "");
        expected.insert(answer);
      } else if (chance(15)) {
        std::string line = "b" + std::to_string(step);
        server.broadcast(line + "\n");
        expected.insert(line);
      } else if (!handler->open.empty()) {
        const std::size_t index = random() % handler->open.size();
        handler->writeNext(index, chance(50));
      }
      if (chance(40)) testing::drainMain();
      if (chance(30)) client.poll();
    }
    // What is still open is answered to the end.
    auto answerAll = [&] {
      while (!handler->open.empty()) handler->writeNext(0);
    };
    if (!killed) {
      ASSERT_TRUE(waitFor([&] {
        answerAll();
        client.poll();
        return client.lines().size() >= expected.size();
      }));
      EXPECT_EQ(std::multiset<std::string>(client.lines().begin(), client.lines().end()), expected);
      EXPECT_TRUE(client.partial().empty());
    } else {
      ASSERT_TRUE(waitFor([&] {
        answerAll();
        return server.clientCount() == 0;
      }));
      for (const auto& line : client.lines()) EXPECT_TRUE(expected.contains(line)) << line;
    }
    EXPECT_EQ(server.backlogBytes(), 0u);
  }
}

// A line whose answer is made off the main queue keeps its place: a quick answer that completes
// while the first is still being made goes out after it.
TEST(MCPSocketServerOrderTest, AnAnswerMadeLaterKeepsItsPlaceBeforeAQuickOne) {
  struct Handler : MCPLineHandler {
    void handle(std::string, std::shared_ptr<MCPSession>, Reply reply) override { reply(std::nullopt); }
    void serve(std::unique_ptr<MCPReadLine> read, std::shared_ptr<MCPSession>,
               std::shared_ptr<MCPAnswerStream> stream) override {
      const std::string line = textOf(read);
      if (line == "big") {
        stream->writeLater([this] {
          std::unique_lock lock(mutex);
          changed.wait_for(lock, std::chrono::seconds(static_cast<int>(kWait)), [this] { return released; });
          return std::string(1u << 20, 'b') + "\n";
        });
      } else {
        stream->write(line + "\n");
        quickWritten = true;
      }
      stream->end();
    }
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool quickWritten = false;  // main queue
  };
  TempDir dir;
  auto handler = std::make_shared<Handler>();
  MCPSocketServer server(dir / "mcp.sock", handler);
  ASSERT_TRUE(server.start());
  SocketClient client(dir / "mcp.sock");
  client.send("big\nquick\n");
  ASSERT_TRUE(waitFor([&] { return handler->quickWritten; }));
  handler->release();
  ASSERT_TRUE(waitFor([&] {
    client.poll();
    return client.lines().size() >= 2;
  }));
  EXPECT_EQ(client.lines()[0], std::string(1u << 20, 'b'));
  EXPECT_EQ(client.lines()[1], "quick");
}

}  // namespace
}  // namespace sorvex
