/*
 * Checks a store that keeps named presets in one JSON file: the exact text it writes, how it
 * orders, replaces and finds presets, and what becomes of them when the file is damaged or cannot
 * be written. A typical test makes a store, loads it, changes it in memory and calls flush()
 * before it looks at the file. The first load delivers its list while the main queue runs, which
 * loadNow() sees to.
 */
#include "SorvexCore/Batch/BatchPresetStore.h"

#include <gtest/gtest.h>

#include <mutex>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/Log.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "TestSteps.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;
using testing::readFile;
using testing::TempDir;

// Compared with the written file as a whole, so the key order, the spaces around the colons and
// the missing newline at the end all count.
constexpr const char* kTidyFile = R"([
  {
    "name" : "Tidy",
    "steps" : [
      {
        "enabled" : true,
        "id" : "6F9619FF-8B86-4011-B42D-00C04FC964FF",
        "kind" : "test.sort",
        "params" : {
          "by" : "date"
        }
      }
    ]
  }
])";

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this object's address, so it must be gone before the object is: the
    // destructor puts the previous sink back.
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

BatchPreset tidyPreset() {
  BatchStepSpec spec("test.sort", {{"by", "date"}});
  spec.id = *UUID::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF");
  return BatchPreset{"Tidy", {spec}};
}

BatchPreset named(std::string name) { return BatchPreset{std::move(name), {}}; }

std::vector<std::string> namesOf(const std::vector<BatchPreset>& presets) {
  std::vector<std::string> names;
  for (const auto& preset : presets) names.push_back(preset.name);
  return names;
}

std::vector<BatchPreset> loadNow(BatchPresetStore& store) {
  std::optional<std::vector<BatchPreset>> delivered;
  store.load([&](const std::vector<BatchPreset>& list) { delivered = list; });
  // On a first load the callback waits for the main queue to run. If it does not come in time, the
  // expectation fails and the caller gets an empty list.
  EXPECT_TRUE(runMainUntil([&] { return delivered.has_value(); }, kPatience));
  return delivered.value_or(std::vector<BatchPreset>{});
}

TEST(BatchPresetStore, WritesTheExactFileAndReadsItBack) {
  TempDir dir;
  auto file = dir / "support" / "batch-presets.json";
  auto store = BatchPresetStore::make(file);
  EXPECT_TRUE(loadNow(*store).empty());
  store->save(tidyPreset());
  store->flush();
  EXPECT_EQ(readFile(file), kTidyFile);
  EXPECT_EQ(BatchPresetStore::read(file), std::vector<BatchPreset>{tidyPreset()});
  // Another JSON parser reads the file, so the check does not rest on the store's own reader.
  auto python = testing::runShell("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0][\"name\"])' " +
                                  file.string());
  EXPECT_EQ(python.out, "Tidy\n");
  // A second load is served from memory, at once.
  bool called = false;
  store->load([&](const std::vector<BatchPreset>& list) { called = list.size() == 1; });
  EXPECT_TRUE(called);
}

TEST(BatchPresetStore, SortsNaturallyReplacesExactNamesAndLooksUpIgnoringCase) {
  TempDir dir;
  auto store = BatchPresetStore::make(dir / "batch-presets.json");
  loadNow(*store);
  // Numbers in names sort by value, so b9 comes before b10. "report" and "Report" differ in case
  // and stay two presets.
  for (auto name : {"b10", "b9", "a", "report", "Report"}) store->save(named(name));
  EXPECT_EQ(namesOf(store->presets()), (std::vector<std::string>{"a", "b9", "b10", "report", "Report"}));
  auto replaced = named("b9");
  replaced.steps.push_back(BatchStepSpec("x"));
  store->save(replaced);
  EXPECT_EQ(store->presets().size(), 5u);
  EXPECT_EQ(store->presets()[1], replaced);
  // Both "report" and "Report" match; the first in the list is returned.
  EXPECT_EQ(store->preset("REPORT")->name, "report");
  EXPECT_FALSE(store->preset("nothing"));
  store->deleteNamed("report");
  EXPECT_EQ(namesOf(store->presets()), (std::vector<std::string>{"a", "b9", "b10", "Report"}));
  store->deleteNamed("none");
  store->flush();
  EXPECT_EQ(BatchPresetStore::read(dir / "batch-presets.json"), store->presets());
}

TEST(BatchPresetStore, OneBadSpecEmptiesTheWholeFile) {
  TempDir dir;
  // The second preset's step has params but no kind. The good first preset goes with it: no
  // partial list is returned.
  auto file = dir.write("p.json", R"([{"name": "ok", "steps": []}, {"name": "bad", "steps": [{"params": {}}]}])");
  EXPECT_TRUE(BatchPresetStore::read(file).empty());
  EXPECT_TRUE(BatchPresetStore::read(dir / "missing.json").empty());
  EXPECT_TRUE(BatchPresetStore::read(dir.path()).empty());
  EXPECT_EQ(BatchPresetStore::read(dir.write("q.json", R"([{"name": "ok", "steps": [], "x": 1}])")).size(), 1u);
}

TEST(BatchPresetStore, AnUnwritableFolderLogsOneLine) {
  TempDir dir;
  // A plain file where a folder is needed: no privilege lets the store make "support" below it.
  auto blocker = dir.write("file", "x");
  LogCapture log;
  auto store = BatchPresetStore::make(blocker / "support" / "batch-presets.json");
  loadNow(*store);
  store->save(named("a"));
  store->flush();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Sorvex: cannot save batch presets: ")) << lines[0];
  EXPECT_EQ(namesOf(store->presets()), std::vector<std::string>{"a"});
}

TEST(BatchPresetStore, AnUndecodableFileIsKeptBeforeTheFirstWrite) {
  TempDir dir;
  auto file = dir.write("batch-presets.json", "[{\"name\": ");
  auto store = BatchPresetStore::make(file);
  EXPECT_TRUE(loadNow(*store).empty());
  store->save(named("new"));
  // Two saves but one damaged file: it is set aside once, and both presets are in the new one.
  store->save(named("newer"));
  store->flush();
  EXPECT_EQ(readFile(dir / "batch-presets.json.corrupt"), "[{\"name\": ");
  EXPECT_EQ(namesOf(BatchPresetStore::read(file)), (std::vector<std::string>{"new", "newer"}));

  // A second damaged file is kept too, under the next free name: nothing kept before is replaced.
  dir.write("batch-presets.json", "[1, ");
  // Takes the name with -2, and being a folder with something in it cannot be replaced by a
  // rename, so the file goes to -3.
  fs::create_directories(dir / "batch-presets.json.corrupt-2" / "occupied");
  auto again = BatchPresetStore::make(file);
  loadNow(*again);
  again->save(named("third"));
  again->flush();
  EXPECT_EQ(readFile(dir / "batch-presets.json.corrupt"), "[{\"name\": ");
  EXPECT_EQ(readFile(dir / "batch-presets.json.corrupt-3"), "[1, ");
  EXPECT_EQ(namesOf(BatchPresetStore::read(file)), std::vector<std::string>{"third"});

  // When it cannot be kept, nothing is written over it.
  auto kept = dir.write("other/batch-presets.json", "not json");
  // The flag stops renames and new files in the folder, so the damaged file can be neither set
  // aside nor replaced. Where it cannot be set, the test ends here.
  if (!setImmutable(dir / "other", true)) GTEST_SKIP() << "no immutable folders here";
  LogCapture log;
  auto blocked = BatchPresetStore::make(kept);
  loadNow(*blocked);
  blocked->save(named("x"));
  blocked->flush();
  // Cleared before the checks, so that the temporary folder can be removed whatever they find.
  ASSERT_TRUE(setImmutable(dir / "other", false));
  EXPECT_EQ(readFile(kept), "not json");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Sorvex: cannot save batch presets: "));
}

TEST(BatchPresetStore, ChangesBeforeTheFirstLoadKeepTheStoredPresets) {
  TempDir dir;
  auto file = dir / "batch-presets.json";
  {
    auto writer = BatchPresetStore::make(file);
    loadNow(*writer);
    for (auto name : {"keep", "drop", "also"}) writer->save(named(name));
    writer->flush();
  }
  auto store = BatchPresetStore::make(file);
  // The store has not read the file yet. The load applies both changes to the stored list: also,
  // drop, keep loses drop and gains added.
  store->deleteNamed("drop");
  store->save(named("added"));
  std::optional<std::vector<BatchPreset>> delivered;
  store->load([&](const std::vector<BatchPreset>& list) { delivered = list; });
  ASSERT_TRUE(runMainUntil([&] { return delivered.has_value(); }, kPatience));
  EXPECT_EQ(namesOf(*delivered), (std::vector<std::string>{"added", "also", "keep"}));
  EXPECT_EQ(namesOf(store->presets()), (std::vector<std::string>{"added", "also", "keep"}));
  store->flush();
  EXPECT_EQ(namesOf(BatchPresetStore::read(file)), (std::vector<std::string>{"added", "also", "keep"}));
  // Loaded now: later changes work on the list in memory at once.
  store->deleteNamed("keep");
  EXPECT_EQ(namesOf(store->presets()), (std::vector<std::string>{"added", "also"}));
  store->flush();
}

}  // namespace
}  // namespace sorvex
