// The bookkeeping of a walk's held folders down a chain and back up, with folders that cost nothing
// to open: what is left is what the walk pays per level to keep a bounded number open. It should
// not grow with the depth: each case prints its time per level and its fit to N.
#include <benchmark/benchmark.h>

#include <expected>
#include <optional>
#include <string>

#include "SorvexCore/Platform/HeldFolders.h"

namespace {

using namespace sorvex;

// A folder is its depth; its parent is the one above.
struct ChainAccess {
  std::expected<int, int> open(const int& parent, const std::string&, bool) const { return parent + 1; }
  std::expected<int, int> openParent(const int& child) const { return child - 1; }
  std::optional<FileIdentity> identity(const int& folder) const {
    return FileIdentity{1, static_cast<std::uint64_t>(folder)};
  }
};

void DownAndUpAChain(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    HeldFolders<int, ChainAccess> held{ChainAccess{}};
    held.push(0, {});
    for (int level = 1; level <= depth; ++level) held.push(level, "f");
    while (held.size() > 1) benchmark::DoNotOptimize(held.pop());
  }
  state.SetComplexityN(state.range(0));
  using benchmark::Counter;
  state.counters["per_level"] =
      Counter(static_cast<double>(state.range(0)), Counter::kIsIterationInvariantRate | Counter::kInvert);
}

}  // namespace

BENCHMARK(DownAndUpAChain)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
