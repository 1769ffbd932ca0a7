// Natural-key building and sorting of a large folder's worth of names.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "FolderNames.h"
#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/Sorter.h"

namespace {

using sorvex::FileItem;
using sorvex::FileKind;
using sorvex::FileKindClassifier;
using sorvex::Sorter;

constexpr std::size_t kCount = 1'000'000;

const std::vector<std::string>& names() {
  static const auto generated = bench::folderNames(kCount);
  return generated;
}

// Returns one record more than there are names, the parent row at the front. The list is a
// parameter so that BM_BuildItems can time this same function.
std::vector<FileItem> makeItems(const std::vector<std::string>& names) {
  std::vector<FileItem> items;
  items.reserve(names.size() + 1);
  items.push_back(FileItem::parent("/bench/folder"));
  std::size_t i = 0;
  for (const auto& name : names) {
    const bool isDirectory = ++i % 10 == 0;
    auto parts = FileKindClassifier::splitName(name);
    // Has to come before the record is built, which moves the extension out of the parts.
    const auto kind = FileKindClassifier::classify(parts.ext, isDirectory, false, false, false);
    // Sizes repeat after 100,000 names: names 1 and 100,001 both get 7919. Over a million names
    // the 900,000 files share 90,000 sizes, ten files to each, so sorting by size meets many ties.
    // Folders, which are each tenth name, have none.
    items.emplace_back(FileItem::Fields{.url = "/bench/folder/" + name,
                                        .name = name,
                                        .baseName = std::move(parts.base),
                                        .ext = std::move(parts.ext),
                                        .kind = kind,
                                        .isDirectory = isDirectory,
                                        .size = isDirectory ? std::nullopt : std::optional<std::int64_t>(i * 7919 % 100000)});
  }
  return items;
}

// Built once and shared as const, so a benchmark that wants to give the list away has to copy it
// first.
const std::vector<FileItem>& items() {
  static const auto made = makeItems(names());
  return made;
}

void BM_NaturalKey(benchmark::State& state) {
  const auto& all = names();
  for (auto _ : state) {
    // The key is not used for anything else; without this the compiler could drop the work being
    // measured.
    for (const auto& name : all) benchmark::DoNotOptimize(Sorter::naturalKey(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_NaturalKey)->Unit(benchmark::kMillisecond);

void BM_NaturalKeyNonASCII(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count, and the names should be made only once. There are fewer of them than in
  // BM_NaturalKey, but the rate is per name, so the two can still be compared.
  static const auto nonASCII = bench::folderNames(100'000, true);
  for (auto _ : state) {
    for (const auto& name : nonASCII) benchmark::DoNotOptimize(Sorter::naturalKey(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nonASCII.size()));
}
BENCHMARK(BM_NaturalKeyNonASCII)->Unit(benchmark::kMillisecond);

// What the listing pays per entry: split, classify and the record with its key.
void BM_BuildItems(benchmark::State& state) {
  const auto& all = names();
  // The finished list is destroyed within the pass, so freeing the records is part of the time as
  // well.
  for (auto _ : state) benchmark::DoNotOptimize(makeItems(all));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_BuildItems)->Unit(benchmark::kMillisecond);

// The same names through the listing's own builder, from a status as a bulk read gives it.
void BM_BuildListedItems(benchmark::State& state) {
  const auto& all = names();
  const std::filesystem::path folder = "/bench/folder";
  for (auto _ : state) {
    // Declared inside the loop, so its allocation and the freeing of its records are timed, as in
    // BM_BuildItems.
    std::vector<FileItem> listed;
    listed.reserve(all.size());
    std::size_t i = 0;
    for (const auto& name : all) {
      const bool isDirectory = ++i % 10 == 0;
      // The modes are octal with the file type in the upper bits: 040755 is a folder, 0100644 a
      // regular file. They have to agree with isDirectory, which is also passed on its own. Unlike
      // in makeItems, folders get a size here too.
      sorvex::FileStatus status{.mode = isDirectory ? 040755u : 0100644u, .uid = 0,
                                .size = static_cast<std::int64_t>(i * 7919 % 100000),
                                .modified = sorvex::dateFromParts(1'700'000'000, 0)};
      listed.push_back(sorvex::DirectoryLister::item(folder, name, status, isDirectory, std::string("root")));
    }
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_BuildListedItems)->Unit(benchmark::kMillisecond);

void sortBy(benchmark::State& state, sorvex::SortKey key, bool ascending) {
  // The shared list is const and keeps its generated order, so each pass sorts the same unsorted
  // input and not the result of the pass before.
  const auto& all = items();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sorter::sort(all, sorvex::SortDescriptor{key, ascending}, true));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK_CAPTURE(sortBy, name, sorvex::SortKey::name, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, nameDescending, sorvex::SortKey::name, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, ext, sorvex::SortKey::ext, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, size, sorvex::SortKey::size, false)->Unit(benchmark::kMillisecond);

// The panel's case: it owns the list and hands it over.
void BM_SortByNameMoving(benchmark::State& state) {
  for (auto _ : state) {
    // Copying a million records would hide part of what is measured, so it happens with the clock
    // stopped. The copy is needed on each pass because the sort takes over the list it is handed.
    state.PauseTiming();
    auto copy = items();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Sorter::sort(std::move(copy), sorvex::SortDescriptor{sorvex::SortKey::name, true}, true));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items().size()));
}
BENCHMARK(BM_SortByNameMoving)->Unit(benchmark::kMillisecond);

// Baseline: sorting the bare keys, no records.
void BM_SortKeysOnly(benchmark::State& state) {
  // One key for each name, without a parent row. The keys are built before the loop, so only their
  // sorting is timed; set against sortBy/name, this shows what the records around the keys cost.
  std::vector<std::string> keys;
  for (const auto& name : names()) keys.push_back(Sorter::naturalKey(name));
  for (auto _ : state) {
    state.PauseTiming();
    // The original stays unsorted. Sorting in place would hand the second pass a list already in
    // order, which is a different measurement.
    auto copy = keys;
    state.ResumeTiming();
    // Compares the keys as plain bytes. The sort is not stable, which does not matter here, since
    // equal bare keys cannot be told apart.
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_SortKeysOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
