/*
 * Checks a list of recent folders that keeps itself in a JSON file, newest first, without
 * duplicates and up to a limit. A change shows in memory at once and schedules a save on the
 * shared clock; when the delay has passed the write is handed over, and flush() waits for it. To
 * see the file, a test therefore advances the manual clock, drains the main queue and flushes, in
 * that order. With a delay of 0, or after saveNow(), flush() alone is enough.
 */
#include "SorvexCore/Panels/RecentLocations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Log.h"
#include "Support/TempDir.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::readFile;

// The main queue runs its blocks in order, so once this one has run, those queued before it have
// run too.
void drainMain() {
  std::atomic<bool> reached{false};
  DispatchQueue::main().async([&] { reached = true; });
  ASSERT_TRUE(runMainUntil([&] { return reached.load(); }, testing::kPatience));
}

// Builds the file text with plain slashes: jsonArray(2) gives ["/f0","/f1"], and a first of 5
// starts the numbering at /f5.
std::string jsonArray(int count, int first = 0) {
  std::string text = "[";
  for (int i = first; i < first + count; ++i) text += (i > first ? ",\"/f" : "\"/f") + std::to_string(i) + "\"";
  return text + "]";
}

// Puts a manual clock in place of the shared one, so a save's delay passes only when a test
// advances it.
class RecentLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setShared(clock); }
  void TearDown() override {
    // Drained before the clock is taken away, so blocks still queued run while it is in place.
    drainMain();
    Clock::setShared(nullptr);
  }
  fs::path file() const { return dir / "recent.json"; }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(RecentLocationsTest, RecordingMovesToTheFrontWithoutDuplicates) {
  auto recent = RecentLocations::make(file());
  recent->record("/a");
  recent->record("/b");
  recent->record("/c");
  recent->record("/a");
  EXPECT_EQ(recent->paths(), (std::vector<std::string>{"/a", "/c", "/b"}));
  // The path is standardized before it is stored, giving /x/z, and a relative path is ignored, so
  // three entries grow to four, not five.
  recent->record("/x/y/../z/");
  recent->record("relative/folder");
  EXPECT_EQ(recent->paths().front(), "/x/z");
  EXPECT_EQ(recent->urls().front(), fs::path("/x/z"));
  EXPECT_EQ(recent->paths().size(), 4u);
}

TEST_F(RecentLocationsTest, RecordingTheFirstEntryAgainChangesAndSchedulesNothing) {
  auto recent = RecentLocations::make(file());
  recent->record("/a");
  clock->advance(1);
  drainMain();
  recent->flush();
  ASSERT_TRUE(fs::exists(file()));
  // With the file gone, any further write would show by bringing it back.
  fs::remove(file());
  // Standardizes to /a, which is already first, so the list stays the same and no save is
  // scheduled.
  recent->record("/a/");
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(5);
  drainMain();
  recent->flush();
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RecentLocationsTest, TheLimitDropsTheOldest) {
  auto recent = RecentLocations::make(file(), RecentLocations::defaultLimit);
  // Records /f0 to /f100, one more than the limit of 100, so /f0 falls off the end.
  for (int i = 0; i < 101; ++i) recent->record("/f" + std::to_string(i));
  auto paths = recent->paths();
  ASSERT_EQ(paths.size(), 100u);
  EXPECT_EQ(paths.front(), "/f100");
  EXPECT_EQ(paths.back(), "/f1");
}

TEST_F(RecentLocationsTest, ALongerFileIsCutInMemoryOnly) {
  dir.write("recent.json", jsonArray(150));
  auto recent = RecentLocations::make(file());
  ASSERT_EQ(recent->paths().size(), 100u);
  EXPECT_EQ(recent->paths()[99], "/f99");
  // Reading cuts the list to 100 entries but leaves all 150 on disk until something saves.
  EXPECT_EQ(readFile(file()), jsonArray(150));
  recent->saveNow();
  recent->flush();
  // The higher limit makes sure that the 100 entries come from the file and not from a cut while
  // reading.
  auto reread = RecentLocations::make(file(), 1000);
  EXPECT_EQ(reread->paths().size(), 100u);
}

TEST_F(RecentLocationsTest, WritesACompactArrayAndReadsBothSlashForms) {
  auto recent = RecentLocations::make(file());
  recent->setSaveDelay(0);
  recent->record("/b");
  recent->record("/a");
  recent->flush();
  // Slashes are written as \/, which JSON reads as the same character as a plain slash.
  EXPECT_EQ(readFile(file()), R"(["\/a","\/b"])");

  dir.write("other.json", R"([ "/x", "\/y" ])");
  EXPECT_EQ(RecentLocations::make(dir / "other.json")->paths(), (std::vector<std::string>{"/x", "/y"}));
}

TEST_F(RecentLocationsTest, MalformedFilesGiveAnEmptyList) {
  // One bad element spoils the whole file: ["/a", null] gives an empty list rather than /a alone.
  for (const char* text : {"", "{}", "[1]", "[\"/a\", null]", "[\"/a\"", "\"/a\""}) {
    dir.write("recent.json", text);
    EXPECT_TRUE(RecentLocations::make(file())->paths().empty()) << text;
  }
  EXPECT_TRUE(RecentLocations::make(dir / "missing.json")->paths().empty());
}

TEST_F(RecentLocationsTest, RemoveAndClearScheduleSavesOnlyWhenTheyShould) {
  auto recent = RecentLocations::make(file());
  recent->remove("/nowhere");
  EXPECT_EQ(clock->pendingCount(), 0u);
  // Clearing schedules a save even when the list is already empty, whereas removing an absent path
  // above schedules none.
  recent->clear();
  EXPECT_EQ(clock->pendingCount(), 1u);
  clock->advance(1);
  drainMain();
  recent->flush();
  EXPECT_EQ(readFile(file()), "[]");

  recent->record("/a");
  recent->record("/b");
  clock->advance(1);
  drainMain();
  recent->flush();
  recent->remove("/a/");  // exact text only
  EXPECT_EQ(clock->pendingCount(), 0u);
  recent->remove("/a");
  EXPECT_EQ(recent->paths(), std::vector<std::string>{"/b"});
  EXPECT_EQ(clock->pendingCount(), 1u);
}

TEST_F(RecentLocationsTest, DelayedSavesGatherChangesAndFlushWaitsOnlyForHandedOverWrites) {
  auto recent = RecentLocations::make(file());
  recent->record("/a");
  recent->flush();
  EXPECT_FALSE(fs::exists(file()));  // still waiting for its delay
  clock->advance(0.5);
  drainMain();
  // Halfway through the delay, /b joins the save already waiting for /a. The delay isn't
  // restarted, so both are in the file after one second in total.
  recent->record("/b");
  EXPECT_EQ(clock->pendingCount(), 1u);
  clock->advance(0.5);
  drainMain();
  recent->flush();
  EXPECT_EQ(readFile(file()), R"(["\/b","\/a"])");

  recent->record("/c");
  recent->saveNow();
  recent->flush();
  EXPECT_EQ(readFile(file()), R"(["\/c","\/b","\/a"])");
}

TEST_F(RecentLocationsTest, AReleasedListDropsItsPendingSave) {
  auto recent = RecentLocations::make(file());
  recent->record("/a");
  // Gives up the test's reference; the waiting save must neither keep the list alive nor write.
  recent.reset();
  clock->advance(2);
  drainMain();
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RecentLocationsTest, AFailedWriteIsLoggedAndTheListStays) {
  // A plain file stands where the parent folder should be, so the write can't succeed.
  dir.write("blocker", "");
  auto recent = RecentLocations::make(dir / "blocker" / "recent.json");
  std::mutex mutex;
  std::vector<std::string> lines;
  // The lock allows for a line being logged from another thread than the test's.
  auto previous = setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  recent->setSaveDelay(0);
  recent->record("/a");
  recent->flush();
  // Put back before mutex and lines go out of scope, since the sink refers to both.
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Sorvex: failed to save recent locations: ")) << lines[0];
  EXPECT_EQ(recent->paths(), std::vector<std::string>{"/a"});
}

TEST_F(RecentLocationsTest, WritesKeepTheFilesPermissionBits) {
  dir.write("recent.json", "[]");
  // Differs from what a newly created file usually gets, so a save that replaced the file without
  // carrying its mode over would show.
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  auto recent = RecentLocations::make(file());
  recent->setSaveDelay(0);
  recent->record("/a");
  recent->flush();
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type, which st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(file()), R"(["\/a"])");
}

}  // namespace
}  // namespace sorvex
