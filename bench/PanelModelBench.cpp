// One panel holding a large folder: rebuilds, marking, record updates and quick search.
// `PanelModelBench --print-names` writes the folder's names, one a line, for bench/panel_sort.sh.

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "FolderNames.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "Support/PanelModelAccess.h"

namespace {

using sorvex::FileItem;
using sorvex::PanelModel;
using sorvex::SortDescriptor;
using sorvex::SortKey;
using Access = sorvex::testing::PanelModelAccess;

constexpr std::size_t kCount = 100'000;
const std::filesystem::path kFolder = "/bench/folder";

// Shared by the benchmarks and by --print-names, so the script sorts the very names that the panel
// holds.
const std::vector<std::string>& names() {
  static const auto generated = bench::folderNames(kCount, false, true);
  return generated;
}

std::vector<FileItem> makeItems() {
  std::vector<FileItem> items;
  items.reserve(names().size() + 1);
  // The parent row comes first, so the record of the n-th name, counted from 1, is at index n.
  items.push_back(FileItem::parent(kFolder));
  std::size_t i = 0;
  for (const auto& name : names()) {
    // The counter is raised before the test, so it runs from 1 and names 10, 20, 30 and so on are
    // folders. The hidden ones, 50, 100 and so on, are therefore folders too.
    const bool isDirectory = ++i % 10 == 0;
    auto parts = sorvex::FileKindClassifier::splitName(name);
    // The kind has to be worked out before the record is built, because the extension is moved out
    // of the parts there.
    const auto kind = sorvex::FileKindClassifier::classify(parts.ext, isDirectory, false, false, false);
    // Folders have no size. File sizes are scattered against the list order: name 1 gets 7919,
    // name 13 gets 102947 % 100000 = 2947. As 7919 shares no factor with 100000, no two of the
    // first 100,000 names get the same size.
    items.emplace_back(FileItem::Fields{
        .url = kFolder / name,
        .name = name,
        .baseName = std::move(parts.base),
        .ext = std::move(parts.ext),
        .kind = kind,
        .isDirectory = isDirectory,
        .isHidden = i % 50 == 0,
        .size = isDirectory ? std::nullopt : std::optional<std::int64_t>(i * 7919 % 100000)});
  }
  return items;
}

const std::vector<FileItem>& items() {
  static const auto made = makeItems();
  return made;
}

// Each benchmark gets a model of its own over the shared records, so marks or a mask set in one do
// not carry over to the next.
std::shared_ptr<PanelModel> panel(SortDescriptor sort = {SortKey::name, true}) {
  auto made = PanelModel::make(kFolder, sort, true);
  Access::show(*made, items());
  return made;
}

void rebuild(benchmark::State& state, SortDescriptor sort, const char* mask) {
  auto model = panel(sort);
  if (*mask) model->setFilterMask(sorvex::MaskMatcher(mask));
  for (auto _ : state) Access::rebuild(*model);
  // Counts the whole folder with its parent row, also under a mask, so the rate is of records
  // looked at and not of rows left.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items().size()));
}
BENCHMARK_CAPTURE(rebuild, byName, SortDescriptor{SortKey::name, true}, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rebuild, bySizeDescending, SortDescriptor{SortKey::size, false}, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rebuild, maskTxt, SortDescriptor{SortKey::name, true}, "*.txt")->Unit(benchmark::kMillisecond);

void BM_MarkAll(benchmark::State& state) {
  auto model = panel();
  for (auto _ : state) {
    model->markAll();
    // Unmarking is left out of the time; without it, passes after the first would mark what is
    // marked already.
    state.PauseTiming();
    model->unmarkAll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MarkAll)->Unit(benchmark::kMillisecond);

// Alternates between everything and nothing marked, starting from markAll.
void BM_InvertMarking(benchmark::State& state) {
  auto model = panel();
  model->markAll();
  for (auto _ : state) model->invertMarking();
}
BENCHMARK(BM_InvertMarking)->Unit(benchmark::kMillisecond);

void BM_Update1000(benchmark::State& state) {
  auto model = panel();
  std::vector<FileItem> records;
  // Starts at 1 to leave out the parent row and takes indexes 1, 98, 195 and so on, spread over
  // the folder. The thousandth is 1 + 999 * 97 = 96904, still inside the list.
  for (std::size_t i = 1; i < items().size() && records.size() < 1000; i += 97) {
    records.push_back(items()[i].withSize(static_cast<std::int64_t>(i)));
  }
  // The same records go in on each pass, so from the second on they bring the sizes that the pass
  // before brought.
  for (auto _ : state) model->update(records);
}
BENCHMARK(BM_Update1000)->Unit(benchmark::kMillisecond);

// A key no name begins with: every name is tested.
void BM_QuickSearchMiss(benchmark::State& state) {
  auto model = panel();
  for (auto _ : state) model->quickSearch("#");
}
BENCHMARK(BM_QuickSearchMiss)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, so the output holds the names alone
  // and no benchmark runs.
  if (argc > 1 && std::strcmp(argv[1], "--print-names") == 0) {
    for (const auto& name : names()) std::cout << name << '\n';
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
