#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    server = std::make_unique<MCPServer>(host, log);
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
  for (int id = 1; id <= 20; ++id) requests += readRequest(id);
  deaf.unsent = requests;
  ASSERT_TRUE(runMainUntil([&] { return deaf.flush() && sockets->backlogBytes() > Connection::maxBacklogBytes; },
                           testing::kPatience));
  testing::drainMain();
  const std::size_t before = sockets->backlogBytes();
  const std::string& notice = MCPServer::toolsListChangedNotification();
  for (int i = 0; i < 10'000; ++i) sockets->broadcast(notice);
  sockets->broadcast("{\"jsonrpc\":\"2.0\",\"method\":\"other\"}\n");
  EXPECT_LE(sockets->backlogBytes(), before);

  ::shutdown(deaf.fd, SHUT_WR);
  ASSERT_TRUE(runMainUntil([&] { return deaf.drain(); }, testing::kPatience));
  const std::string& received = deaf.received;
  std::size_t notices = 0, others = 0;
  for (std::size_t at = received.find(notice); at != std::string::npos; at = received.find(notice, at + 1)) ++notices;
  for (std::size_t at = received.find("\"other\""); at != std::string::npos; at = received.find("\"other\"", at + 1)) ++others;
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(others, 1u);
}

}  // namespace
}  // namespace sorvex
