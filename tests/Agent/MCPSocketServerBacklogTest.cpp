#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "AgentToolFixture.h"
#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::SocketClient;
using Connection = MCPSocketConnection;

constexpr std::int64_t kWindow = 262'144;

// The real server behind the real socket, with a file whose every read fills the largest window.
class MCPSocketServerBacklogTest : public testing::AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    big = dir.write("home/big.txt", std::string(kWindow, 'x'));
    socketPath = dir / "support" / "mcp.sock";
    // The fixture's server outlives the socket server, declared after it.
    std::shared_ptr<MCPLineHandler> handler(server.get(), [](MCPLineHandler*) {});
    sockets = std::make_unique<MCPSocketServer>(socketPath, handler);
    ASSERT_TRUE(sockets->start());
  }
  void TearDown() override { sockets.reset(); }

  std::string readRequest(std::int64_t id) const {
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "read_text"}, {"arguments", {{"path", big.string()}, {"max_bytes", kWindow}}}}}};
    return request.dump() + "\n";
  }

  std::filesystem::path big;
  std::filesystem::path socketPath;
  std::unique_ptr<MCPSocketServer> sockets;
};

// Sends requests as long as the socket takes them and never reads an answer.
struct DeafClient {
  explicit DeafClient(const std::filesystem::path& path) : fd(connectUnixSocket(path)) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~DeafClient() {
    if (fd >= 0) ::close(fd);
  }
  // True when the socket took nothing more.
  bool push(const std::function<std::string()>& nextRequest) {
    while (true) {
      if (unsent.empty()) unsent = nextRequest();
      ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      unsent.erase(0, static_cast<std::size_t>(n));
    }
  }
  int fd;
  std::string unsent;
};

TEST_F(MCPSocketServerBacklogTest, ClientsThatNeverReadHoldABoundedBacklogAndOthersAreStillServed) {
  SocketClient probe(socketPath);
  probe.send(readRequest(0));
  ASSERT_TRUE(runMainUntil([&] { return probe.poll() || !probe.lines().empty(); }, testing::kPatience));
  ASSERT_EQ(probe.lines().size(), 1u);
  const std::size_t answerBytes = probe.lines()[0].size() + 1;
  ASSERT_GT(answerBytes, static_cast<std::size_t>(kWindow));

  constexpr int kDeaf = 4;
  const std::size_t bound = kDeaf * (Connection::maxBacklogBytes + Connection::maxLinesInFlight * answerBytes);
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

}  // namespace
}  // namespace sorvex
