/*
 * Checks that rename presets survive a round trip through their JSON file, and that unreadable
 * files, early changes and failed writes are handled. Changes go in through save and deleteNamed,
 * and flush() must come before the file or the log is checked. Loading reports back through a
 * callback, which loadNow turns into a plain return value.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "SorvexCore/BatchSteps/RenamePreset.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Log.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::kPatience;
using testing::readFile;
using testing::TempDir;

// Runs the main queue until the callback has delivered the list or kPatience is over. On a timeout
// the test fails and an empty list is returned.
std::vector<RenamePreset> loadNow(RenamePresetStore& store) {
  std::optional<std::vector<RenamePreset>> delivered;
  store.load([&](const std::vector<RenamePreset>& list) { delivered = list; });
  EXPECT_TRUE(runMainUntil([&] { return delivered.has_value(); }, kPatience));
  return delivered.value_or(std::vector<RenamePreset>{});
}

std::vector<std::string> namesOf(const std::vector<RenamePreset>& presets) {
  std::vector<std::string> names;
  for (const auto& preset : presets) names.push_back(preset.name);
  return names;
}

TEST(RenamePresetStoreTest, KeepsRulesAndSortsNaturally) {
  TempDir dir;
  // The test does not create the folder "support", so the store has to do it when it saves.
  auto file = dir / "support" / "rename-presets.json";
  RenamePreset photos{"x2", {RenameRule::counter(1, 1, 3, RenamePosition::suffix, "_"),
                             RenameRule::findReplace("a", "b", true, false, RenameScope::name)}};
  {
    auto store = RenamePresetStore::make(file);
    loadNow(*store);
    store->save(photos);
    store->save({"X1", {}});
    store->save({"x10", {}});
    store->save({"gone", {}});
    store->deleteNamed("gone");
    store->flush();
    // Natural order compares the numbers by value and ignores case. Plain character order would
    // put "x10" before "x2".
    EXPECT_EQ(namesOf(store->presets()), (std::vector<std::string>{"X1", "x2", "x10"}));
  }
  auto json = nlohmann::json::parse(readFile(file));
  ASSERT_TRUE(json.is_array());
  // A rule is stored with 21 members, even this counter made from five arguments, so a change to
  // the stored fields shows up here.
  EXPECT_EQ(json[1]["rules"][0].size(), 21u);
  auto again = RenamePresetStore::make(file);
  auto loaded = loadNow(*again);
  EXPECT_EQ(namesOf(loaded), (std::vector<std::string>{"X1", "x2", "x10"}));
  EXPECT_EQ(loaded[1], photos);
  // A rule needs no more than its kind to be readable. Without a kind, or without a rules list,
  // the result is empty.
  EXPECT_EQ(RenamePresetStore::readFile(dir.write("one.json", R"([{"name": "n", "rules": [{"kind": "trim"}]}])"))[0]
                .rules[0].kind,
            RenameRule::Kind::trim);
  EXPECT_TRUE(RenamePresetStore::readFile(dir.write("bad.json", R"([{"name": "n", "rules": [{"find": "x"}]}])")).empty());
  EXPECT_TRUE(RenamePresetStore::readFile(dir.write("norules.json", R"([{"name": "n"}])")).empty());
}

TEST(RenamePresetStoreTest, KeepsAnUndecodableFileAndEarlyChanges) {
  TempDir dir;
  auto file = dir.write("rename-presets.json", R"([{"name": "n", "rules": [{}]}])");
  auto store = RenamePresetStore::make(file);
  store->save({"early", {}});  // before any load: applies to the stored list
  store->flush();
  // The empty rule has no kind and cannot be decoded, so the old content is kept beside the file
  // before the new list replaces it.
  EXPECT_EQ(readFile(dir / "rename-presets.json.corrupt"), R"([{"name": "n", "rules": [{}]}])");
  EXPECT_EQ(namesOf(RenamePresetStore::readFile(file)), std::vector<std::string>{"early"});

  auto stored = RenamePresetStore::make(file);
  stored->save({"second", {}});
  EXPECT_EQ(namesOf(loadNow(*stored)), (std::vector<std::string>{"early", "second"}));
}

TEST(RenamePresetStoreTest, AFailedWriteLogsOneLine) {
  TempDir dir;
  // A regular file used as a parent folder makes each write below it fail.
  auto blocker = dir.write("file", "x");
  std::mutex mutex;
  // The sink may be called from another thread, so lines is filled under the mutex.
  std::vector<std::string> lines;
  auto previous = setLogSink([&](std::string_view line) {
    std::lock_guard guard(mutex);
    lines.emplace_back(line);
  });
  auto store = RenamePresetStore::make(blocker / "rename-presets.json");
  loadNow(*store);
  store->save({"a", {}});
  // Has to come before the sink is restored, or the message about the failed write could miss it.
  store->flush();
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Sorvex: cannot save rename presets: ")) << lines[0];
}

}  // namespace
}  // namespace sorvex
