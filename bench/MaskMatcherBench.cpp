// Matching a million file names against a three-pattern mask, as a panel filter or a search
// does; reports names per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "SorvexCore/FileSystem/MaskMatcher.h"
#include "SorvexCore/FileSystem/NameFilter.h"

namespace {

constexpr std::size_t kNames = 1'000'000;

// Photo-library-like names with a share of non-ASCII ones (one in sixteen).
const std::vector<std::string>& names() {
  // Built on the first call and kept for the whole run, so neither benchmark times it. The fixed
  // seed gives the same names from run to run, which keeps the "matched" counters comparable.
  static const std::vector<std::string> list = [] {
    std::mt19937 random(42);
    const char* extensions[] = {"jpg", "JPG", "png", "txt", "cpp", "h", "mov", "pdf", "tar.gz", "md"};
    const char* stems[] = {"IMG_", "report-", "notes ", "DSC", "build_log", "Caf\xC3\xA9 ", "\xE5\x86\x99\xE7\x9C\x9F"};
    std::vector<std::string> generated;
    generated.reserve(kNames);
    for (std::size_t i = 0; i < kNames; ++i) {
      // The first draw picks the group, the second the stem in it: 0 to 4 are the ASCII stems, 5
      // and 6 the non-ASCII ones. A stem added to the array must keep this split, or the
      // one-in-sixteen share changes.
      std::string name = (random() % 16 == 0) ? stems[5 + random() % 2] : stems[random() % 5];
      name += std::to_string(random() % 100000);
      name += '.';
      name += extensions[random() % 10];
      generated.push_back(std::move(name));
    }
    return generated;
  }();
  return list;
}

void BM_MaskMatcherThreePatterns(benchmark::State& state) {
  const auto& list = names();
  sorvex::MaskMatcher mask("*.jpg; *.png; report-*.pdf");
  std::size_t matched = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter reports the matches of one pass and not a sum that grows
    // with the iterations.
    matched = 0;
    for (const auto& name : list) matched += mask.matches(name) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_MaskMatcherThreePatterns)->Unit(benchmark::kMillisecond);

void BM_NameFilterContains(benchmark::State& state) {
  const auto& list = names();
  // The only stem that can match is the accented "Caf\xC3\xA9 ", so "matched" is above zero only
  // if the filter ignores both case and accents.
  sorvex::NameFilter filter("cafe", sorvex::NameFilter::Mode::contains);
  std::size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& name : list) matched += filter.matches(name) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_NameFilterContains)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
