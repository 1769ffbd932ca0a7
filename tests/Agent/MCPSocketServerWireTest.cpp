// The agent socket as a client meets it: ids come back as the client wrote them, and a server out
// of descriptors stays cool and serves the clients it holds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "MCPSocketFixture.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/ProcFiles.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::DeafClient;
using testing::SocketClient;

class MCPSocketServerWireTest : public testing::MCPSocketFixture {};

// Every kind and spelling of id, alone and together in one batch, answered with a result and with
// errors: each answer carries the very bytes of its request's id.
TEST_F(MCPSocketServerWireTest, IDsComeBackByteForByte) {
  const std::string longText = "\"" + std::string(70'000, 'x') + R"(\u00e9\n\/\"\\ \ud83d\ude00")";
  const std::vector<std::string> ids = {
      "1", "1.0", "1.00", "10e-1", "1E0", "1.5", "1.50", "15e-1", "-0", "-0.0",
      "18446744073709551617", "-36893488147419103233", "1e300", "true", "false",
      R"("a")", R"("\u0061")", R"("a\/b")", R"({"a":1})", R"({ "a" : [1, 2.50] })", "[1]", "[]", "{}", longText,
  };
  const std::vector<std::string> methods = {"ping", "bogus"};
  auto request = [](const std::string& id, const std::string& method) {
    return R"({"jsonrpc":"2.0", "id" : )" + id + R"( ,"method":")" + method + R"("})";
  };
  auto answer = [](const std::string& id, const std::string& method) {
    if (method == "ping") return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
    return R"({"error":{"code":-32601,"message":"Method not found: bogus"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  std::string lines, batch = "[", expected, batchAnswer = "[";
  for (const auto& id : ids) {
    for (const auto& method : methods) {
      lines += request(id, method) + "\n";
      expected += answer(id, method) + "\n";
      batch += request(id, method) + ",";
      batchAnswer += answer(id, method) + ",";
    }
    // Without a method, the error still names the request.
    lines += R"({"id":)" + id + "}\n";
    expected += R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":)" + id +
                R"(,"jsonrpc":"2.0"})" "\n";
  }
  batch.back() = ']';
  batchAnswer.back() = ']';
  DeafClient client(socketPath);
  client.unsent = lines + batch + "\n";
  ASSERT_TRUE(runMainUntil([&] { return client.flush(); }, testing::kPatience));
  ::shutdown(client.fd, SHUT_WR);
  ASSERT_TRUE(runMainUntil([&] { return client.drain(); }, testing::kPatience));
  EXPECT_EQ(client.received, expected + batchAnswer + "\n");
}

// Tool and resource results, made off the main queue on the socket, are the very bytes the whole
// answer has, alone and as members of a batch, whatever the id's spelling.
TEST_F(MCPSocketServerWireTest, ResultsOnTheSocketAreTheBytesOfTheWholeAnswer) {
  dir.write("home/a/note.txt", "caf\u00e9 \"quoted\" a/b\\c\ttab\n");
  dir.write("home/a/b.txt", "");
  const std::vector<std::string> ids = {"1.50", "-0", R"("a\/b")", "18446744073709551617", "[1]"};
  const std::vector<std::string> calls = {
      R"("method":"tools/call","params":{"name":"read_text","arguments":{"path":"a/note.txt"}})",
      R"("method":"tools/call","params":{"name":"list_panel","arguments":{"path":"a"}})",
      R"("method":"tools/call","params":{"name":"read_text","arguments":{"path":"a/missing"}})",
      R"("method":"resources/read","params":{"uri":"sorvex://state"})",
      R"("method":"ping")",
  };
  auto whole = [&](const std::string& line) {
    std::optional<std::string> reply;
    server->handle(line, session, [&](std::optional<std::string> bytes) { reply = bytes.value_or(""); });
    EXPECT_TRUE(runMainUntil([&] { return reply.has_value(); }, testing::kPatience)) << line;
    return reply.value_or("");
  };
  SocketClient client(socketPath);
  auto onSocket = [&](const std::string& line) {
    const std::size_t before = client.lines().size();
    client.send(line + "\n");
    EXPECT_TRUE(runMainUntil([&] { return client.poll() || client.lines().size() > before; }, testing::kPatience));
    return client.lines().size() > before ? client.lines()[before] + "\n" : std::string();
  };
  std::string batch = "[";
  for (const auto& id : ids) {
    for (const auto& call : calls) {
      const std::string line = R"({"jsonrpc":"2.0","id":)" + id + "," + call + "}";
      EXPECT_EQ(onSocket(line), whole(line));
      batch += line + ",";
    }
  }
  batch.back() = ']';
  const std::string expected = whole(batch);
  EXPECT_TRUE(expected.starts_with(R"([{"id":1.50,"jsonrpc":"2.0","result":{"content":)")) << expected.substr(0, 80);
  EXPECT_EQ(onSocket(batch), expected);
}

// The real server in a program of its own, started under a low limit of open descriptors.
class LimitedHost {
 public:
  LimitedHost(const std::filesystem::path& socket, const std::filesystem::path& left, int maxFiles) {
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "ulimit -n " + std::to_string(maxFiles) + " && exec \"$0\" \"$@\"",
                         testing::binaryPath("agent-test-host").native(), "--socket", socket.native(), "--left",
                         left.native(), "--right", left.native()};
    options.standardInput = ProcessStream::null;
    options.standardError = ProcessStream::inherit;
    process_ = Process::spawn(options).value();
    OwnedFD output = process_->takeStandardOutput();
    std::string ready;
    while (!ready.ends_with("\n")) {
      auto data = readSome(output.get(), 64);
      if (!data || data->empty()) break;
      ready += *data;
    }
    ready_ = ready == "ready\n";
  }
  ~LimitedHost() {
    process_->signal(SIGKILL);
    process_->wait();
  }

  bool isReady() const { return ready_; }
  int openDescriptors() const {
    auto folder = std::filesystem::path("/proc") / std::to_string(process_->pid()) / "fd";
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  // User and system time so far, in clock ticks.
  long cpuTicks() const {
    const std::string text = testing::procFile(process_->pid(), "stat");
    if (text.rfind(')') == std::string::npos) return -1;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int number = 3; fields >> field; ++number) {
      if (number == 14) user = std::stol(field);
      if (number == 15) system = std::stol(field);
    }
    return user + system;
  }

 private:
  std::shared_ptr<Process> process_;
  bool ready_ = false;
};

bool pinged(SocketClient& client, const std::string& id) {
  std::size_t before = client.lines().size();
  try {
    client.send(R"({"jsonrpc":"2.0","method":"ping","id":")" + id + "\"}\n");
  } catch (const std::runtime_error&) {
    return false;  // closed by the server
  }
  return runMainUntil([&] { return client.poll() || client.lines().size() > before; }, testing::kPatience) &&
         client.lines().size() > before &&
         client.lines()[before] == R"({"id":")" + id + R"(","jsonrpc":"2.0","result":{}})";
}

// Whether a read_text of `path` answers with the file's text.
bool readsFile(SocketClient& client, const std::string& path, const std::string& text) {
  std::size_t before = client.lines().size();
  client.send(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"read_text","arguments":{"path":")" +
              path + "\"}}}\n");
  if (!runMainUntil([&] { return client.poll() || client.lines().size() > before; }, testing::kPatience) ||
      client.lines().size() <= before)
    return false;
  const std::string& answer = client.lines()[before];
  return answer.find(text) != std::string::npos && answer.find(R"("isError":true)") == std::string::npos;
}

// With no descriptor left for more clients, the server stops trying to accept until a client
// leaves (or a moment has passed): it burns no time on the clients still waiting, serves those it
// holds (their tools still open files, after its looks for room too), and takes a waiting one in
// as soon as a held one goes.
TEST_F(MCPSocketServerWireTest, OutOfDescriptorsTheServerStaysCoolAndServesItsClients) {
  constexpr int kMaxFiles = 40;
  dir.write("home/note.txt", "still served\n");
  LimitedHost host(dir / "limited.sock", home, kMaxFiles);
  ASSERT_TRUE(host.isReady());
  // Each client takes two descriptors of the server's.
  const int capacity = (kMaxFiles - host.openDescriptors()) / 2;
  ASSERT_GT(capacity, 2);
  std::vector<std::unique_ptr<SocketClient>> held;
  for (int i = 0; i < capacity; ++i) {
    held.push_back(std::make_unique<SocketClient>(dir / "limited.sock"));
    ASSERT_TRUE(pinged(*held.back(), "held " + std::to_string(i)));
  }
  std::vector<std::unique_ptr<SocketClient>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(std::make_unique<SocketClient>(dir / "limited.sock"));

  for (int i = 0; i < capacity; ++i) EXPECT_TRUE(pinged(*held[i], "again " + std::to_string(i)));
  // With nothing asked of it, a server that spins on the waiting clients spends all of this
  // moment on them.
  const long ticksBefore = host.cpuTicks();
  const auto start = std::chrono::steady_clock::now();
  runMainUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500); }, 5);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = static_cast<double>(host.cpuTicks() - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(busy, seconds / 4) << busy << " s of CPU in " << seconds << " s";
  for (int i = 0; i < capacity; ++i) EXPECT_TRUE(readsFile(*held[i], "note.txt", "still served")) << "client " << i;

  // One held client leaves: the first one waiting is taken in and served. (The one accepted as
  // the last descriptors ran out was closed at once.)
  held.front()->close();
  bool served = false;
  for (std::size_t i = 0; i < waiting.size() && !served; ++i) {
    served = pinged(*waiting[i], "waited");
    if (!served) {
      ASSERT_TRUE(waiting[i]->poll()) << "client " << i << " neither served nor closed";
    }
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace sorvex
