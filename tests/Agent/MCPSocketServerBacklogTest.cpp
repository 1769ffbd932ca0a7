#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MCPSocketFixture.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::DeafClient;
using testing::SocketClient;
using Connection = MCPSocketConnection;

constexpr std::int64_t kWindow = 262'144;

// The real server behind the real socket, with a file whose every read fills the largest window.
class MCPSocketServerBacklogTest : public testing::MCPSocketFixture {
 protected:
  void SetUp() override {
    // A log that holds every call these tests make, so that it counts them.
    log = std::make_shared<AgentActivityLog>(1000);
    server = std::make_shared<MCPServer>(host, log);
    MCPSocketFixture::SetUp();
    big = dir.write("home/big.txt", std::string(kWindow, 'x'));
  }

  std::string readRequest(std::int64_t id, std::int64_t bytes = kWindow) const {
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "read_text"}, {"arguments", {{"path", big.string()}, {"max_bytes", bytes}}}}}};
    return request.dump() + "\n";
  }

  std::filesystem::path big;
};

TEST_F(MCPSocketServerBacklogTest, ClientsThatNeverReadHoldABoundedBacklogAndOthersAreStillServed) {
  SocketClient probe(socketPath);
  probe.send(readRequest(0));
  ASSERT_TRUE(runMainUntil([&] { return probe.poll() || !probe.lines().empty(); }, testing::kPatience));
  ASSERT_EQ(probe.lines().size(), 1u);
  const std::size_t answerBytes = probe.lines()[0].size() + 1;
  ASSERT_GT(answerBytes, static_cast<std::size_t>(kWindow));

  constexpr int kDeaf = 4;
  const std::size_t bound = kDeaf * (Connection::maxBacklogBytes + Connection::maxRequestsInFlight * answerBytes);
  std::vector<std::unique_ptr<DeafClient>> deaf;
  for (int i = 0; i < kDeaf; ++i) deaf.push_back(std::make_unique<DeafClient>(socketPath));
  std::int64_t nextID = 1;
  auto nextRequest = [&] { return readRequest(nextID++); };

  // Every deaf client ends with a full backlog that its socket no longer takes requests past.
  std::size_t largest = 0;
  bool settled = runMainUntil(
      [&] {
        bool blocked = true;
        for (auto& client : deaf) blocked = client->push(nextRequest) && blocked;
        largest = std::max(largest, sockets->backlogBytes());
        return largest > bound || (blocked && sockets->backlogBytes() >= kDeaf * Connection::maxBacklogBytes);
      },
      120);
  ASSERT_TRUE(settled) << "backlog " << sockets->backlogBytes();
  EXPECT_LE(largest, bound);

  SocketClient fresh(socketPath);
  fresh.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
  ASSERT_TRUE(runMainUntil(
      [&] {
        for (auto& client : deaf) client->push(nextRequest);
        largest = std::max(largest, sockets->backlogBytes());
        return fresh.poll() || !fresh.lines().empty();
      },
      testing::kPatience));
  ASSERT_EQ(fresh.lines().size(), 1u);
  EXPECT_EQ(json::parse(fresh.lines()[0]), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_LE(largest, bound);
}

TEST_F(MCPSocketServerBacklogTest, ASlowReaderGetsEveryAnswer) {
  constexpr int kRequests = 40;  // ten MiB of answers: more than one backlog
  SocketClient slow(socketPath);
  for (int id = 1; id <= kRequests; ++id) slow.send(readRequest(id));
  // Held back until the server has stopped at its bound.
  ASSERT_TRUE(runMainUntil([&] { return sockets->backlogBytes() > Connection::maxBacklogBytes; }, testing::kPatience));
  slow.shutdownWriting();
  ASSERT_TRUE(runMainUntil([&] { return slow.poll(); }, 120)) << "the server closes after the last answer";
  std::set<std::int64_t> ids;
  for (const auto& line : slow.lines()) {
    auto answer = json::parse(line);
    EXPECT_EQ(answer["result"]["structuredContent"]["bytes_read"], kWindow);
    ids.insert(answer["id"].get<std::int64_t>());
  }
  EXPECT_EQ(slow.lines().size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(slow.partial().empty());
}

// One line asking for far more than the bound: its members start only while the client's answers
// fit, so the server holds the bound, a fresh client is answered meanwhile, and the batch goes on
// as soon as the client reads.
TEST_F(MCPSocketServerBacklogTest, ABatchLineStaysWithinTheBoundOfAClientThatDoesNotRead) {
  constexpr std::int64_t kSmallWindow = 32'768;
  constexpr int kMembers = 120;
  SocketClient probe(socketPath);
  probe.send(readRequest(0, kSmallWindow));
  ASSERT_TRUE(runMainUntil([&] { return probe.poll() || !probe.lines().empty(); }, testing::kPatience));
  const std::size_t answerBytes = probe.lines().at(0).size();
  const std::size_t bound = Connection::maxBacklogBytes + Connection::maxRequestsInFlight * answerBytes;
  ASSERT_GT(kMembers * answerBytes, bound + bound / 2) << "the batch's answer is far beyond the bound";

  std::string batch = "[";
  for (int id = 1; id <= kMembers; ++id) {
    std::string member = readRequest(id, kSmallWindow);
    member.pop_back();
    batch += (id > 1 ? "," : "") + member;
  }
  batch += "]\n";
  const std::size_t callsBefore = log->count();
  DeafClient deaf(socketPath);
  deaf.unsent = batch;
  std::size_t largest = 0;
  ASSERT_TRUE(runMainUntil(
      [&] {
        largest = std::max(largest, sockets->backlogBytes());
        return deaf.flush() && sockets->backlogBytes() > Connection::maxBacklogBytes;
      },
      testing::kPatience));

  SocketClient fresh(socketPath);
  fresh.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
  ASSERT_TRUE(runMainUntil(
      [&] {
        largest = std::max(largest, sockets->backlogBytes());
        return fresh.poll() || !fresh.lines().empty();
      },
      testing::kPatience));
  EXPECT_EQ(fresh.lines().at(0), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  EXPECT_LE(largest, bound);
  EXPECT_LT(log->count() - callsBefore, static_cast<std::size_t>(kMembers)) << "members wait for the client";

  // Once the client reads, the rest of the batch runs and its one answer comes whole, in order.
  ::shutdown(deaf.fd, SHUT_WR);
  ASSERT_TRUE(runMainUntil(
      [&] {
        largest = std::max(largest, sockets->backlogBytes());
        return deaf.drain();
      },
      testing::kPatience));
  EXPECT_LE(largest, bound);
  const std::string& answer = deaf.received;
  ASSERT_TRUE(answer.starts_with("[{") && answer.ends_with("}]\n")) << answer.substr(0, 200);
  EXPECT_EQ(answer.find('\n'), answer.size() - 1);
  std::size_t at = 0;
  for (int id = 1; id <= kMembers; ++id) {
    std::string member = (id > 1 ? "},{" : "[{") + std::string(R"("id":)") + std::to_string(id) + ",";
    at = answer.find(member, at);
    ASSERT_NE(at, std::string::npos) << "member " << id;
  }
  EXPECT_EQ(log->count() - callsBefore, static_cast<std::size_t>(kMembers));
}

// A batch of more than maxBatchMembers members is refused whole with one error, without running
// any of them (the limit itself is the reader's, tested with the reader).
TEST_F(MCPSocketServerBacklogTest, ABatchOverTheMemberLimitIsRefusedWhole) {
  std::string over = "[";
  for (std::size_t i = 0; i < MCPServer::maxBatchMembers; ++i) over += "[],";
  over += R"({"jsonrpc":"2.0","id":1,"method":"ping"}])";
  DeafClient client(socketPath);
  client.unsent = over + "\n" + R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n";
  ASSERT_TRUE(runMainUntil([&] { return client.flush(); }, testing::kPatience));
  ::shutdown(client.fd, SHUT_WR);
  ASSERT_TRUE(runMainUntil([&] { return client.drain(); }, testing::kPatience));
  EXPECT_EQ(client.received,
            R"({"error":{"code":-32600,"message":"Invalid Request: batch of more than 100000 members"},"id":null,"jsonrpc":"2.0"})" "\n"
            R"({"id":"after","jsonrpc":"2.0","result":{}})" "\n");
}

// A client that has finished its handshake and does not read holds a bounded backlog whatever
// is broadcast; what was kept back comes once it reads, each distinct line once.
TEST_F(MCPSocketServerBacklogTest, BroadcastsToAClientThatDoesNotReadStayWithinItsBound) {
  DeafClient deaf(socketPath);
  std::string requests = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  // Answers written on the main queue, so that the backlog stands still once the main queue has run:
  // a tool's answer would still grow it while its connection encodes it.
  const std::string method(65'536, 'x');
  for (int id = 1; id <= 90; ++id) {
    requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
  }
  deaf.unsent = requests;
  ASSERT_TRUE(runMainUntil(
      [&] {
        deaf.flush();
        return sockets->backlogBytes() > Connection::maxBacklogBytes;
      },
      testing::kPatience));
  testing::drainMain();
  const std::size_t before = sockets->backlogBytes();
  const std::string& notice = MCPServer::toolsListChangedNotification();
  for (int i = 0; i < 10'000; ++i) sockets->broadcast(notice);
  const std::string other = "{\"jsonrpc\":\"2.0\",\"method\":\"other\"}\n";
  sockets->broadcast(other);
  EXPECT_LE(sockets->backlogBytes(), before);

  ::shutdown(deaf.fd, SHUT_WR);
  ASSERT_TRUE(runMainUntil([&] { return deaf.drain(); }, testing::kPatience));
  const std::string& received = deaf.received;
  std::size_t notices = 0, others = 0;
  for (std::size_t at = received.find(notice); at != std::string::npos; at = received.find(notice, at + 1)) ++notices;
  for (std::size_t at = received.find(other); at != std::string::npos; at = received.find(other, at + 1)) ++others;
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(others, 1u);
}

// The real server, whose reading of a long line waits until the test lets it go on.
class GatedReader : public MCPLineHandler {
 public:
  explicit GatedReader(MCPServer& inner) : inner_(inner) {}

  void handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) override {
    inner_.handle(std::move(line), std::move(session), std::move(reply));
  }
  std::unique_ptr<MCPReadLine> read(std::string line) const override {
    if (line.size() > MCPMemoryBudget::floorBytes) {
      std::unique_lock lock(mutex_);
      reading_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(static_cast<int>(testing::kPatience)), [&] { return released_; });
    }
    return inner_.read(std::move(line));
  }
  void serve(std::unique_ptr<MCPReadLine> line, std::shared_ptr<MCPSession> session,
             std::shared_ptr<MCPAnswerStream> stream) override {
    inner_.serve(std::move(line), std::move(session), std::move(stream));
  }

  bool isReading() const {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  MCPServer& inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool reading_ = false;
  bool released_ = false;
};

// A 28 MiB line is read (parsed) off the main queue: while it is being read, the main queue
// answers another client; its own answer comes once it has been read, and what it took of the
// budget is given back.
TEST_F(MCPSocketServerBacklogTest, ALongLineIsReadOffTheMainQueue) {
  auto gated = std::make_shared<GatedReader>(*server);
  MCPSocketServer gatedSockets(dir / "gated.sock", gated);
  ASSERT_TRUE(gatedSockets.start());
  std::string line = R"({"jsonrpc":"2.0","id":"long","method":"ping","params":{"text":")";
  line.append(28u << 20, 't');
  line += "\"}}\n";
  DeafClient sender(dir / "gated.sock");
  sender.unsent = std::move(line);
  ASSERT_TRUE(runMainUntil([&] { return gatedSockets.clientCount() == 1; }, testing::kPatience));
  ASSERT_TRUE(runMainUntil([&] { return sender.flush() && gated->isReading(); }, testing::kPatience));

  SocketClient fresh(dir / "gated.sock");
  fresh.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
  ASSERT_TRUE(runMainUntil([&] { return fresh.poll() || !fresh.lines().empty(); }, testing::kPatience))
      << "the main queue answers while the long line is read";
  EXPECT_EQ(fresh.lines().at(0), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  EXPECT_GT(gatedSockets.budget()->poolUsed(), 0u) << "the line being read counts against the budget";

  gated->release();
  ASSERT_TRUE(runMainUntil([&] { return sender.drain() || sender.received.find('\n') != std::string::npos; },
                           testing::kPatience));
  EXPECT_EQ(sender.received, R"({"id":"long","jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_TRUE(runMainUntil([&] { return gatedSockets.budget()->poolUsed() == 0; }, testing::kPatience));
}

// Many clients each sending one endless line share one budget: once the pool is spent, one line
// waits for room and every other that would have to wait is refused and read on to its line feed
// without being kept, so that what they hold stays within the pool, far short of what they sent,
// while a client with a small request is still answered; what they held is given back when they
// go.
TEST_F(MCPSocketServerBacklogTest, UnfinishedLinesOfManyClientsShareOneBudget) {
  constexpr std::size_t kPool = 16u << 20;
  constexpr int kClients = 8;
  constexpr std::size_t kCap = 8u << 20;  // each stops offering there, budget or not
  auto budget = MCPMemoryBudget::make(kPool);
  MCPSocketServer shared(dir / "shared.sock", server,
                         budget);
  ASSERT_TRUE(shared.start());
  std::vector<std::unique_ptr<DeafClient>> greedy;
  std::vector<std::size_t> sent(kClients, 0);
  for (int i = 0; i < kClients; ++i) greedy.push_back(std::make_unique<DeafClient>(dir / "shared.sock"));
  ASSERT_TRUE(runMainUntil([&] { return shared.clientCount() == kClients; }, testing::kPatience));
  const std::string chunk(65'536, 'x');
  // Each client offers its line until the socket takes no more or it reaches its cap.
  auto offer = [&] {
    for (int i = 0; i < kClients; ++i) {
      while (sent[i] < kCap) {
        ssize_t n = ::send(greedy[i]->fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent[i] += static_cast<std::size_t>(n);
      }
    }
  };
  std::size_t largest = 0;
  ASSERT_TRUE(runMainUntil(
      [&] {
        offer();
        largest = std::max(largest, budget->poolUsed());
        return std::all_of(sent.begin(), sent.end(), [&](std::size_t bytes) { return bytes >= kCap; });
      },
      testing::kPatience))
      << "pool " << budget->poolUsed();
  EXPECT_LE(largest, kPool);
  // Whether a line still holds pool room now depends on the order the server read them in (a line
  // that outgrew what was left is refused and gives its room back); that one was kept beyond its
  // floor does not.
  EXPECT_GT(budget->peakBytes(), MCPMemoryBudget::floorBytes) << "the lines kept are held";
  EXPECT_LE(budget->peakBytes(), kPool + kClients * MCPMemoryBudget::floorBytes) << "of " << kClients * kCap << " sent";

  SocketClient fresh(dir / "shared.sock");
  fresh.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
  ASSERT_TRUE(runMainUntil([&] { return fresh.poll() || !fresh.lines().empty(); }, testing::kPatience));
  EXPECT_EQ(fresh.lines().at(0), R"({"id":"p","jsonrpc":"2.0","result":{}})");

  greedy.clear();
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0 && shared.clientCount() == 1; }, testing::kPatience));
}

// Clients that never read, each asking for the largest read_text windows over and over: each
// request's work is counted against the one budget before the tool runs, so that what the server
// counts stays within the pool and the connections' floors, and a fresh client is still served.
TEST_F(MCPSocketServerBacklogTest, TheToolWorkOfACrowdStaysWithinOneBudget) {
  constexpr std::size_t kPool = 4u << 20;
  constexpr int kClients = 8;
  auto budget = MCPMemoryBudget::make(kPool);
  MCPSocketServer shared(dir / "crowd.sock", server,
                         budget);
  ASSERT_TRUE(shared.start());
  std::vector<std::unique_ptr<DeafClient>> deaf;
  for (int i = 0; i < kClients; ++i) deaf.push_back(std::make_unique<DeafClient>(dir / "crowd.sock"));
  ASSERT_TRUE(runMainUntil([&] { return shared.clientCount() == kClients; }, testing::kPatience));
  std::int64_t nextID = 1;
  auto nextRequest = [&] { return readRequest(nextID++); };
  // Until no client's socket takes more and every client has had answers made.
  ASSERT_TRUE(runMainUntil(
      [&] {
        bool blocked = true;
        for (auto& client : deaf) blocked = client->push(nextRequest) && blocked;
        return blocked && log->recent(1000).size() >= kClients;
      },
      120))
      << "calls answered " << log->recent(1000).size();

  SocketClient fresh(dir / "crowd.sock");
  fresh.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
  ASSERT_TRUE(runMainUntil(
      [&] {
        for (auto& client : deaf) client->push(nextRequest);
        return fresh.poll() || !fresh.lines().empty();
      },
      testing::kPatience));
  EXPECT_EQ(fresh.lines().at(0), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  // What moves between counts on the main queue: one answer made while its work is still held.
  const std::size_t slack = 2u << 20;
  EXPECT_LE(budget->peakBytes(), kPool + (kClients + 1) * MCPMemoryBudget::floorBytes + slack);
  EXPECT_GE(budget->peakBytes(), kPool / 2) << "the crowd came near its budget";

  // Every connection of the crowd ends when its client goes.
  deaf.clear();
  fresh.close();
  EXPECT_TRUE(runMainUntil([&] { return shared.clientCount() == 0; }, testing::kPatience));
}

// Clients that never read, each with one search whose work is beyond its floor: none starts
// beyond the budget for being its client's first, so together they stay within the pool.
TEST_F(MCPSocketServerBacklogTest, FirstRequestsOfACrowdWaitForTheBudget) {
  constexpr std::size_t kPool = 4u << 20;
  constexpr int kClients = 16;
  const json arguments = {{"in", home.string()}, {"mask", "*"}, {"max_results", 800}};
  const std::size_t work = MCPServer::workBytes("search_files", MCPToolArguments(arguments));
  ASSERT_GT(work, MCPMemoryBudget::floorBytes + kPool / 2) << "two cannot run at once";
  ASSERT_TRUE(MCPMemoryBudget::make(kPool)->couldHold(work)) << "one can";
  auto budget = MCPMemoryBudget::make(kPool);
  MCPSocketServer shared(dir / "first.sock", server, budget);
  ASSERT_TRUE(shared.start());
  std::vector<std::unique_ptr<DeafClient>> deaf;
  for (int i = 0; i < kClients; ++i) {
    deaf.push_back(std::make_unique<DeafClient>(dir / "first.sock"));
    json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                    {"params", {{"name", "search_files"}, {"arguments", arguments}}}};
    deaf.back()->unsent = request.dump() + "\n";
  }
  const std::size_t callsBefore = log->count();
  ASSERT_TRUE(runMainUntil(
      [&] {
        bool sent = true;
        for (auto& client : deaf) sent = client->flush() && sent;
        return sent && log->count() - callsBefore == kClients;
      },
      testing::kPatience))
      << "calls answered " << log->count() - callsBefore;
  EXPECT_LE(budget->peakBytes(), kPool + kClients * MCPMemoryBudget::floorBytes);
  deaf.clear();
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience));
}

// Answers that grow with what they find are made a piece at a time as their client takes them: a
// client that reads slowly never has the server hold the whole of one, and the pieces make the
// line the server writes whole.
TEST_F(MCPSocketServerBacklogTest, LargeToolAnswersAreMadeAsTheClientTakesThem) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += "needle " + std::string(380, 'y') + "\n";
  for (int i = 0; i < 40; ++i) dir.write("home/found/f" + std::to_string(i) + ".txt", lines);
  for (int i = 0; i < 2000; ++i) dir.write("home/many/entry-with-a-long-name-" + std::to_string(i), "");
  struct Case {
    std::string tool;
    json arguments;
  };
  const Case cases[] = {
      {"read_text", {{"path", big.string()}, {"max_bytes", kWindow}}},
      {"search_files",
       {{"in", (dir.path() / "home/found").string()}, {"text", "needle"}, {"max_hits_per_file", 50},
        {"max_results", 2000}}},
      {"list_panel", {{"path", (dir.path() / "home/many").string()}, {"max_entries", 2000}}},
  };
  for (const auto& c : cases) {
    json request = {{"jsonrpc", "2.0"}, {"id", c.tool}, {"method", "tools/call"},
                    {"params", {{"name", c.tool}, {"arguments", c.arguments}}}};
    DeafClient client(socketPath);
    client.unsent = request.dump() + "\n";
    std::size_t largest = 0;
    char buffer[16384];
    ASSERT_TRUE(runMainUntil(
        [&] {
          client.flush();
          largest = std::max(largest, sockets->unsentBytes());
          ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) client.received.append(buffer, static_cast<std::size_t>(n));
          return client.received.ends_with("\n");
        },
        120))
        << c.tool;
    ASSERT_GT(client.received.size(), 4 * MCPWire::pieceBytes) << c.tool << " gives a large answer";
    EXPECT_LE(largest, 2 * MCPWire::pieceBytes) << c.tool;
    json answer = json::parse(client.received);
    EXPECT_EQ(answer["id"], c.tool);
    const json& result = answer["result"];
    ASSERT_FALSE(result.value("isError", true)) << c.tool << ": " << result.dump().substr(0, 300);
    if (c.tool == "search_files") {
      EXPECT_EQ(result["structuredContent"]["count"], 40);
      EXPECT_EQ(result["structuredContent"]["matches"][0]["hits"].size(), 50u);
      EXPECT_EQ(result["content"][0]["text"], MCPWire::jsonText(result["structuredContent"]));
    } else {
      std::optional<std::string> whole;
      server->handle(request.dump(), session, [&](std::optional<std::string> line) { whole = line.value_or(""); });
      ASSERT_TRUE(runMainUntil([&] { return whole.has_value(); }, testing::kPatience));
      EXPECT_EQ(client.received, *whole) << c.tool;
    }
  }
}

}  // namespace
}  // namespace sorvex
