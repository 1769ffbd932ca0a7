// Batches on the agent socket of the real MCP server (agent-test-host, a program of its own):
//   BM_PingBatch: one line of 100,000 pings with integer ids beside one with ids like 3.5, in
//     interleaved rounds (each id comes back as written, in constant time per answer); "peak_MiB"
//     is how far the server's peak memory rose for them.
//   BM_ReadBatchHeld: one line of 1,000 read_text calls of 256 KiB from a client that never
//     reads: how much the server grows while it holds them, and a fresh client's ping meanwhile.
// Needs a Release build with benchmarks and tests (agent-test-host is a test program):
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=ON
//   ninja -C build/rel MCPBatchBench agent-test-host && build/rel/bench/MCPBatchBench

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "BuildSupervisor.h"

namespace {

using namespace sorvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPings = 100'000;
constexpr int kReads = 1'000;
constexpr int kReadBytes = 262'144;

// The server in a program of its own, over a folder with one file to read.
class Host {
 public:
  Host() : folder_(*perUserTemporaryDirectory() / ("mcp-batch-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_ / "left");
    std::ofstream(folder_ / "left" / "big.txt") << std::string(kReadBytes, 'x');
    ProcessOptions options;
    options.executable = executablePath()->parent_path().parent_path() / "bin" / "agent-test-host";
    options.arguments = {"--socket", socket().native(), "--left", (folder_ / "left").native(), "--right",
                         (folder_ / "left").native()};
    options.standardInput = ProcessStream::null;
    options.standardError = ProcessStream::inherit;
    auto spawned = Process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error().description());
    process_ = *spawned;
    output_ = process_->takeStandardOutput();
    auto ready = readSome(output_.get(), 64);
    if (!ready || *ready != "ready\n") throw std::runtime_error("agent-test-host did not start");
  }
  ~Host() {
    process_->signal(SIGKILL);
    process_->wait();
    fs::remove_all(folder_);
  }

  fs::path socket() const { return folder_ / "mcp.sock"; }
  fs::path big() const { return folder_ / "left" / "big.txt"; }
  // A line of the server's /proc status in MiB ("VmRSS", "VmHWM").
  double mebibytes(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024;
    }
    return 0;
  }

 private:
  fs::path folder_;
  std::shared_ptr<Process> process_;
  OwnedFD output_;
};

Host& sharedHost() {
  static Host host;
  return host;
}

// Sends the line and reads the one answer line.
std::size_t roundTrip(int fd, const std::string& line) {
  if (!sendAll(fd, line)) throw std::runtime_error("send failed");
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    auto data = readSome(fd, 1 << 20);
    if (!data || data->empty()) throw std::runtime_error("connection ended");
    answer += *data;
  }
  return answer.size();
}

std::string pingBatch(bool fractional) {
  std::string line = "[";
  for (int i = 0; i < kPings; ++i) {
    line += R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(i) + (fractional ? ".5" : "") + "},";
  }
  line.back() = ']';
  return line + "\n";
}

void BM_PingBatch(benchmark::State& state) {
  Host& host = sharedHost();
  const double peakBefore = host.mebibytes("VmHWM");
  const std::string integers = pingBatch(false), fractions = pingBatch(true);
  int fd = connectUnixSocket(host.socket());
  Clock::duration integerTime{}, fractionTime{};
  auto timed = [&](const std::string& line, Clock::duration& total) {
    auto start = Clock::now();
    roundTrip(fd, line);
    total += Clock::now() - start;
  };
  bool integersFirst = true;
  // Each kind goes first every other round: the round after a batch pays for letting it go.
  for (auto _ : state) {
    if (integersFirst) timed(integers, integerTime);
    timed(fractions, fractionTime);
    if (!integersFirst) timed(integers, integerTime);
    integersFirst = !integersFirst;
  }
  closeDescriptor(fd);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["integer_ids_s"] = std::chrono::duration<double>(integerTime).count() / rounds;
  state.counters["fractional_ids_s"] = std::chrono::duration<double>(fractionTime).count() / rounds;
  state.counters["ratio"] = static_cast<double>(fractionTime.count()) / static_cast<double>(integerTime.count());
  state.counters["peak_MiB"] = host.mebibytes("VmHWM") - peakBefore;
}
BENCHMARK(BM_PingBatch)->UseRealTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_ReadBatchHeld(benchmark::State& state) {
  Host& host = sharedHost();
  std::string line = "[";
  for (int i = 0; i < kReads; ++i) {
    line += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
            R"(,"method":"tools/call","params":{"name":"read_text","arguments":{"path":")" + host.big().native() +
            R"(","max_bytes":262144}}},)";
  }
  line.back() = ']';
  line += "\n";
  for (auto _ : state) {
    const double before = host.mebibytes("VmRSS");
    int deaf = connectUnixSocket(host.socket());
    if (!sendAll(deaf, line)) throw std::runtime_error("send failed");
    // Until the server has stopped growing for half a second.
    double largest = before;
    auto still = Clock::now();
    for (auto start = Clock::now(); Clock::now() - still < std::chrono::milliseconds(500) &&
                                    Clock::now() - start < std::chrono::seconds(60);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (double now = host.mebibytes("VmRSS"); now > largest + 0.5) {
        largest = now;
        still = Clock::now();
      }
    }
    int fresh = connectUnixSocket(host.socket());
    auto start = Clock::now();
    roundTrip(fresh, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    state.counters["fresh_ping_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.counters["growth_MiB"] = largest - before;
    closeDescriptor(fresh);
    closeDescriptor(deaf);
  }
}
BENCHMARK(BM_ReadBatchHeld)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
