#include "SorvexCore/Batch/BatchRenameJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "Operations/ScriptedFileManager.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "Support/TemporarySupportFolder.h"

namespace sorvex {
// Named, so that its helpers meet no other test file's in a unity build.
namespace batch_rename_journal_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kCrashAt = "SORVEX_TEST_RENAME_CRASH_AT";
constexpr const char* kCrashDir = "SORVEX_TEST_RENAME_CRASH_DIR";
constexpr int kItems = 5;

[[maybe_unused]] const auto* const kSupportFolder =
    ::testing::AddGlobalTestEnvironment(new testing::TemporarySupportFolder);

// Every file of the folder, name to content.
std::map<std::string, std::string> files(const fs::path& folder) {
  std::map<std::string, std::string> result;
  for (const auto& entry : fs::directory_iterator(folder)) result[entry.path().filename()] = testing::readFile(entry.path());
  return result;
}

std::map<std::string, std::string> cycle(bool renamed) {
  std::map<std::string, std::string> result;
  for (int i = 0; i < kItems; ++i) result["f" + std::to_string(renamed ? (i + 1) % kItems : i)] = "item " + std::to_string(i);
  return result;
}

// Each file takes the next one's name: a plan through temporary names.
BatchRenamePlan cyclePlan(const fs::path& folder) {
  std::vector<BatchRenamePlan::Pair> pairs;
  for (int i = 0; i < kItems; ++i) pairs.push_back({folder / ("f" + std::to_string(i)), "f" + std::to_string((i + 1) % kItems)});
  return BatchRenamePlan(std::move(pairs));
}

template <class Work>
auto onBatchThread(Work work) {
  std::optional<decltype(work())> result;
  std::atomic<bool> done{false};
  std::thread batch([&] {
    result.emplace(work());
    done = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return done.load(); }, 120));
  batch.join();
  testing::drainMain();
  return std::move(*result);
}

// The child: renames the cycle and is killed by SIGKILL as it is about to make hop `crashAt`.
[[noreturn]] void crashMidRename(const fs::path& dir, int crashAt) {
  testing::ScriptedFileManager fileManager;
  int hops = 0;
  fileManager.beforeCall = [&](const std::string& call, const fs::path&) {
    if (call == "moveItem" && ++hops == crashAt) std::raise(SIGKILL);
  };
  BatchRunner runner(std::make_shared<TransferQueue>(fileManager), "Crash");
  runner.renameJournals = dir / "journals";
  onBatchThread([&] { return runner.runRename(cyclePlan(dir / "files")).has_value(); });
  std::_Exit(3);  // never reached: the last hop is killed
}

void writeItems(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, content] : cycle(false)) {
    std::ofstream(folder / name, std::ios::binary) << content;
  }
}

std::vector<std::string> journals(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir / "journals")) return names;
  for (const auto& entry : fs::directory_iterator(dir / "journals")) names.push_back(entry.path().filename());
  return names;
}

// Runs the rename of dir/files in a child killed before hop `hop` (1-based; the first phase is
// hops 1 to 5, the second 6 to 10), its journals in dir/journals.
void crashAt(const fs::path& dir, int hop) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = testing::runShell(std::string(kCrashAt) + "=" + std::to_string(hop) + " " + kCrashDir + "='" +
                                 dir.string() + "' '" + self +
                                 "' --gtest_filter=BatchRenameJournalCrash.EitherPhaseIsMendedAtTheNextStart");
  ASSERT_EQ(child.exitCode, 128 + SIGKILL) << child.out << child.err;
}

class BatchRenameJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { writeItems(dir / "files"); }
  std::vector<std::string> journals() { return batch_rename_journal_test::journals(dir.path()); }
  TempDir dir;
};

TEST(BatchRenameJournalCrash, EitherPhaseIsMendedAtTheNextStart) {
  if (const char* at = std::getenv(kCrashAt)) crashMidRename(std::getenv(kCrashDir), std::atoi(at));
  TempDir dir;
  struct Case {
    int hop;
    bool renamed;        // where the items end
    std::string report;  // empty: nothing to mend
  };
  const Case cases[] = {
      {1, false, ""},  // stored, no hop made
      {3, false, "Recovered an interrupted batch rename: 2 items back under the old name"},
      {6, true, "Recovered an interrupted batch rename: 5 items on to the new name"},
      {9, true, "Recovered an interrupted batch rename: 2 items on to the new name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("killed before hop " + std::to_string(c.hop));
    writeItems(dir / "files");
    crashAt(dir.path(), c.hop);
    if (HasFatalFailure()) return;
    EXPECT_EQ(journals(dir.path()).size(), 1u);
    auto cut = files(dir / "files");
    std::size_t hidden = 0;
    for (const auto& [name, content] : cut) hidden += BatchRenamePlan::isTemporaryName(name) ? 1 : 0;
    EXPECT_EQ(hidden, c.hop <= 6 ? c.hop - 1 : 11 - c.hop);

    auto recovered = BatchRenameJournal::recover(dir / "journals");
    if (c.report.empty()) {
      EXPECT_TRUE(recovered.empty());
    } else {
      ASSERT_EQ(recovered.size(), 1u);
      EXPECT_EQ(recovered[0].report, c.report);
      EXPECT_FALSE(recovered[0].journal.failure);
    }
    EXPECT_EQ(files(dir / "files"), cycle(c.renamed));
    EXPECT_TRUE(journals(dir.path()).empty());
  }
  // files and journals, nothing else
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(BatchRenameJournalTest, TheNextBatchRenameMendsACutOneAndReportsIt) {
  crashAt(dir.path(), 7);
  ASSERT_FALSE(HasFatalFailure());
  dir.write("other/x", "x");
  std::vector<std::string> details;
  BatchRunner runner(std::make_shared<TransferQueue>(), "Rename");
  runner.renameJournals = dir / "journals";
  runner.onProgress = [&](int, int, const std::string&, const std::string& detail, std::optional<double>) {
    details.push_back(detail);
  };
  const std::vector<BatchRenamePlan::Pair> pairs{{dir / "other/x", "y"}};
  auto ran = onBatchThread([&] { return runner.runRename(BatchRenamePlan(pairs)).has_value(); });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details[0], "Recovered an interrupted batch rename: 4 items on to the new name");
  EXPECT_EQ(files(dir / "files"), cycle(true));
  EXPECT_EQ(files(dir / "other"), (std::map<std::string, std::string>{{"y", "x"}}));
  EXPECT_TRUE(journals().empty());
}

TEST_F(BatchRenameJournalTest, ARunAtWorkKeepsItsJournalAndOnlyTwoPhasePlansStoreOne) {
  auto plan = cyclePlan(dir / "files");
  auto stored = BatchRenameJournal::begin(plan, dir / "journals");
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ(journals().size(), 1u);
  // Mid-run in this process: one item hidden, and the journal still locked by its run.
  fs::rename(dir / "files/f0", dir / "files" / plan.steps[0].newName);
  EXPECT_TRUE(BatchRenameJournal::recover(dir / "journals").empty());
  EXPECT_EQ(journals().size(), 1u);
  fs::rename(dir / "files" / plan.steps[0].newName, dir / "files/f0");
  (*stored)->finish();
  EXPECT_TRUE(journals().empty());

  const std::vector<BatchRenamePlan::Pair> onePhase{{dir / "files/f0", "g0"}};
  auto none = BatchRenameJournal::begin(BatchRenamePlan(onePhase), dir / "journals");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(files(dir / "files"), cycle(false));
}

TEST_F(BatchRenameJournalTest, AnItemWhoseNamesAreBothTakenStaysHiddenAndIsNamed) {
  auto plan = cyclePlan(dir / "files");
  auto stored = BatchRenameJournal::begin(plan, dir / "journals");
  ASSERT_TRUE(stored && *stored);
  const fs::path hidden = dir / "files" / plan.steps[0].newName;
  fs::rename(dir / "files/f0", hidden);
  dir.write("files/f0", "someone else");  // both f0 and f1 now taken
  stored->reset();  // the run dies: its lock goes, its journal stays
  auto recovered = BatchRenameJournal::recover(dir / "journals");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].report, "Recovered an interrupted batch rename: 1 item left under a temporary name: " +
                                     hidden.native() + ": File exists");
  EXPECT_TRUE(recovered[0].journal.failure);
  EXPECT_EQ(testing::readFile(dir / "files/f0"), "someone else");
  EXPECT_EQ(testing::readFile(hidden), "item 0");
  EXPECT_TRUE(journals().empty());
}

}  // namespace batch_rename_journal_test
}  // namespace sorvex
