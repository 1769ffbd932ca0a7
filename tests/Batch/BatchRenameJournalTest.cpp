#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Batch/BatchRenameJournal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "Operations/ScriptedFileManager.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/BatchThread.h"
#include "Support/LockTestFileSystem.h"
#include "Support/MainQueue.h"
#include "Support/SeparateRun.h"
#include "Support/TempDir.h"
#include "Support/TemporarySupportFolder.h"
#include "Support/ThreadCount.h"

namespace sorvex {
// Named, so that its helpers meet no other test file's in a unity build.
namespace batch_rename_journal_test {

namespace fs = std::filesystem;
using testing::onBatchThread;
using testing::TempDir;

// Where the crash test's trials run: in this program started again with these set.
constexpr const char* kTrialSeed = "SORVEX_TEST_RENAME_TRIAL_SEED";
constexpr const char* kTrialFolder = "SORVEX_TEST_RENAME_TRIAL_FOLDER";
// Set by hand to repeat the trials of a failed run.
constexpr const char* kSeed = "SORVEX_TEST_RENAME_SEED";

[[maybe_unused]] const auto* const kSupportFolder =
    ::testing::AddGlobalTestEnvironment(new testing::TemporarySupportFolder);

// A small file's content, read without a stream: the crash test reads thousands.
std::string contentOf(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Every file of the folder, name to content.
std::map<std::string, std::string> files(const fs::path& folder) {
  std::map<std::string, std::string> result;
  for (const auto& entry : fs::directory_iterator(folder)) result[entry.path().filename()] = contentOf(entry.path());
  return result;
}

using testing::namesIn;

std::size_t hiddenCount(const std::map<std::string, std::string>& listing) {
  return static_cast<std::size_t>(std::count_if(listing.begin(), listing.end(), [](const auto& entry) {
    return BatchRenamePlan::isTemporaryName(entry.first);
  }));
}

// Batch renames in which every item takes a name another one gives up: a cycle passes each name
// to the next item, a swap exchanges the names of each pair, a chain passes each name on and
// gives the last item a new one. Item i is the file itemName(i) holding "item i".
enum class Shape { cycle, swap, chain };

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::cycle: return "cycle";
    case Shape::swap: return "swap";
    case Shape::chain: return "chain";
  }
  return "";
}

std::string itemName(std::size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04zu", i);
  return name;
}

std::string newName(Shape shape, std::size_t i, std::size_t count) {
  switch (shape) {
    case Shape::cycle: return itemName((i + 1) % count);
    case Shape::swap: return itemName(i ^ 1);
    case Shape::chain: return itemName(i + 1);
  }
  return {};
}

BatchRenamePlan planOf(Shape shape, const fs::path& folder, std::size_t count) {
  std::vector<BatchRenamePlan::Pair> pairs;
  for (std::size_t i = 0; i < count; ++i) pairs.push_back({folder / itemName(i), newName(shape, i, count)});
  return BatchRenamePlan(std::move(pairs));
}

// The folder's files before the rename or after it, without the item that is `gone`.
std::map<std::string, std::string> contentsOf(Shape shape, std::size_t count, bool renamed,
                                              std::optional<std::size_t> gone = std::nullopt) {
  std::map<std::string, std::string> result;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == gone) continue;
    result[renamed ? newName(shape, i, count) : itemName(i)] = "item " + std::to_string(i);
  }
  return result;
}

void writeItems(const fs::path& folder, std::size_t count) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::open((folder / itemName(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string content = "item " + std::to_string(i);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
}

// --- The crash test: real SIGKILLs at chosen points of runs and of recoveries.

// The system's file manager, except that the process is killed by SIGKILL at `point`: just
// before its (point / 2 + 1)th rename when the point is even, just after its ((point + 1) / 2)th
// when it is odd (after the last hide and before the first reveal are two points).
class KillingFileManager : public testing::ScriptedFileManager {
 public:
  explicit KillingFileManager(long point) : point_(point) {}
  using ScriptedFileManager::moveItem;
  std::expected<void, int> moveItem(const Place& from, const Place& to) override {
    if (point_ == 2 * moves_) std::raise(SIGKILL);
    auto moved = ScriptedFileManager::moveItem(from, to);
    if (point_ == 2 * ++moves_ - 1) std::raise(SIGKILL);
    return moved;
  }

 private:
  const long point_;
  std::atomic<long> moves_{0};
};

// Runs `work` in a forked child, which ends with it; the child's wait status. Sound only in a program
// that holds one thread, as the crash test's trials run (it asserts so): no other thread can hold
// a lock at the fork, and a fresh program per cut would cost each trial an exec.
template <class Work>
int inChild(Work work) {
  const pid_t pid = ChildWatch::shared().start([] { return ::fork(); });
  if (pid == 0) {
    work();
    std::_Exit(0);
  }
  return pid < 0 ? -1 : ChildWatch::shared().wait(pid);
}

bool killedOrDone(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Trial {
  Shape shape;
  std::size_t count;
  bool firstGone;  // the first item is gone by the time the plan runs
  long runPoint;
  // Each recovery before the last is cut at its draw modulo (2 × the items hidden then + 2).
  std::vector<std::uint32_t> recoveryDraws;
  std::optional<bool> renamed;  // where a chosen trial must end
};

// The items of a run as they stand after a cut: nothing lost, nothing replaced, every name one
// of the plan's or a temporary one; with no journal left, every item under its old name or every
// item under its new one. An empty text when all holds.
std::string cutProblems(const std::map<std::string, std::string>& now, const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after, bool journalLeft) {
  std::multiset<std::string> contents;
  for (const auto& [name, content] : now) {
    contents.insert(content);
    if (!before.contains(name) && !after.contains(name) && !BatchRenamePlan::isTemporaryName(name)) {
      return "a name outside the plan: " + name;
    }
  }
  std::multiset<std::string> expected;
  for (const auto& [name, content] : before) expected.insert(content);
  if (contents != expected) return "an item was lost or replaced";
  if (!journalLeft && now != before && now != after) {
    return "the journal is gone with " + std::to_string(hiddenCount(now)) + " items hidden, the rest mixed";
  }
  return {};
}

// A batch rename's run as BatchRunner::runRename makes it, but on this thread: every thread costs
// a forked child of a sanitized program dearly.
void cutRun(BatchRenamePlan plan, long point, const fs::path& journalFolder) {
  KillingFileManager manager(point);
  auto stored = BatchRenameJournal::begin(plan, journalFolder);
  if (!stored || !*stored) return;
  auto request = std::move(plan).request();
  (*stored)->markPhasesOf(request);
  auto operation = FileOperation::make(std::move(request));
  OperationRunner(operation, manager).run();
  (void)(*stored)->finish(operation->completedRenameCount(), manager);
}

void runTrial(const Trial& trial, const fs::path& root) {
  const fs::path folder = root / "files";
  const fs::path journalFolder = root / "journals";
  writeItems(folder, trial.count);
  std::optional<std::size_t> gone;
  if (trial.firstGone) {
    gone = 0;
    fs::remove(folder / itemName(0));
  }
  const auto before = contentsOf(trial.shape, trial.count, false, gone);
  const auto after = contentsOf(trial.shape, trial.count, true, gone);
  std::string story = std::string(shapeName(trial.shape)) + " of " + std::to_string(trial.count) + " items" +
                      (gone ? ", the first gone," : "") + " run cut at " + std::to_string(trial.runPoint);
  auto holds = [&](const std::string& stage) {
    const auto problem = cutProblems(files(folder), before, after, !namesIn(journalFolder).empty());
    if (!problem.empty()) ADD_FAILURE() << story << ": " << stage << ": " << problem;
    return problem.empty();
  };

  // Made before the fork, as every child's first use of the Unicode tables costs it dearly.
  auto plan = planOf(trial.shape, folder, trial.count);
  int status = inChild([&] { cutRun(std::move(plan), trial.runPoint, journalFolder); });
  if (!killedOrDone(status)) ADD_FAILURE() << story << ": the run ended with status " << status;
  if (!holds("after the run")) return;
  for (auto draw : trial.recoveryDraws) {
    const long point = static_cast<long>(draw % (2 * hiddenCount(files(folder)) + 2));
    story += ", a recovery cut at " + std::to_string(point);
    status = inChild([&] {
      KillingFileManager manager(point);
      (void)BatchRenameJournal::recover(journalFolder, manager);
    });
    if (!killedOrDone(status)) ADD_FAILURE() << story << ": the recovery ended with status " << status;
    if (!holds("after the recovery")) return;
  }
  (void)BatchRenameJournal::recover(journalFolder);
  const auto now = files(folder);
  if (trial.renamed) {
    EXPECT_EQ(now, *trial.renamed ? after : before) << story;
  } else {
    EXPECT_TRUE(now == before || now == after) << story << ": " << hiddenCount(now) << " items hidden, the rest mixed";
  }
  EXPECT_EQ(namesIn(journalFolder), std::vector<std::string>{}) << story;
}

std::vector<Trial> trialsOf(std::uint64_t seed) {
  // The cuts that once sent items both ways: a recovery cut and run again, a first item that
  // could not be hidden, the points just before and just after the change of phase.
  std::vector<Trial> trials{
      {Shape::cycle, 100, false, 2 * 50, {3}, false},
      {Shape::cycle, 100, false, 2 * 130, {5, 2}, true},
      {Shape::cycle, 100, true, 2 * 30, {3}, false},
      {Shape::swap, 60, false, 2 * 60 - 1, {}, false},
      {Shape::chain, 60, false, 2 * 60, {}, true},
  };
  std::mt19937_64 random(seed);
  for (int t = 0; t < 11; ++t) {
    Trial trial{};
    trial.shape = static_cast<Shape>(t % 3);
    trial.count = 50 + random() % 51;
    if (trial.shape == Shape::swap) trial.count &= ~std::size_t{1};
    trial.firstGone = trial.shape == Shape::cycle && random() % 3 == 0;
    // A few points lie past the last rename: the run is not cut.
    trial.runPoint = static_cast<long>(random() % (4 * trial.count + 4));
    for (auto cuts = random() % 3; cuts > 0; --cuts) {
      trial.recoveryDraws.push_back(static_cast<std::uint32_t>(random()));
    }
    trials.push_back(std::move(trial));
  }
  return trials;
}

TEST(BatchRenameJournalCrash, KillsOfRunsAndRecoveriesEndWithEveryItemBeforeOrEveryItemAfter) {
  if (const char* seed = std::getenv(kTrialSeed)) {
    // A forked child is sound only while this program has one thread.
    ASSERT_EQ(testing::threadCount(), 1u);
    const auto trials = trialsOf(std::stoull(seed));
    for (std::size_t i = 0; i < trials.size() && !HasFailure(); ++i) {
      runTrial(trials[i], fs::path(std::getenv(kTrialFolder)) / std::to_string(i));
    }
    EXPECT_EQ(testing::threadCount(), 1u);
    return;
  }
  TempDir dir;
  const char* given = std::getenv(kSeed);
  const std::uint64_t seed = given ? std::stoull(given) : std::random_device{}();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = testing::runShell(std::string(kTrialSeed) + "=" + std::to_string(seed) + " " + kTrialFolder + "='" +
                                 dir.path().string() + "' '" + self + "' --gtest_filter=" + test->test_suite_name() +
                                 "." + test->name());
  EXPECT_EQ(child.exitCode, 0) << "seed " << seed << " (" << kSeed << "=" << seed << " repeats these trials)\n"
                               << child.out << child.err;
}

// --- Journals and runs in this process.

constexpr int kItems = 5;

std::map<std::string, std::string> cycle(bool renamed) { return contentsOf(Shape::cycle, kItems, renamed); }

class BatchRenameJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { writeItems(folder, kItems); }
  std::vector<std::string> journals() const { return namesIn(journalFolder); }
  fs::path journalPath() const {
    const auto names = journals();
    return names.size() == 1 ? journalFolder / names[0] : fs::path();
  }
  BatchRenamePlan cyclePlan() const { return planOf(Shape::cycle, folder, kItems); }
  // The report of recovering the one cut run in the journal folder.
  std::string recoveredReport() const {
    auto recovered = BatchRenameJournal::recover(journalFolder);
    EXPECT_EQ(recovered.size(), 1u);
    return recovered.size() == 1 ? recovered[0].report : std::string();
  }
  // Makes the plan's hops up to `hops` the way a run does, with the journal's mark between the
  // phases; the run then ends without a word, as a crash ends it.
  void cutAt(const BatchRenamePlan& plan, std::size_t hops) {
    auto stored = BatchRenameJournal::begin(plan, journalFolder);
    ASSERT_TRUE(stored && *stored);
    for (std::size_t i = 0; i < hops; ++i) {
      if (i == plan.steps.size() / 2) {
        ASSERT_TRUE((*stored)->markRevealing());
      }
      fs::rename(plan.steps[i].source, plan.steps[i].source.parent_path() / plan.steps[i].newName);
    }
  }

  TempDir dir;
  fs::path folder = dir / "files";
  fs::path journalFolder = dir / "journals";
};

TEST_F(BatchRenameJournalTest, TheNextBatchRenameMendsACutOneAndReportsIt) {
  cutAt(cyclePlan(), kItems + 1);
  ASSERT_FALSE(HasFatalFailure());
  dir.write("other/x", "x");
  std::vector<std::string> details;
  BatchRunner runner(std::make_shared<TransferQueue>(), "Rename");
  runner.renameJournals = journalFolder;
  runner.onProgress = [&](int, int, const std::string&, const std::string& detail, std::optional<double>) {
    details.push_back(detail);
  };
  const std::vector<BatchRenamePlan::Pair> pairs{{dir / "other/x", "y"}};
  EXPECT_TRUE(onBatchThread([&] { return runner.runRename(BatchRenamePlan(pairs)).has_value(); }));
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details[0], "Recovered an interrupted batch rename: 4 items on to the new name");
  EXPECT_EQ(files(folder), cycle(true));
  EXPECT_EQ(files(dir / "other"), (std::map<std::string, std::string>{{"y", "x"}}));
  EXPECT_TRUE(journals().empty());
}

// What a crash at each hop would leave for recovery: the first phase on record until every item
// is hidden, the second before the first comes out.
TEST_F(BatchRenameJournalTest, ARunRecordsItsSecondPhaseBeforeTheFirstItemComesOut) {
  auto plan = cyclePlan();
  std::vector<char> phases;
  testing::ScriptedFileManager fileManager;
  fileManager.beforeCall = [&](const std::string& call, const fs::path&) {
    if (call != "moveItem") return;
    const std::string text = testing::readFile(journalPath());
    const auto at = text.find("phase ");
    phases.push_back(at == std::string::npos ? '?' : text[at + 6]);
  };
  BatchRunner runner(std::make_shared<TransferQueue>(fileManager), "Rename");
  runner.renameJournals = journalFolder;
  EXPECT_TRUE(onBatchThread([&] { return runner.runRename(std::move(plan)).has_value(); }));
  EXPECT_EQ(std::string(phases.begin(), phases.end()), "1111122222");
  EXPECT_EQ(files(folder), cycle(true));
  EXPECT_TRUE(journals().empty());
}

TEST_F(BatchRenameJournalTest, ARunAtWorkKeepsItsJournalAndOnlyTwoPhasePlansStoreOne) {
  auto plan = cyclePlan();
  auto stored = BatchRenameJournal::begin(plan, journalFolder);
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ(journals().size(), 1u);
  // Mid-run in this process: one item hidden, and the journal still locked by its run.
  fs::rename(folder / itemName(0), folder / plan.steps[0].newName);
  EXPECT_TRUE(BatchRenameJournal::recover(journalFolder).empty());
  EXPECT_EQ(journals().size(), 1u);
  fs::rename(folder / plan.steps[0].newName, folder / itemName(0));
  EXPECT_EQ((*stored)->finish(0), std::nullopt);
  EXPECT_TRUE(journals().empty());

  const std::vector<BatchRenamePlan::Pair> onePhase{{folder / itemName(0), "g0"}};
  auto none = BatchRenameJournal::begin(BatchRenamePlan(onePhase), journalFolder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(files(folder), cycle(false));
}

// Another process takes the new name of an item between the phases, while its old name is taken
// by the item before it: the item can go neither way and stays hidden, and its record with it.
TEST_F(BatchRenameJournalTest, ARunThatLeavesAnItemHiddenKeepsItsJournalUntilTheItemIsOut) {
  auto plan = cyclePlan();
  const fs::path hidden = folder / plan.steps[2].newName;
  testing::ScriptedFileManager fileManager;
  std::atomic<bool> taken{false};
  fileManager.beforeCall = [&](const std::string& call, const fs::path& path) {
    if (call == "moveItem" && path == hidden && !taken.exchange(true)) {
      std::ofstream(folder / itemName(3)) << "intruder";
    }
  };
  std::vector<std::string> details;
  BatchRunner runner(std::make_shared<TransferQueue>(fileManager), "Rename");
  runner.renameJournals = journalFolder;
  runner.onProgress = [&](int, int, const std::string&, const std::string& detail, std::optional<double>) {
    details.push_back(detail);
  };
  onBatchThread([&] { return runner.runRename(std::move(plan)).has_value(); });
  EXPECT_EQ(testing::readFile(hidden), "item 2");
  const fs::path journal = journalPath();
  ASSERT_FALSE(journal.empty());
  EXPECT_NE(std::find(details.begin(), details.end(),
                      "Kept the batch rename journal " + journal.native() + ": 1 item left under a temporary name"),
            details.end());

  fs::remove(folder / itemName(3));
  EXPECT_EQ(recoveredReport(), "Recovered an interrupted batch rename: 1 item on to the new name");
  EXPECT_EQ(files(folder), cycle(true));
  EXPECT_TRUE(journals().empty());
}

TEST_F(BatchRenameJournalTest, AnItemWhoseNamesAreBothTakenStaysHiddenWithItsJournal) {
  auto plan = cyclePlan();
  cutAt(plan, 1);
  const fs::path hidden = folder / plan.steps[0].newName;
  dir.write("files/" + itemName(0), "someone else");  // both of its names are taken now
  const fs::path journal = journalPath();
  for (int round = 0; round < 2; ++round) {
    const std::string problem = "1 item left under a temporary name: " + hidden.native() + ": File exists";
    auto recovered = BatchRenameJournal::recover(journalFolder);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].report, "Could not recover an interrupted batch rename: " + problem +
                                       "; its journal is kept: " + journal.native());
    EXPECT_EQ(recovered[0].journal.failure, "Batch Rename: " + problem);
    EXPECT_EQ(testing::readFile(hidden), "item 0");
    EXPECT_EQ(journals().size(), 1u);
  }
  fs::remove(folder / itemName(0));
  EXPECT_EQ(recoveredReport(), "Recovered an interrupted batch rename: 1 item back under the old name");
  EXPECT_EQ(files(folder), cycle(false));
  EXPECT_TRUE(journals().empty());
}

// Two runs at once on one folder fight over its names; whatever each leaves hidden, a journal
// names it, and recovery loses nothing.
TEST_F(BatchRenameJournalTest, TwoRunsOfOneFolderAtOnceLeaveNoItemHiddenWithoutARecord) {
  constexpr std::size_t kCount = 60;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeItems(folder, kCount);
    std::atomic<int> done{0};
    auto runOnce = [&] {
      BatchRunner runner(std::make_shared<TransferQueue>(), "Rename");
      runner.renameJournals = journalFolder;
      (void)runner.runRename(planOf(Shape::cycle, folder, kCount));
      ++done;
    };
    std::thread first(runOnce);
    std::thread second(runOnce);
    EXPECT_TRUE(runMainUntil([&] { return done.load() == 2; }, testing::kPatience));
    first.join();
    second.join();
    testing::drainMain();

    std::string records;
    for (const auto& name : journals()) records += testing::readFile(journalFolder / name);
    for (const auto& [name, content] : files(folder)) {
      if (BatchRenamePlan::isTemporaryName(name)) {
        EXPECT_NE(records.find(std::string(1, '\0') + name + '\0'), std::string::npos) << name << " has no record";
      }
    }
    (void)BatchRenameJournal::recover(journalFolder);
    std::multiset<std::string> contents;
    for (const auto& [name, content] : files(folder)) {
      contents.insert(content);
      if (BatchRenamePlan::isTemporaryName(name)) {
        EXPECT_FALSE(journals().empty()) << name << " has no record";
      }
    }
    std::multiset<std::string> expected;
    for (const auto& [name, content] : contentsOf(Shape::cycle, kCount, false)) expected.insert(content);
    EXPECT_EQ(contents, expected);
    for (const auto& name : journals()) fs::remove(journalFolder / name);
  }
}

// However a caller spells the items, the journal names them by absolute, standardized paths, and
// a recovery run from anywhere reads it.
TEST_F(BatchRenameJournalTest, JournalsNameItemsByAbsoluteStandardizedPaths) {
  dir.mkdir("files/d0");
  dir.mkdir("files/d1");
  dir.write("files/d0/inside", "d0");
  struct Case {
    const char* label;
    fs::path workingFolder;  // empty: paths are absolute
    fs::path first;          // exchanges names with the second
    fs::path second;
    std::string firstName;
  };
  const Case cases[] = {
      {"relative", dir.path(), "files/f0000", "files/f0001", "f0000"},
      {"folders with a trailing slash", {}, folder / "d0/", folder / "d1/", "d0"},
      {"relative with a trailing slash", folder, "d0/", "./d1", "d0"},
      {"dot and dot-dot", {}, folder / "./f0000", folder / "x/../f0001", "f0000"},
  };
  const auto initial = namesIn(folder);
  const fs::path home = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string secondName = c.firstName == "d0" ? "d1" : "f0001";
    const std::vector<BatchRenamePlan::Pair> pairs{{c.first, secondName}, {c.second, c.firstName}};
    const BatchRenamePlan plan(pairs);
    ASSERT_TRUE(plan.usesTemporaryNames);
    if (!c.workingFolder.empty()) fs::current_path(c.workingFolder);
    auto stored = BatchRenameJournal::begin(plan, journalFolder);
    fs::current_path(home);
    ASSERT_TRUE(stored && *stored);
    fs::rename(folder / c.firstName, folder / plan.steps[0].newName);
    stored->reset();  // cut: the lock goes, the journal stays
    const fs::path journal = journalPath();
    // The working folder as the system names it, links resolved.
    const fs::path item = (c.workingFolder.empty() ? folder : fs::canonical(folder)) / c.firstName;
    EXPECT_NE(testing::readFile(journal).find("\n" + item.native() + '\0'), std::string::npos);

    EXPECT_EQ(recoveredReport(), "Recovered an interrupted batch rename: 1 item back under the old name");
    EXPECT_EQ(namesIn(folder), initial);
    EXPECT_EQ(testing::readFile(folder / "d0/inside"), "d0");
    EXPECT_TRUE(journals().empty());
  }
}

// A journal that cannot be read may still be the only record of hidden items: it is kept aside,
// reported once, and nothing is moved on its word.
TEST_F(BatchRenameJournalTest, AJournalThatCannotBeReadIsKeptAsideAndReportedOnce) {
  const std::string item = (folder / itemName(0)).native();
  const std::string hidden = ".sorvex-rename-0123abcd-0";
  fs::rename(folder / itemName(0), folder / hidden);
  auto record = [&](std::string_view from, std::string_view temporary, std::string_view to) {
    return std::string(from) + '\0' + std::string(temporary) + '\0' + std::string(to) + '\0';
  };
  const std::string header = "sorvex batch rename 2\n";
  struct Case {
    const char* label;
    std::string text;
    std::string reason;
  };
  const std::string unknown = "not a journal of this version";
  const Case cases[] = {
      {"not a journal", "garbage", unknown},
      {"an older format", "sorvex batch rename 1\n" + record(item, hidden, "f0001"), unknown},
      {"an unknown phase", header + "phase 3\n" + record(item, hidden, "f0001"), unknown},
      {"a cut record", header + "phase 1\n" + record(item, hidden, "f0001").substr(0, item.size() + 4), unknown},
      {"a relative path", header + "phase 1\n" + record("files/f0000", hidden, "f0001"), unknown},
      {"a trailing slash", header + "phase 1\n" + record(item + "/", hidden, "f0001"), unknown},
      {"a name not ours", header + "phase 1\n" + record(item, "f0003", "f0001"), unknown},
      {"a new name with a slash", header + "phase 2\n" + record(item, hidden, "../f0001"), unknown},
      {"a FIFO", "", "Invalid argument"},
      {"a folder", "", "Invalid argument"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path journals = dir / ("journals" + std::to_string(n++));
    fs::create_directories(journals);
    const fs::path journal = journals / "rename-1.journal";
    if (std::string_view(c.label) == "a FIFO") {
      ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    } else if (std::string_view(c.label) == "a folder") {
      fs::create_directory(journal);
    } else {
      std::ofstream(journal, std::ios::binary) << c.text;
    }
    auto recovered = BatchRenameJournal::recover(journals);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].report, "Kept aside an unreadable batch rename journal: " + journal.native() +
                                       ".unreadable (" + c.reason + ")");
    EXPECT_TRUE(recovered[0].journal.isEmpty());
    EXPECT_EQ(namesIn(journals), std::vector<std::string>{"rename-1.journal.unreadable"});
    if (!c.text.empty()) {
      EXPECT_EQ(testing::readFile(journals / "rename-1.journal.unreadable"), c.text);
    }
    EXPECT_TRUE(BatchRenameJournal::recover(journals).empty());
    EXPECT_EQ(testing::readFile(folder / hidden), "item 0");
  }
}

TEST_F(BatchRenameJournalTest, AJournalWhoseFolderIsGoneIsKeptAndReported) {
  cutAt(cyclePlan(), 2);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path journal = journalPath();
  fs::rename(folder, dir / "elsewhere");  // say, a disk that is not mounted now
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(recoveredReport(), "Could not recover an interrupted batch rename: 5 items not reached in " +
                                     folder.native() + ": No such file or directory; its journal is kept: " +
                                     journal.native());
    EXPECT_EQ(journals().size(), 1u);
  }
  fs::rename(dir / "elsewhere", folder);
  EXPECT_EQ(recoveredReport(), "Recovered an interrupted batch rename: 2 items back under the old name");
  EXPECT_EQ(files(folder), cycle(false));
  EXPECT_TRUE(journals().empty());
}

// A crash while a journal is being written leaves it under its temporary name, before any hop.
TEST_F(BatchRenameJournalTest, AJournalCutWhileItWasWrittenIsRemoved) {
  dir.write("journals/.rename-0123.journal.Ab12Cd", "sorvex batch");
  dir.write("journals/.other", "other");
  EXPECT_TRUE(BatchRenameJournal::recover(journalFolder).empty());
  EXPECT_EQ(journals(), std::vector<std::string>{".other"});
}

// Where the journals live: here, and on file systems whose locks fail.
struct JournalPlace {
  const char* label;
  std::optional<testing::LockTestFileSystem::Locks> locks;
};
constexpr JournalPlace kJournalPlaces[] = {
    {"a local folder", std::nullopt},
    {"locks refused", testing::LockTestFileSystem::Locks::refused},
    {"locks granted to everyone", testing::LockTestFileSystem::Locks::granted},
};

// A run of the cycle plan over FOLDER, journalled in JOURNALS, that hides every item, reports it and
// waits to be killed; in a program of its own.
int hideAndWait() {
  const fs::path folder = testing::separateValue("FOLDER");
  const auto plan = planOf(Shape::cycle, folder, kItems);
  auto stored = BatchRenameJournal::begin(plan, testing::separateValue("JOURNALS"));
  if (!stored || !*stored) return 1;
  for (std::size_t i = 0; i < kItems; ++i) {
    if (::rename(plan.steps[i].source.c_str(), (folder / plan.steps[i].newName).c_str()) != 0) return 1;
  }
  if (::write(testing::separateReports(), "h", 1) != 1) return 1;
  for (;;) ::pause();
}

[[maybe_unused]] const bool kHideAndWaitRegistered = testing::registerSeparateWork("hide-and-wait", hideAndWait);

// A run at work in another process hides every item of its plan and waits to be killed: however
// the file system's locks behave, no recovery takes its journal for a cut one until it has ended.
TEST_F(BatchRenameJournalTest, ARunAtWorkInAnotherProcessIsNeverTakenForACutOne) {
  for (const auto& place : kJournalPlaces) {
    SCOPED_TRACE(place.label);
    std::optional<testing::LockTestFileSystem> mounted;
    fs::path journals = dir / "journals-local";
    if (place.locks) {
      mounted.emplace(*place.locks);
      if (!mounted->unavailable().empty()) {
        std::printf("[ SKIPPED  ] %s: %s\n", place.label, mounted->unavailable().c_str());
        continue;
      }
      journals = *mounted / "journals";
    }
    testing::SeparateWorker run({{"FOLDER", folder.string()}, {"JOURNALS", journals.string()}},
                                testing::Mounts::shared, "hide-and-wait");
    ASSERT_TRUE(run.started());
    char byte = 0;
    ASSERT_TRUE(run.read(&byte, 1));
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(BatchRenameJournal::recover(journals).empty());
      EXPECT_EQ(hiddenCount(files(folder)), static_cast<std::size_t>(kItems));
      EXPECT_EQ(namesIn(journals).size(), 1u);
    }
    run.kill();
    auto recovered = BatchRenameJournal::recover(journals);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].report, "Recovered an interrupted batch rename: 5 items back under the old name");
    EXPECT_EQ(files(folder), cycle(false));
    EXPECT_TRUE(namesIn(journals).empty());
  }
}

// Where locks are refused a batch rename runs, and one cut short is recovered.
TEST_F(BatchRenameJournalTest, BatchRenamesRunWhereLocksAreRefused) {
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::refused);
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  journalFolder = mounted / "journals";
  BatchRunner runner(std::make_shared<TransferQueue>(), "Rename");
  runner.renameJournals = journalFolder;
  EXPECT_TRUE(onBatchThread([&] {
    auto ran = runner.runRename(cyclePlan());
    return ran.has_value() && (*ran)->state() == OperationState::finished();
  }));
  EXPECT_EQ(files(folder), cycle(true));
  EXPECT_TRUE(journals().empty());

  writeItems(folder, kItems);
  cutAt(cyclePlan(), kItems + 1);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(recoveredReport(), "Recovered an interrupted batch rename: 4 items on to the new name");
  EXPECT_EQ(files(folder), cycle(true));
  EXPECT_TRUE(journals().empty());
}

}  // namespace batch_rename_journal_test
}  // namespace sorvex
