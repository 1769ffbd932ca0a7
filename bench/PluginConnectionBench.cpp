// Reading plugin output: framing alone, and a real child's lines through a PluginConnection.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "SorvexCore/Foundation/LineFramer.h"
#include "SorvexCore/Plugins/PluginConnection.h"
#include "BuildSupervisor.h"

using namespace sorvex;

namespace {

// One unterminated line of `bytes`, fed in pipe-sized chunks, then its line feed.
void BM_FrameLongLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::string chunk(65536, 'x');
  for (auto _ : state) {
    LineFramer framer(PluginConnection::kDefaultMaxLineBytes);
    std::size_t lines = 0;
    // The sizes used are whole multiples of the chunk, so exactly that many bytes go in: 1 MiB is
    // 16 chunks, 32 MiB is 512. None holds a line feed, so the framer has to keep the growing line
    // until the last append ends it.
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      framer.append(chunk, [&](std::string_view) { ++lines; });
    }
    framer.append("\n", [&](std::string_view) { ++lines; });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FrameLongLine)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// 100-byte lines arriving in 64 KiB chunks.
void BM_FrameShortLines(benchmark::State& state) {
  // Holds 655 lines, 65,500 bytes, and ends on a line feed, so no part of a line is carried into
  // the next append. One pass frames 655 * 256 = 167,680 lines.
  std::string chunk;
  while (chunk.size() + 100 <= 65536) chunk += std::string(99, 'y') + "\n";
  for (auto _ : state) {
    LineFramer framer(PluginConnection::kDefaultMaxLineBytes);
    std::size_t lines = 0;
    for (int i = 0; i < 256; ++i) framer.append(chunk, [&](std::string_view) { ++lines; });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size() * 256));
}
BENCHMARK(BM_FrameShortLines)->Unit(benchmark::kMillisecond);

// A child (cat of a file) writes one notification of the given size; timed from start() to its
// delivery, parsing included.
void BM_ConnectionReceivesLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  auto file = std::filesystem::temp_directory_path() / ("sorvex-bench-line-" + std::to_string(getpid()));
  {
    // The block closes the stream, which flushes the file before a child reads it.
    std::ofstream out(file, std::ios::binary);
    out << R"({"jsonrpc":"2.0","method":"big","params":{"pad":")" << std::string(bytes, 'p') << "\"}}\n";
  }
  auto callbacks = DispatchQueue::makeSerial("bench.callbacks");
  for (auto _ : state) {
    // The handler holds these by reference, so they are made anew for each child and declared
    // ahead of the connection.
    std::mutex mutex;
    std::condition_variable done;
    bool delivered = false;
    auto connection = PluginConnection::make({"/bin/cat", {file.string()}, {}, "/"}, "Bench", *callbacks);
    // Set before start(), so the notification cannot arrive while there is no handler.
    connection->onNotification = [&](const std::string&, const PluginConnection::Dictionary&) {
      // The lock is held across the notify, so the waiting thread cannot return and destroy the
      // condition variable while it is still in use here.
      std::lock_guard lock(mutex);
      delivered = true;
      done.notify_all();
    };
    if (!connection->start()) state.SkipWithError("could not start cat");
    std::unique_lock lock(mutex);
    // The flag covers a notification delivered before this wait begins, whose wake-up would
    // otherwise be lost.
    done.wait(lock, [&] { return delivered; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(file);
}
// The JSON around the padding takes 52 bytes, so the largest line is 32 MiB - 64 + 52, which is 12
// bytes under 32 MiB before its line feed.
BENCHMARK(BM_ConnectionReceivesLine)->Arg(1 << 20)->Arg(8 << 20)->Arg((32 << 20) - 64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
