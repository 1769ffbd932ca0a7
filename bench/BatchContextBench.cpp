// One planning run that gives 5,000 items of one name free numbered names in one folder, the way
// a placement step does (uniqueURL, then noteAdded).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Platform/FileIO.h"

namespace {

void BM_UniqueURLSameName(benchmark::State& state) {
  auto dir = sorvex::makeTemporaryFolder(std::filesystem::temp_directory_path(), "batch-bench-");
  if (!dir) return state.SkipWithError("no temporary folder");
  const auto target = *dir / "photo.jpg";
  (void)sorvex::writeFileAtomically(target, "");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    sorvex::BatchContext context(std::nullopt, {}, [] { return false; });
    std::unordered_set<std::string> reserved;
    std::filesystem::path last;
    for (int i = 0; i < count; ++i) {
      last = context.uniqueURL(target, reserved);
      reserved.insert(sorvex::BatchContext::reservationKey(last));
      context.noteAdded(last, false);
    }
    benchmark::DoNotOptimize(last);
    if (last.filename() != "photo " + std::to_string(count + 1) + ".jpg") state.SkipWithError("unexpected name");
  }
  std::filesystem::remove_all(*dir);
}
BENCHMARK(BM_UniqueURLSameName)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
