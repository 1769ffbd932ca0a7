// Round trips of an MCP "ping" to the agent socket server: straight over the socket, and through
// sorvex-mcp the way an MCP client talks to it (standard input and output). The difference is
// the latency the relay adds.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace {

using namespace sorvex;
namespace fs = std::filesystem;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";

// Parses each request and answers it with an empty result, as a server answers "ping".
class PingHandler : public MCPLineHandler {
 public:
  void handle(std::string line, std::shared_ptr<MCPSession>, Reply reply) override {
    auto request = parseJSONObjectGraph(line);
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", request ? (*request)["id"] : nullptr},
                             {"result", nlohmann::json::object()}};
    reply(*JSONWriter::write(answer, JSONWriteOptions{.withoutEscapingSlashes = true}) + "\n");
  }
};

// A socket server whose main queue runs on a thread of its own.
class Server {
 public:
  Server() : folder_(*perUserTemporaryDirectory() / ("mcp-bench-" + std::to_string(::getpid()))) {
    socket_ = folder_ / "mcp.sock";
    server_ = std::make_unique<MCPSocketServer>(socket_, std::make_shared<PingHandler>());
    if (!server_->start()) throw std::runtime_error("cannot start the socket server");
    loop_ = std::thread([this] { runMainUntil([this] { return stop_.load(); }, 1e9); });
  }
  ~Server() {
    stop_ = true;
    loop_.join();
    server_.reset();
    fs::remove_all(folder_);
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path folder_;
  fs::path socket_;
  std::unique_ptr<MCPSocketServer> server_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Reads from `fd` until one whole line has arrived (the replies here are one per request).
void readLine(int fd, std::string& pending) {
  while (pending.find('\n') == std::string::npos) {
    auto data = readSome(fd, 65536);
    if (!data || data->empty()) throw std::runtime_error("connection ended");
    pending += *data;
  }
  pending.erase(0, pending.find('\n') + 1);
}

Server& sharedServer() {
  static Server server;
  return server;
}

void BM_PingDirect(benchmark::State& state) {
  int fd = connectUnixSocket(sharedServer().socket());
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string pending;
  for (auto _ : state) {
    (void)sendAll(fd, kPing);
    readLine(fd, pending);
  }
  closeDescriptor(fd);
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingDirect)->UseRealTime()->MinTime(2.0);

void BM_PingThroughRelay(benchmark::State& state) {
  ProcessOptions options;
  options.executable = executablePath()->parent_path().parent_path() / "bin" / "sorvex-mcp";
  auto environment = processEnvironment();
  environment.insert_or_assign("SORVEX_MCP_SOCKET", sharedServer().socket().native());
  environment.insert_or_assign("SORVEX_MCP_NO_LAUNCH", std::string("1"));
  options.environment = environment;
  options.standardError = ProcessStream::inherit;
  auto relay = Process::spawn(options);
  if (!relay) {
    state.SkipWithError(relay.error().description().c_str());
    return;
  }
  OwnedFD input = (*relay)->takeStandardInput();
  OwnedFD output = (*relay)->takeStandardOutput();
  std::string pending;
  for (auto _ : state) {
    (void)writeAll(input.get(), kPing);
    readLine(output.get(), pending);
  }
  input.reset();
  (*relay)->wait();
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingThroughRelay)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
