// Throughput and hand-off latency of the dispatch queues.
#include <atomic>

#include <benchmark/benchmark.h>

#include "SorvexCore/Platform/Dispatch.h"

namespace {

using namespace sorvex;

// Times small blocks passing through the queues, by wall clock because work may run on threads
// other than the measured one. Two benchmarks push batches of kBatch blocks and report items per
// second; the other two time one hand-off per iteration. The blocks capture locals by reference,
// so an iteration waits for its blocks before it ends.
constexpr int kBatch = 10000;

void SerialAsyncThroughput(benchmark::State& state) {
  auto queue = DispatchQueue::makeSerial("bench.serial");
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue->async([&] { ++counter; });
    // The queue is serial, so this empty block runs after the whole batch, and its return means
    // the increments are done.
    queue->sync([] {});
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SerialAsyncThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void ConcurrentGroupThroughput(benchmark::State& state) {
  auto queue = DispatchQueue::makeConcurrent("bench.concurrent");
  std::atomic<long> counter{0};
  for (auto _ : state) {
    DispatchGroup group;
    // Blocks may run at once, hence the atomic; relaxed order is enough because no other data
    // depends on the count.
    for (int i = 0; i < kBatch; ++i) group.async(*queue, [&] { counter.fetch_add(1, std::memory_order_relaxed); });
    group.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(ConcurrentGroupThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void SyncRoundTrip(benchmark::State& state) {
  auto queue = DispatchQueue::makeSerial("bench.sync");
  int value = 0;
  for (auto _ : state) queue->sync([&] { ++value; });
  benchmark::DoNotOptimize(value);
}
BENCHMARK(SyncRoundTrip)->UseRealTime();

void MainQueueRoundTripFromWorker(benchmark::State& state) {
  // Main thread → worker → main thread, the way results come back to the main queue.
  for (auto _ : state) {
    bool done = false;
    DispatchQueue::global().async([&] { DispatchQueue::main().async([&] { done = true; }); });
    // A plain bool will do for done: the inner block runs on the main queue, which this thread
    // drains while it waits.
    runMainUntil([&] { return done; }, 10);
  }
}
BENCHMARK(MainQueueRoundTripFromWorker)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
