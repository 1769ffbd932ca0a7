// Round trips of an MCP "ping" to the agent socket server: straight over the socket, and through
// sorvex-mcp the way an MCP client talks to it (standard input and output). The difference is
// the latency the relay adds. BM_RelayAgainstSocat sets the relay beside socat, the plain byte
// copier, on the same socket, in interleaved rounds: its "ratio" is the relay's time over socat's,
// "cpu_ratio" the relay's processor time over socat's for the same round trips (on a busy machine
// the wall clock measures the scheduler as much as the program).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/Launcher.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "BuildSupervisor.h"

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

// A program between standard input/output and the server's socket, as an MCP client starts one.
class Pipe {
 public:
  Pipe(const fs::path& program, std::vector<std::string> arguments) {
    ProcessOptions options;
    options.executable = program;
    options.arguments = std::move(arguments);
    auto environment = processEnvironment();
    environment.insert_or_assign("SORVEX_MCP_SOCKET", sharedServer().socket().native());
    environment.insert_or_assign("SORVEX_MCP_NO_LAUNCH", std::string("1"));
    options.environment = environment;
    options.standardError = ProcessStream::inherit;
    auto spawned = Process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error().description());
    process_ = *spawned;
    input_ = process_->takeStandardInput();
    output_ = process_->takeStandardOutput();
  }
  ~Pipe() { end(); }
  // Ends the program's input and waits for it to exit.
  void end() {
    if (!input_) return;
    input_.reset();
    process_->wait();
  }
  void ping() {
    (void)writeAll(input_.get(), kPing);
    readLine(output_.get(), pending_);
  }

 private:
  std::shared_ptr<Process> process_;
  OwnedFD input_;
  OwnedFD output_;
  std::string pending_;
};

// The processor time of the children reaped so far: a child's share is the growth over its reaping.
double reapedChildrenSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

fs::path relayProgram() { return executablePath()->parent_path().parent_path() / "bin" / "sorvex-mcp"; }

void BM_PingThroughRelay(benchmark::State& state) {
  Pipe relay(relayProgram(), {});
  for (auto _ : state) relay.ping();
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingThroughRelay)->UseRealTime()->MinTime(2.0);

// Each iteration: a round of pings through the relay, then one through socat, on the same
// server; machine noise falls on both alike.
void BM_RelayAgainstSocat(benchmark::State& state) {
  auto socat = findProgramOnPath("socat");
  if (!socat) {
    state.SkipWithError("socat is needed (apt-get install socat)");
    return;
  }
  Pipe relay(relayProgram(), {});
  Pipe copier(*socat, {"-", "UNIX-CONNECT:" + sharedServer().socket().native()});
  constexpr int kRound = 500;
  using Clock = std::chrono::steady_clock;
  Clock::duration relayTime{}, socatTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kRound; ++i) relay.ping();
    auto middle = Clock::now();
    for (int i = 0; i < kRound; ++i) copier.ping();
    socatTime += Clock::now() - middle;
    relayTime += middle - start;
  }
  const double rounds = static_cast<double>(state.iterations()) * kRound;
  // Both programs ran the same round trips; each one's processor time is read as it is reaped.
  const double beforeRelay = reapedChildrenSeconds();
  relay.end();
  const double relaySeconds = reapedChildrenSeconds() - beforeRelay;
  copier.end();
  const double socatSeconds = reapedChildrenSeconds() - beforeRelay - relaySeconds;
  state.counters["relay_cpu_us"] = relaySeconds * 1e6 / rounds;
  state.counters["socat_cpu_us"] = socatSeconds * 1e6 / rounds;
  if (socatSeconds > 0) state.counters["cpu_ratio"] = relaySeconds / socatSeconds;
  state.counters["relay_us"] = std::chrono::duration<double, std::micro>(relayTime).count() / rounds;
  state.counters["socat_us"] = std::chrono::duration<double, std::micro>(socatTime).count() / rounds;
  state.counters["ratio"] = static_cast<double>(relayTime.count()) / static_cast<double>(socatTime.count());
}
BENCHMARK(BM_RelayAgainstSocat)->UseRealTime()->Iterations(20)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
