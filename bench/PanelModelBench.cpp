// One panel holding a large folder: rebuilds, marking, record updates and quick search.
// `PanelModelBench --print-names` writes the folder's names, one a line, for bench/panel_sort.sh.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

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

// Camera files, dated reports, versions and copies; one name in twenty has non-ASCII letters.
// Names are unique, as in a real folder.
std::vector<std::string> generateNames() {
  static const char* const words[] = {"report", "Invoice", "notes", "IMG", "draft", "Budget", "photo",
                                      "backup", "README", "log", "Track", "scan"};
  static const char* const extensions[] = {"txt", "JPG", "pdf", "png", "md", "tar.gz", "cpp", "mp3", "docx", ""};
  static const char* const accented[] = {"Résumé", "Übersicht", "café", "写真", "Ångström", "Ñandú"};
  std::mt19937_64 random(42);
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(kCount);
  char buffer[160];
  for (std::size_t i = 0; names.size() < kCount; ++i) {
    const auto r = random();
    const char* word = r % 20 == 0 ? accented[(r >> 8) % 6] : words[(r >> 8) % 12];
    const char* ext = extensions[(r >> 16) % 10];
    const char* dot = *ext ? "." : "";
    switch ((r >> 24) % 4) {
      case 0: std::snprintf(buffer, sizeof buffer, "%s_%04u%s%s", word, unsigned(i % 10000), dot, ext); break;
      case 1:
        std::snprintf(buffer, sizeof buffer, "%s 2024-%02u-%02u v%u%s%s", word, unsigned((r >> 32) % 12 + 1),
                      unsigned((r >> 36) % 28 + 1), unsigned((r >> 40) % 20), dot, ext);
        break;
      case 2: std::snprintf(buffer, sizeof buffer, "%s%zu%s%s", word, i, dot, ext); break;
      default: std::snprintf(buffer, sizeof buffer, "%s copy (%u)%s%s", word, unsigned((r >> 44) % 300), dot, ext);
    }
    if (seen.insert(buffer).second) names.emplace_back(buffer);
  }
  return names;
}

const std::vector<std::string>& names() {
  static const auto generated = generateNames();
  return generated;
}

std::vector<FileItem> makeItems() {
  std::vector<FileItem> items;
  items.reserve(names().size() + 1);
  items.push_back(FileItem::parent(kFolder));
  std::size_t i = 0;
  for (const auto& name : names()) {
    const bool isDirectory = ++i % 10 == 0;
    auto parts = sorvex::FileKindClassifier::splitName(name);
    const auto kind = sorvex::FileKindClassifier::classify(parts.ext, isDirectory, false, false, false);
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

std::shared_ptr<PanelModel> panel(SortDescriptor sort = {SortKey::name, true}) {
  auto made = PanelModel::make(kFolder, sort, true);
  Access::show(*made, items());
  return made;
}

void rebuild(benchmark::State& state, SortDescriptor sort, const char* mask) {
  auto model = panel(sort);
  if (*mask) model->setFilterMask(sorvex::MaskMatcher(mask));
  for (auto _ : state) Access::rebuild(*model);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items().size()));
}
BENCHMARK_CAPTURE(rebuild, byName, SortDescriptor{SortKey::name, true}, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rebuild, bySizeDescending, SortDescriptor{SortKey::size, false}, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rebuild, maskTxt, SortDescriptor{SortKey::name, true}, "*.txt")->Unit(benchmark::kMillisecond);

void BM_MarkAll(benchmark::State& state) {
  auto model = panel();
  for (auto _ : state) {
    model->markAll();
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
  for (std::size_t i = 1; i < items().size() && records.size() < 1000; i += 97) {
    records.push_back(items()[i].withSize(static_cast<std::int64_t>(i)));
  }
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
