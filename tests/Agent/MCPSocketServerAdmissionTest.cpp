#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MCPSocketFixture.h"
#include "Support/MainQueue.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::DeafClient;
using testing::SocketClient;

std::string ping(const std::string& id, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":)" + params + "}\n";
}

std::string pong(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }

// A ping whose params hold `count` copies of `element`.
std::string bigPing(const std::string& id, std::string_view element, std::size_t count) {
  std::string params = "[";
  params.reserve(count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) params += ',';
    params += element;
  }
  return ping(id, params + "]");
}

// Sends one line and waits for the client's next line.
std::string roundTrip(SocketClient& client, const std::string& line) {
  const std::size_t before = client.lines().size();
  client.send(line);
  EXPECT_TRUE(runMainUntil([&] { return client.poll() || client.lines().size() > before; }, testing::kPatience));
  return client.lines().size() > before ? client.lines()[before] : std::string();
}

// One line's answer, whole, for a test that serves a line without a socket.
class WholeLine final : public MCPAnswerStream {
 public:
  explicit WholeLine(std::optional<std::string>& line) : line_(line) {}
  bool hasRoom(std::size_t) const override { return true; }
  void whenRoom(std::function<void()> resume, std::size_t) override { resume(); }
  void requestStarted(std::size_t) override {}
  void requestAnswered(std::size_t) override {}
  void write(std::string bytes) override { text_ += bytes; }
  void writeInPieces(std::function<bool(std::string&)> pieces, std::size_t, std::size_t) override {
    while (pieces(text_)) {
    }
  }
  void end() override { line_ = text_; }

 private:
  std::optional<std::string>& line_;
  std::string text_;
};

// The real server behind a socket whose connections share a budget of the test's size.
class MCPSocketServerAdmissionTest : public testing::MCPSocketFixture {
 protected:
  std::unique_ptr<MCPSocketServer> serveWith(std::size_t poolBytes, const std::string& name) {
    budget = MCPMemoryBudget::make(poolBytes);
    auto sockets = std::make_unique<MCPSocketServer>(dir / name, server, budget);
    EXPECT_TRUE(sockets->start());
    return sockets;
  }

  std::shared_ptr<MCPMemoryBudget> budget;
};

// Two lines that reading would each need most of the pool for, sent at once: each takes the pool
// in its turn, so both are answered, and the server never holds more than its budget.
TEST_F(MCPSocketServerAdmissionTest, TwoBigLinesAtOnceAreBothAnswered) {
  constexpr std::size_t kPool = 16u << 20;
  auto shared = serveWith(kPool, "two.sock");
  const std::string first = bigPing("1", "0", 400'000);
  ASSERT_GT(server->readCost(first), kPool / 2) << "the two do not fit the pool together";
  ASSERT_LT(server->readCost(first) + first.size(), kPool) << "each fits alone";
  DeafClient a(dir / "two.sock");
  DeafClient b(dir / "two.sock");
  a.unsent = first;
  b.unsent = bigPing("2", "0", 400'000);
  ASSERT_TRUE(runMainUntil(
      [&] {
        const bool sent = a.flush() & b.flush();
        a.drain();
        b.drain();
        return sent && a.received.find('\n') != std::string::npos && b.received.find('\n') != std::string::npos;
      },
      testing::kPatience));
  EXPECT_EQ(a.received, pong("1") + "\n");
  EXPECT_EQ(b.received, pong("2") + "\n");
  EXPECT_LE(budget->peakBytes(), kPool + 2 * MCPMemoryBudget::floorBytes);
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience));
}

// On the server's own pool, with most of it held by work that ends by itself: two 24 MiB lines
// received at once both wait for their room, neither refused for the other, and are both answered
// once the room comes.
TEST_F(MCPSocketServerAdmissionTest, TwoBigLinesWaitSideBySideForTheirTurn) {
  auto shared = serveWith(MCPMemoryBudget::defaultPoolBytes, "turns.sock");
  const std::string first = ping("1", "[\"" + std::string(24u << 20, 'x') + "\"]");
  const std::size_t cost = server->readCost(first);
  // What a received line's buffer holds at most: the longest line kept and one read.
  constexpr std::size_t kText = (MCPSocketConnection::maxLineBytes + MCPSocketConnection::readBytes) + 64;
  // Room for both lines' bytes as they grow, not for reading either of them.
  const std::size_t room = 2 * kText + (16u << 20);
  ASSERT_GT(cost, std::size_t{16} << 20);
  auto work = budget->open();
  ASSERT_TRUE(work->take(MCPMemoryBudget::floorBytes + budget->poolBytes() - room));
  DeafClient a(dir / "turns.sock");
  DeafClient b(dir / "turns.sock");
  a.unsent = first;
  b.unsent = ping("2", "[\"" + std::string(24u << 20, 'y') + "\"]");
  auto answered = [](const DeafClient& client) { return client.received.find('\n') != std::string::npos; };
  ASSERT_TRUE(runMainUntil(
      [&] {
        const bool sent = a.flush() & b.flush();
        a.drain();
        b.drain();
        return (sent && budget->waiting() == 2) || answered(a) || answered(b);
      },
      testing::kPatience));
  EXPECT_EQ(a.received, "") << "nothing answered while the room is held";
  EXPECT_EQ(b.received, "");

  work.reset();
  ASSERT_TRUE(runMainUntil(
      [&] {
        a.drain();
        b.drain();
        return answered(a) && answered(b);
      },
      testing::kPatience));
  EXPECT_EQ(a.received, pong("1") + "\n");
  EXPECT_EQ(b.received, pong("2") + "\n");
  EXPECT_LE(budget->peakBytes(), budget->poolBytes() + 3 * MCPMemoryBudget::floorBytes);
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience));
}

// A line that reading would need more for than one client may ever hold (1 MiB of empty objects
// takes about 30 MiB as read) is not read: each of its requests is refused at once with an error
// that says so, under its own id, and the connection serves on.
TEST_F(MCPSocketServerAdmissionTest, ALineThatCouldNeverFitIsRefusedAtOnce) {
  constexpr std::size_t kPool = 4u << 20;
  auto shared = serveWith(kPool, "never.sock");
  SocketClient client(dir / "never.sock");
  // Its lines are larger than the socket holds: they are sent once the server reads it.
  ASSERT_TRUE(runMainUntil([&] { return shared->clientCount() == 1; }, testing::kPatience));
  const std::string object = bigPing("\"obj\"", "{}", 350'000);
  ASSERT_GT(server->readCost(object), 16 * object.size()) << "far beyond sixteen times its length";
  const auto refused = json::parse(roundTrip(client, object));
  EXPECT_EQ(refused["id"], "obj");
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("Request too large: reading it would take "))
      << refused.dump();

  const std::string batch = "[" + bigPing("3", "[]", 200'000).substr(0, bigPing("3", "[]", 200'000).size() - 1) +
                            R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                            ping("4").substr(0, ping("4").size() - 1) + "]\n";
  const auto answers = json::parse(roundTrip(client, batch));
  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), 2u) << "one answer for each request, none for the notification";
  EXPECT_EQ(answers[0]["id"], 3);
  EXPECT_EQ(answers[1]["id"], 4);
  EXPECT_EQ(answers[1]["error"]["code"], -32000);

  EXPECT_EQ(roundTrip(client, ping("5")), pong("5"));
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience));
}

// The pool left beside the process's own room still reads the longest line the framing takes when
// it holds the costliest plain values, small numbers: one client sending it is served, not refused.
TEST_F(MCPSocketServerAdmissionTest, TheLongestLineOfSmallNumbersFitsTheDefaultPool) {
  const std::string line = bigPing("1", "0", (MCPSocketConnection::maxLineBytes - 64) / 2);
  ASSERT_LE(line.size(), MCPSocketConnection::maxLineBytes);
  // What a received line's buffer holds at most: the longest line kept and one read.
  constexpr std::size_t kText = MCPSocketConnection::maxLineBytes + MCPSocketConnection::readBytes;
  EXPECT_TRUE(MCPMemoryBudget::make()->couldHold(kText + server->readCost(line)))
      << (server->readCost(line) >> 20) << " MiB to read it";
}

// Of a line refused before its end, the id is kept where the bytes seen hold it whole and short:
// the request's own, never a part of one cut short, a null one, one inside the params or a batch's.
TEST_F(MCPSocketServerAdmissionTest, ALineRefusedMidwayKeepsTheIDItsBytesShowed) {
  const std::string longID = "\"" + std::string(MCPServer::maxKeptIDBytes, 'i') + "\"";
  const struct {
    std::string seen;
    std::string kept;  // the id as spelled; empty for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":42,"method":"ping","params":[1,2,)", "42"},
      {R"({"id" : "a\"b" ,"method":"ping")", R"("a\"b")"},
      {R"({"method":"ping","params":{"id":7},"id":{"k":[1]},"x":)", R"({"k":[1]})"},
      {R"({"id":1,"method":"ping","id":2,)", "2"},
      {R"({"jsonrpc":"2.0","id":12)", ""},
      {R"({"jsonrpc":"2.0","id":"ab)", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":[)", ""},
      {R"({"method":"ping","params":{"id":7,)", ""},
      {R"([{"id":1,"method":"ping"},{"id":2,)", ""},
      {R"({"id":)" + longID + ",", ""},
      {"", ""},
      {"\x01\x02{\"id\":1,", ""},
  };
  for (const auto& c : cases) {
    const std::string kept = server->keptOfRefused(c.seen);
    if (c.kept.empty()) {
      EXPECT_EQ(kept, "") << c.seen;
      continue;
    }
    EXPECT_EQ(kept, R"({"id":)" + c.kept + R"(,"method":""})") << c.seen;
    auto refused = server->refuse(kept, 0, 1u << 20);
    std::optional<std::string> answer;
    server->serve(std::move(refused), session, std::make_shared<WholeLine>(answer));
    ASSERT_TRUE(answer) << c.seen;
    const json parsed = json::parse(*answer);
    EXPECT_EQ(parsed["id"], json::parse(c.kept)) << c.seen;
    EXPECT_EQ(parsed["error"]["code"], -32000) << c.seen;
  }
}

// A line refused while it is received, because reading it would need the pool another line
// holds, is answered under the id its first bytes gave, so that a relay can settle what it owes.
TEST_F(MCPSocketServerAdmissionTest, ALineRefusedWhileReceivedIsAnsweredUnderItsID) {
  constexpr std::size_t kPool = 4u << 20;
  auto shared = serveWith(kPool, "midway.sock");
  DeafClient holder(dir / "midway.sock");
  DeafClient refused(dir / "midway.sock");
  ASSERT_TRUE(runMainUntil([&] { return shared->clientCount() == 2; }, testing::kPatience));
  // A line that holds part of the pool and is not finished yet.
  holder.unsent = R"({"jsonrpc":"2.0","id":"held","method":"ping","params":")" + std::string(3u << 19, 'h');
  ASSERT_TRUE(runMainUntil([&] { return holder.flush() && budget->poolUsed() >= (1u << 19); }, testing::kPatience));
  refused.unsent = R"({"jsonrpc":"2.0","id":"mine","method":"ping","params":")" + std::string(3u << 20, 'r') + "\"}\n";
  ASSERT_TRUE(runMainUntil(
      [&] {
        refused.flush();
        refused.drain();
        return refused.received.find('\n') != std::string::npos;
      },
      testing::kPatience));
  const json answer = json::parse(refused.received.substr(0, refused.received.find('\n')));
  EXPECT_EQ(answer["id"], "mine") << answer.dump();
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("Request refused: the server is short of memory"))
      << answer.dump();

  holder.unsent = "\"}\n";
  ASSERT_TRUE(runMainUntil(
      [&] {
        holder.flush();
        holder.drain();
        return holder.received.find('\n') != std::string::npos;
      },
      testing::kPatience));
  // Answered or refused as too large to read, but under its own id.
  EXPECT_EQ(json::parse(holder.received)["id"], "held") << holder.received;
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience));
}

// A client with small requests beside one that never reads what it asked for: its reads and its
// requests fit its own floor, so they are answered whatever the other holds.
TEST_F(MCPSocketServerAdmissionTest, SmallRequestsAreAnsweredBesideAClientThatNeverReads) {
  constexpr std::size_t kPool = 2u << 20;
  auto shared = serveWith(kPool, "small.sock");
  const auto file = dir.write("home/window.txt", std::string(256u << 10, 'w'));
  auto read = [&](const std::string& id, std::int64_t bytes) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                 {"params", {{"name", "read_text"}, {"arguments", {{"path", file.string()}, {"max_bytes", bytes}}}}}})
               .dump() +
           "\n";
  };
  DeafClient deaf(dir / "small.sock");
  int next = 0;
  ASSERT_TRUE(runMainUntil(
      [&] { return deaf.push([&] { return read("d" + std::to_string(next++), 256 << 10); }) && shared->backlogBytes() > 0 &&
                   budget->poolUsed() > 0; },
      testing::kPatience));

  SocketClient small(dir / "small.sock");
  const auto answer = json::parse(roundTrip(small, read("s", 100)));
  EXPECT_EQ(answer["id"], "s");
  EXPECT_EQ(answer["result"]["structuredContent"]["bytes_read"], 100);
  EXPECT_EQ(roundTrip(small, ping("\"p\"")), pong("\"p\""));
}

// Two lines that reading would each need most of the pool for, sent at once beside clients whose
// small requests each need work beyond their floor: every request is answered, its result or a
// refusal that says the server is short of memory, and no request waits for ever behind a line.
TEST_F(MCPSocketServerAdmissionTest, TwoBigLinesAndSmallRequestsAreAllAnswered) {
  constexpr std::size_t kPool = 16u << 20;
  auto shared = serveWith(kPool, "crowd.sock");
  const std::string first = bigPing("1", "0", 400'000);
  ASSERT_GT(server->readCost(first), kPool / 2) << "the two do not fit the pool together";
  DeafClient a(dir / "crowd.sock");
  DeafClient b(dir / "crowd.sock");
  a.unsent = first;
  b.unsent = bigPing("2", "0", 400'000);
  constexpr int kClients = 6;
  constexpr int kRequests = 3;
  std::vector<std::unique_ptr<DeafClient>> small;
  for (int i = 0; i < kClients; ++i) {
    small.push_back(std::make_unique<DeafClient>(dir / "crowd.sock"));
    for (int r = 0; r < kRequests; ++r) {
      // The state with 200 entries a panel: work of 2 MB, beyond a connection's floor.
      small.back()->unsent +=
          json({{"jsonrpc", "2.0"}, {"id", r}, {"method", "tools/call"}, {"params", {{"name", "get_state"}}}}).dump() +
          "\n";
    }
  }
  auto lines = [](const DeafClient& client) { return std::ranges::count(client.received, '\n'); };
  ASSERT_TRUE(runMainUntil(
      [&] {
        bool done = a.flush() & b.flush();
        a.drain();
        b.drain();
        done = done && lines(a) == 1 && lines(b) == 1;
        for (auto& client : small) {
          done = client->flush() && done;
          client->drain();
          done = done && lines(*client) == kRequests;
        }
        return done;
      },
      testing::kPatience));
  EXPECT_EQ(a.received, pong("1") + "\n");
  EXPECT_EQ(b.received, pong("2") + "\n");
  for (const auto& client : small) {
    std::istringstream answers(client->received);
    std::string line;
    std::set<int> ids;
    while (std::getline(answers, line)) {
      const json answer = json::parse(line);
      ids.insert(answer["id"].get<int>());
      if (answer.contains("error")) {
        EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("Request refused: the server is short of memory", 0), 0u);
      } else {
        EXPECT_EQ(answer["result"]["structuredContent"]["left"]["cwd"], home.string());
      }
    }
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2}));
  }
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0; }, testing::kPatience));
}

// At the connection limit, a client that stopped sending and does not read the answers it asked
// for gives way to a new client, while a quiet client that holds nothing keeps its place.
TEST_F(MCPSocketServerAdmissionTest, AHalfClosedClientThatDoesNotReadGivesWay) {
  sockets->setMaxConnections(2);
  sockets->setIdleSeconds(0);
  const auto file = dir.write("home/window.txt", std::string(256u << 10, 'w'));
  std::string requests;
  for (int i = 0; i < 24; ++i) {
    requests += json({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                      {"params", {{"name", "read_text"}, {"arguments", {{"path", file.string()}, {"max_bytes", 256 << 10}}}}}})
                    .dump() +
                "\n";
  }
  SocketClient quiet(socketPath);
  EXPECT_EQ(roundTrip(quiet, ping("1")), pong("1"));
  DeafClient halfClosed(socketPath);
  halfClosed.unsent = requests;
  ASSERT_TRUE(runMainUntil([&] { return halfClosed.flush(); }, testing::kPatience));
  ASSERT_EQ(::shutdown(halfClosed.fd, SHUT_WR), 0);
  ASSERT_TRUE(runMainUntil([&] { return sockets->backlogBytes() > 0 && sockets->clientCount() == 2; },
                           testing::kPatience));

  SocketClient fresh(socketPath);
  EXPECT_EQ(roundTrip(fresh, ping("2")), pong("2"));
  EXPECT_TRUE(runMainUntil([&] { return halfClosed.drain(); }, testing::kPatience)) << "closed under it";
  EXPECT_EQ(roundTrip(quiet, ping("3")), pong("3")) << "the quiet client kept its place";
  EXPECT_EQ(sockets->clientCount(), 2u);
}

// Half-closed clients that leave their answers unread in a full socket give way at once, not once
// they have been idle a while: a fresh client's ping is answered while every other place is still
// held by one. Both when every answer they are owed is made and only waits for them, and when more
// of their requests wait behind answers past the backlog's bound.
TEST_F(MCPSocketServerAdmissionTest, HalfClosedNonReadersGiveWayAtOnceToAFreshClient) {
  struct Shape {
    const char* name;
    std::size_t clients;
    int requests;
    std::size_t bytes;
  };
  const Shape shapes[] = {
      {"64 clients, every answer made", 64, 8, 64u << 10},
      {"4 clients, requests behind the backlog", 4, 24, 256u << 10},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto server = serveWith(MCPMemoryBudget::defaultPoolBytes, std::string("half-") + std::to_string(shape.clients));
    server->setMaxConnections(shape.clients);
    // Long enough that nothing in the test can have been idle for it.
    server->setIdleSeconds(3600);
    const auto file = dir.write("home/half.txt", std::string(shape.bytes, 'h'));
    std::string requests;
    for (int i = 0; i < shape.requests; ++i) {
      requests += json({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                        {"params", {{"name", "read_text"}, {"arguments", {{"path", file.string()}, {"max_bytes", shape.bytes}}}}}})
                      .dump() +
                  "\n";
    }
    const auto socket = dir / (std::string("half-") + std::to_string(shape.clients));
    std::vector<std::unique_ptr<DeafClient>> crowd;
    for (std::size_t i = 0; i < shape.clients; ++i) {
      crowd.push_back(std::make_unique<DeafClient>(socket));
      crowd.back()->unsent = requests;
      ASSERT_TRUE(runMainUntil([&] { return crowd.back()->flush(); }, testing::kPatience));
      ASSERT_EQ(::shutdown(crowd.back()->fd, SHUT_WR), 0);
    }
    ASSERT_TRUE(runMainUntil([&] { return server->clientCount() == shape.clients && server->backlogBytes() > 0; },
                             testing::kPatience));

    // A client told "busy" tries again, as the relay does, until the patience runs out.
    std::unique_ptr<SocketClient> fresh;
    std::string answer;
    ASSERT_TRUE(runMainUntil(
        [&] {
          if (!fresh) {
            fresh = std::make_unique<SocketClient>(socket);
            fresh->send(ping("9"));
          }
          const bool ended = fresh->poll();
          if (!fresh->lines().empty()) {
            answer = fresh->lines()[0];
            if (answer == pong("9")) return true;
            fresh.reset();
          } else if (ended) {
            fresh.reset();
          }
          return false;
        },
        testing::kPatience))
        << "last answer: " << answer;
    // One of them made room; every other one is still there, its answers still waiting.
    std::size_t closed = 0;
    for (auto& client : crowd) {
      char byte;
      if (::recv(client->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    EXPECT_LE(closed, 1u);
    EXPECT_EQ(server->clientCount(), shape.clients);
  }
}

// Clients that never read hold the pool with their answers and wait with more requests: a fresh
// client's request, which needs the pool too, is answered, the costliest of them giving way.
TEST_F(MCPSocketServerAdmissionTest, ClientsThatNeverReadGiveWayToARequestWaitingForThePool) {
  constexpr std::size_t kPool = 8u << 20;
  const auto file = dir.write("home/held.txt", std::string(256u << 10, 'h'));
  auto read = [&](const std::string& id) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                 {"params", {{"name", "read_text"}, {"arguments", {{"path", file.string()}, {"max_bytes", 256 << 10}}}}}})
               .dump() +
           "\n";
  };
  for (const std::size_t count : {3u, 8u}) {
    SCOPED_TRACE(count);
    const std::string name = "deaf-" + std::to_string(count);
    auto shared = serveWith(kPool, name);
    // Long enough that nothing in the test can have been idle for it.
    shared->setIdleSeconds(3600);
    std::vector<std::unique_ptr<DeafClient>> crowd;
    for (std::size_t i = 0; i < count; ++i) crowd.push_back(std::make_unique<DeafClient>(dir / name));
    int next = 0;
    std::vector<bool> full(count, false);
    ASSERT_TRUE(runMainUntil(
        [&] {
          for (std::size_t i = 0; i < count; ++i) {
            full[i] = crowd[i]->push([&] { return read("d" + std::to_string(next++)); });
          }
          return std::ranges::all_of(full, [](bool f) { return f; }) && budget->waiting() > 0;
        },
        testing::kPatience));

    // Its work (3 MiB for 600 results) needs the pool beside its floor.
    SocketClient fresh(dir / name);
    const auto answer = json::parse(
        roundTrip(fresh, json({{"jsonrpc", "2.0"}, {"id", "fresh"}, {"method", "tools/call"},
                               {"params", {{"name", "search_files"},
                                           {"arguments", {{"in", file.parent_path().string()}, {"mask", "*.txt"}, {"max_results", 600}}}}}})
                                 .dump() +
                             "\n"),
        nullptr, false);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["id"], "fresh");
    EXPECT_FALSE(answer["result"].value("isError", true)) << answer.dump();
    EXPECT_EQ(roundTrip(fresh, ping("\"p\"")), pong("\"p\""));
  }
}

// Whether a client leaves its answers unread takes two looks lookSeconds apart: one that takes
// something between them, however little, reads; one that takes nothing for as long does not; with
// nothing owed it is not judged, and a client gone is judged at once.
TEST(MCPSocketConnectionLookTest, TwoLooksApartTellAReaderFromANonReader) {
  using Judgement = MCPSocketConnection::Judgement;
  constexpr double kLook = MCPSocketConnection::lookSeconds;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto connection =
      MCPSocketConnection::make(1, pair[0], ::dup(pair[0]), std::make_shared<MCPSession>(1, "judged"));
  connection->start();
  const int client = pair[1];
  double now = 1000;
  EXPECT_EQ(connection->leavesAnswersUnread(now), Judgement::no) << "nothing owed";
  connection->send(std::string(8u << 20, 'x') + "\n");
  // The first look that finds the socket full cannot judge; nor can one too soon after it.
  ASSERT_TRUE(runMainUntil([&] { return connection->leavesAnswersUnread(now) == Judgement::unjudged; }, testing::kPatience));
  EXPECT_EQ(connection->leavesAnswersUnread(now + kLook / 2), Judgement::unjudged);
  // A little taken between two looks is reading: less waits in the socket, or more was written.
  std::string taken(64u << 10, '\0');
  ASSERT_EQ(::recv(client, taken.data(), taken.size(), MSG_WAITALL), static_cast<ssize_t>(taken.size()));
  now += kLook;
  EXPECT_EQ(connection->leavesAnswersUnread(now), Judgement::no);
  // Nothing taken for as long is not reading, once the writer has filled the socket again.
  ASSERT_TRUE(runMainUntil(
      [&] {
        now += kLook;
        return connection->leavesAnswersUnread(now) == Judgement::yes;
      },
      testing::kPatience));
  ::close(client);
  EXPECT_EQ(connection->leavesAnswersUnread(now), Judgement::yes) << "gone";
  connection->abort();
  testing::drainMain();
}

// A client that takes its answers slowly but steadily keeps its place while a fresh client's
// request waits for the pool beside a client that never reads, though its socket is found full at
// almost every look. The fresh request is answered, and so is every request of the slow one.
TEST_F(MCPSocketServerAdmissionTest, ASlowReaderKeepsItsPlaceBesideANonReader) {
  constexpr std::size_t kPool = 16u << 20;
  // About 2 MB of answers: less beyond its floor than the fresh request's 3 MiB of work needs
  // beyond its own.
  constexpr int kSlowRequests = 8;
  const auto file = dir.write("home/slow.txt", std::string(256u << 10, 's'));
  auto read = [&](const std::string& id, int bytes) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                 {"params", {{"name", "read_text"}, {"arguments", {{"path", file.string()}, {"max_bytes", bytes}}}}}})
               .dump() +
           "\n";
  };
  auto shared = serveWith(kPool, "slow.sock");
  shared->setIdleSeconds(3600);
  DeafClient deaf(dir / "slow.sock");
  DeafClient slow(dir / "slow.sock");
  for (int i = 0; i < kSlowRequests; ++i) slow.unsent += read("s" + std::to_string(i), 128 << 10);
  // A few KB every few milliseconds: what fell due since its last read, so that a test thread held
  // up reads at the same pace on average.
  constexpr std::size_t kBytesPerMillisecond = 1024;
  auto lastRead = std::chrono::steady_clock::now();
  bool slowEnded = false;
  auto readSlowly = [&] {
    const auto now = std::chrono::steady_clock::now();
    std::size_t due = kBytesPerMillisecond * static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRead).count());
    if (due < 4096) return;
    lastRead = now;
    char buffer[1 << 16];
    while (due > 0) {
      const ssize_t n = ::recv(slow.fd, buffer, std::min(due, sizeof buffer), MSG_DONTWAIT);
      if (n <= 0) {
        slowEnded = slowEnded || n == 0;
        return;
      }
      slow.received.append(buffer, static_cast<std::size_t>(n));
      due -= static_cast<std::size_t>(n);
    }
  };
  // Neither reads yet; every answer the backlog's bound lets them have is made. The rest of the
  // pool is then taken.
  int next = 0;
  ASSERT_TRUE(runMainUntil(
      [&] {
        const bool full = deaf.push([&] { return read("d" + std::to_string(next++), 256 << 10); });
        return full && slow.flush() && shared->backlogBytes() >= MCPSocketConnection::maxBacklogBytes + 1'500'000;
      },
      testing::kPatience));
  auto holder = budget->open();
  ASSERT_TRUE(holder->take(MCPMemoryBudget::floorBytes + kPool - budget->poolUsed()));

  // Its work (3 MiB for 600 results) waits for the pool.
  SocketClient fresh(dir / "slow.sock");
  fresh.send(json({{"jsonrpc", "2.0"}, {"id", "fresh"}, {"method", "tools/call"},
                   {"params", {{"name", "search_files"},
                               {"arguments", {{"in", file.parent_path().string()}, {"mask", "*.txt"}, {"max_results", 600}}}}}})
                 .dump() +
             "\n");
  lastRead = std::chrono::steady_clock::now();
  auto lines = [](const std::string& text) { return std::ranges::count(text, '\n'); };
  ASSERT_TRUE(runMainUntil(
      [&] {
        readSlowly();
        fresh.poll();
        return !fresh.lines().empty() || slowEnded;
      },
      testing::kPatience));
  EXPECT_FALSE(slowEnded) << "the slow reader was closed after " << lines(slow.received) << " answers";
  ASSERT_EQ(fresh.lines().size(), 1u);
  EXPECT_FALSE(json::parse(fresh.lines()[0]).value("/result/isError"_json_pointer, true)) << fresh.lines()[0].substr(0, 300);

  holder.reset();
  ASSERT_TRUE(runMainUntil(
      [&] {
        readSlowly();
        return lines(slow.received) == kSlowRequests || slowEnded;
      },
      testing::kPatience));
  EXPECT_EQ(lines(slow.received), kSlowRequests);
  EXPECT_FALSE(slowEnded);
  std::istringstream answers(slow.received);
  for (std::string line; std::getline(answers, line);) {
    EXPECT_FALSE(json::parse(line).value("/result/isError"_json_pointer, true)) << line.substr(0, 300);
  }
}

// A request waiting for the pool whose client then closes its socket leaves the queue at once: a
// fresh client's smaller request behind it is answered as soon as the pool has room for that one
// alone. A client that only stops sending still reads, and is answered in its turn.
TEST_F(MCPSocketServerAdmissionTest, ARequestWaitingForThePoolLeavesWithItsClient) {
  constexpr std::size_t kPool = 16u << 20;
  const auto file = dir.write("home/wait.txt", "w");
  auto search = [&](const std::string& id, int results) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                 {"params", {{"name", "search_files"},
                             {"arguments", {{"in", file.parent_path().string()}, {"mask", "*.txt"}, {"max_results", results}}}}}})
               .dump() +
           "\n";
  };
  const struct {
    const char* name;
    bool closes;  // else it only stops sending
  } cases[] = {{"closes", true}, {"stops-sending", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = serveWith(kPool, c.name);
    shared->setIdleSeconds(3600);
    auto holder = budget->open();
    ASSERT_TRUE(holder->take(MCPMemoryBudget::floorBytes + kPool));
    // Work of 10 MB (2,000 results), beyond what the fresh client's 3 MB will be given.
    SocketClient first(dir / c.name);
    first.send(search("first", 2000));
    ASSERT_TRUE(runMainUntil([&] { return budget->waiting() == 1; }, testing::kPatience));
    if (c.closes) {
      first.close();
    } else {
      first.shutdownWriting();
    }

    SocketClient fresh(dir / c.name);
    fresh.send(search("fresh", 600));
    holder->give(4u << 20);
    if (c.closes) {
      ASSERT_TRUE(runMainUntil([&] { return fresh.poll() || !fresh.lines().empty(); }, testing::kPatience));
      ASSERT_EQ(fresh.lines().size(), 1u);
      EXPECT_EQ(json::parse(fresh.lines()[0])["id"], "fresh");
      EXPECT_TRUE(runMainUntil([&] { return shared->clientCount() == 1; }, testing::kPatience));
      holder.reset();
    } else {
      holder.reset();
      ASSERT_TRUE(runMainUntil(
          [&] {
            first.poll();
            fresh.poll();
            return !first.lines().empty() && !fresh.lines().empty();
          },
          testing::kPatience));
      EXPECT_EQ(json::parse(first.lines()[0])["id"], "first");
      EXPECT_FALSE(json::parse(first.lines()[0]).value("/result/isError"_json_pointer, true)) << first.lines()[0];
      EXPECT_EQ(json::parse(fresh.lines()[0])["id"], "fresh");
    }
    EXPECT_FALSE(json::parse(fresh.lines()[0]).value("/result/isError"_json_pointer, true)) << fresh.lines()[0];
    EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0 && budget->waiting() == 0; }, testing::kPatience));
  }
}

// Room handed to a request's work stays with it while answers its client has not read yet hold the
// work back: given back and asked for again, it would wait behind every want that came meanwhile.
TEST_F(MCPSocketServerAdmissionTest, WorkKeepsItsRoomWhileUnreadAnswersHoldItBack) {
  constexpr std::size_t kPool = 16u << 20;
  constexpr std::size_t kWork = 10'000'000;  // of a search for 2,000 results
  const auto file = dir.write("home/keep.txt", "k");
  auto shared = serveWith(kPool, "keep.sock");
  shared->setIdleSeconds(3600);
  auto holder = budget->open();
  ASSERT_TRUE(holder->take(MCPMemoryBudget::floorBytes + kPool));
  SocketClient client(dir / "keep.sock");
  // Notices go to clients that have begun their session.
  EXPECT_EQ(roundTrip(client, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n").find("\"id\":0"), 1u);
  client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  client.send(json({{"jsonrpc", "2.0"}, {"id", "kept"}, {"method", "tools/call"},
                    {"params", {{"name", "search_files"},
                                {"arguments", {{"in", file.parent_path().string()}, {"mask", "*.txt"}, {"max_results", 2000}}}}}})
                  .dump() +
              "\n");
  ASSERT_TRUE(runMainUntil([&] { return budget->waiting() == 1; }, testing::kPatience));
  // More than the backlog a request may start beside, and not read yet.
  shared->broadcast(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" +
                    std::string(MCPSocketConnection::maxBacklogBytes + (1u << 20), 'n') + "\"}}\n");
  holder.reset();
  testing::drainMain();
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_GE(budget->poolUsed(), kWork) << "the room handed over was given back";
  ASSERT_TRUE(runMainUntil(
      [&] {
        client.poll();
        return client.lines().size() >= 3;
      },
      testing::kPatience));
  EXPECT_EQ(json::parse(client.lines()[2])["id"], "kept");
  EXPECT_FALSE(json::parse(client.lines()[2]).value("/result/isError"_json_pointer, true)) << client.lines()[2].substr(0, 300);
  EXPECT_TRUE(runMainUntil([&] { return budget->poolUsed() == 0 && budget->waiting() == 0; }, testing::kPatience));
}

// A client that has closed its socket gives way at once to a new client at the limit, even before
// the server has read its end: the places of quiet clients that hold nothing are not taken.
TEST_F(MCPSocketServerAdmissionTest, AClientThatClosedGivesWayBeforeItsEndIsRead) {
  constexpr std::size_t kLimit = 4;
  sockets->setMaxConnections(kLimit);
  sockets->setIdleSeconds(3600);
  std::vector<std::unique_ptr<SocketClient>> quiet;
  for (std::size_t i = 0; i < kLimit; ++i) {
    quiet.push_back(std::make_unique<SocketClient>(socketPath));
    EXPECT_EQ(roundTrip(*quiet.back(), ping("1")), pong("1"));
  }
  for (int round = 0; round < 3; ++round) {
    // No main-queue turn between the close and the new client: its end is not taken in yet.
    quiet.front()->close();
    quiet.erase(quiet.begin());
    quiet.push_back(std::make_unique<SocketClient>(socketPath));
    EXPECT_EQ(roundTrip(*quiet.back(), ping("2")), pong("2"));
  }
  for (auto& client : quiet) EXPECT_EQ(roundTrip(*client, ping("3")), pong("3"));
  EXPECT_EQ(sockets->clientCount(), kLimit);
}

// A quiet agent that holds nothing keeps its place beside clients that chatter all the time: at
// the limit, a new client is told the server is busy rather than taking the agent's place.
TEST_F(MCPSocketServerAdmissionTest, AQuietAgentKeepsItsPlaceBesideChatteringClients) {
  constexpr std::size_t kLimit = 4;
  sockets->setMaxConnections(kLimit);
  sockets->setIdleSeconds(0);
  SocketClient agent(socketPath);
  EXPECT_EQ(roundTrip(agent, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n").find("\"id\":0"), 1u);
  std::vector<std::unique_ptr<SocketClient>> chatter;
  for (std::size_t i = 1; i < kLimit; ++i) chatter.push_back(std::make_unique<SocketClient>(socketPath));
  for (int round = 0; round < 3; ++round) {
    for (auto& client : chatter) EXPECT_EQ(roundTrip(*client, ping("7")), pong("7"));
    // Answers read by their clients are no longer held for them.
    ASSERT_TRUE(runMainUntil([&] { return sockets->backlogBytes() == 0; }, testing::kPatience));
    SocketClient late(socketPath);
    ASSERT_TRUE(runMainUntil([&] { return late.poll(); }, testing::kPatience));
    ASSERT_EQ(late.lines().size(), 1u);
    EXPECT_EQ(late.lines()[0] + "\n", MCPSocketServer::busyLine());
  }
  EXPECT_EQ(roundTrip(agent, ping("8")), pong("8"));
  EXPECT_EQ(sockets->clientCount(), kLimit);
}

}  // namespace
}  // namespace sorvex
