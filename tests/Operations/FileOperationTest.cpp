/*
 * Drives a FileOperation from both of its sides: the main thread, which owns the visible state and
 * calls the observers, and a worker thread, which reports states, asks questions and waits. A
 * state set on the main thread applies at once, while one set on a worker is posted to the main
 * queue, so tests must run that queue before checking the outcome. A manual clock shared through
 * Clock makes timestamps, publishing intervals and speeds exact. The tests cover state changes,
 * pause and cancel races, recorded results, resolver answers and progress figures.
 */
#include "SorvexCore/Operations/FileOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using Kind = OperationState::Kind;

// Runs everything already posted to the main queue.
void drainMain() {
  // The main queue runs blocks in posting order, so once this marker has run, whatever was posted
  // before it has run too.
  bool drained = false;
  DispatchQueue::main().async([&] { drained = true; });
  ASSERT_TRUE(runMainUntil([&] { return drained; }, testing::kPatience));
}

// Runs `work` on a thread of its own (the worker's side) while the main queue runs, until it ends.
template <class Work>
void onWorker(Work work) {
  std::atomic<bool> done = false;
  std::thread thread([&] {
    work();
    done = true;
  });
  // The main queue has to run before the join: work that waits for the main thread, as askConflict
  // does for its resolver, would otherwise never end, and both threads would block.
  runMainUntil([&] { return done.load(); }, testing::kPatience);
  thread.join();
}

class FileOperationTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setShared(clock); }
  void TearDown() override {
    // Drained while the manual clock is still installed, so that blocks left by this test neither
    // see another clock nor run during the next test.
    drainMain();
    Clock::setShared(nullptr);
  }
  std::shared_ptr<FileOperation> make(FileOperationRequest request = FileOperationRequest::trash({"/a/x"})) {
    return FileOperation::make(std::move(request));
  }
  // Time stands still unless a test calls advance, so two calls without an advance between them
  // happen at the same instant.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(dateFromReferenceSeconds(1000));
};

// One item is named by its last path component; any other number, zero included, is given as a
// count. Batch renames count without temporary names: four pairs with two temporary sources give 2
// items. With one of two temporary the count is 1, and the title then names the first source, here
// .sorvex-rename-1.
TEST_F(FileOperationTest, Titles) {
  BatchAttributeChange change;
  change.url = "/d/c.txt";
  const FileOperationRequest::RenamePair twoOfFour[] = {
      {"/d/a", "x"}, {"/d/.sorvex-rename-1", "y"}, {"/d/b", "z"}, {"/d/.sorvex-rename-2", "w"}};
  const FileOperationRequest::RenamePair oneOfTwo[] = {{"/d/.sorvex-rename-1", "y"}, {"/d/first", "x"}};
  // The factory always sets a name, so it is removed by hand to reach the nullopt case, which must
  // give an empty name in the title.
  FileOperationRequest noName = FileOperationRequest::createDirectory("", "/d");
  noName.newName.reset();
  const std::pair<FileOperationRequest, std::string> rows[] = {
      {FileOperationRequest::copy({"/d/Report.pdf"}, "/e", ConflictPolicy::ask), "Copy Report.pdf"},
      {FileOperationRequest::move({"/d/a", "/d/b"}, "/e", ConflictPolicy::ask), "Move 2 items"},
      {FileOperationRequest::rename("/d/a.txt", "b.txt"), "Rename a.txt"},
      {FileOperationRequest::batchRename(twoOfFour), "Rename 2 items"},
      {FileOperationRequest::batchRename(oneOfTwo), "Rename .sorvex-rename-1"},
      {FileOperationRequest::createDirectory("New", "/d"), "New directory New"},
      {noName, "New directory "},
      {FileOperationRequest::trash({}), "Move to Trash 0 items"},
      {FileOperationRequest::deletePermanently({"/d/a"}), "Delete a"},
      {FileOperationRequest::setAttributes({change}), "Change attributes of c.txt"},
  };
  for (const auto& [request, title] : rows) EXPECT_EQ(make(request)->title(), title);
}

// With no totals the fraction is 0 rather than a division by zero. Items are used while totalBytes
// is 0, giving 1/4; once it is set, bytes take over, and 12 of 10 is capped at 1.
TEST_F(FileOperationTest, Fraction) {
  OperationProgress progress;
  EXPECT_EQ(progress.fraction(), 0);
  progress.totalItems = 4;
  progress.completedItems = 1;
  EXPECT_EQ(progress.fraction(), 0.25);
  progress.totalBytes = 10;
  progress.completedBytes = 12;
  EXPECT_EQ(progress.fraction(), 1);
}

// Once an operation has ended, only a state equal to the current one is accepted. It notifies
// again and moves finishedAt, while failed B, finished, cancelled and running are dropped without
// a call.
TEST_F(FileOperationTest, TerminalStatesAreSticky) {
  auto op = make();
  std::vector<OperationState> heard;
  op->observeState([&](FileOperation& o) { heard.push_back(o.state()); });
  op->setState(OperationState::running());
  op->setState(OperationState::failed("A"));
  Date firstEnd = *op->finishedAt();
  clock->advance(1);
  op->setState(OperationState::failed("A"));
  EXPECT_GT(*op->finishedAt(), firstEnd);
  op->setState(OperationState::failed("B"));
  op->setState(OperationState::finished());
  op->setState(OperationState::cancelled());
  op->setState(OperationState::running());
  EXPECT_EQ(op->state(), OperationState::failed("A"));
  // One call for running and two for failed A; the four dropped states add none.
  EXPECT_EQ(heard.size(), 3u);
}

// The order per change is onStateChange, then the observers as they were added, then the queue
// observer last. A repeated running goes through all of them again but keeps the first startedAt.
TEST_F(FileOperationTest, ObserversInOrderAndRepeatedRunningNotifies) {
  auto op = make();
  std::string order;
  op->onStateChange = [&](FileOperation&) { order += "s"; };
  op->observeState([&](FileOperation&) { order += "1"; });
  op->observeState([&](FileOperation&) { order += "2"; });
  op->setQueueObserver([&](FileOperation&) { order += "q"; });
  op->setState(OperationState::running());
  Date started = *op->startedAt();
  clock->advance(2);
  op->setState(OperationState::running());
  EXPECT_EQ(order, "s12qs12q");
  EXPECT_EQ(*op->startedAt(), started);
}

TEST_F(FileOperationTest, CancelWhileQueued) {
  auto op = make();
  int heard = 0;
  op->onStateChange = [&](FileOperation&) { ++heard; };
  // Pausing does nothing while queued, and notifies nobody, which is why heard ends at 1.
  op->pause();
  EXPECT_EQ(op->state(), OperationState::queued());
  // No worker exists yet to report the end, so cancel itself moves a queued operation to
  // cancelled. It gets a finishedAt but no startedAt.
  op->cancel();
  EXPECT_EQ(op->state(), OperationState::cancelled());
  EXPECT_TRUE(op->isCancelled());
  EXPECT_TRUE(op->finishedAt());
  EXPECT_FALSE(op->startedAt());
  EXPECT_EQ(heard, 1);
  // Returns at once for an ended operation. It still needs a thread of its own, because waiting on
  // the main thread stops the process.
  onWorker([&] { op->waitUntilFinished(); });
}

TEST_F(FileOperationTest, CancelBeforeTheWorkersStatesArriveIsHeardTwice) {
  auto op = make();
  std::vector<Kind> heard;
  op->observeState([&](FileOperation& o) { heard.push_back(o.state().kind()); });
  std::thread worker([&] {
    op->setState(OperationState::scanning());
    op->setState(OperationState::running());
    op->setState(OperationState::cancelled());
  });
  worker.join();
  op->cancel();  // still queued here: the worker's states are only posted
  drainMain();
  // The first entry comes from cancel. The posted scanning and running then meet an ended
  // operation and are dropped, so startedAt stays unset, but the posted cancelled equals the
  // current state and is heard again.
  EXPECT_EQ(heard, (std::vector<Kind>{Kind::cancelled, Kind::cancelled}));
  EXPECT_FALSE(op->startedAt());
}

// Resuming a running operation and pausing a paused one leave the state as it is, so callers need
// not check it first.
TEST_F(FileOperationTest, PauseAndResumeOnlyWhereTheyApply) {
  auto op = make();
  op->setState(OperationState::running());
  op->resume();
  EXPECT_EQ(op->state(), OperationState::running());
  op->pause();
  EXPECT_EQ(op->state(), OperationState::paused());
  EXPECT_TRUE(op->isPauseRequested());
  op->pause();
  EXPECT_EQ(op->state(), OperationState::paused());
  op->resume();
  EXPECT_EQ(op->state(), OperationState::running());
  EXPECT_FALSE(op->isPauseRequested());
}

// The worker's `running` reaches the main thread after the user paused: the state must still show
// the paused worker, and resume must release it.
TEST_F(FileOperationTest, RunningPostedBeforeAPauseStaysPaused) {
  auto op = make();
  op->setState(OperationState::scanning());
  std::thread worker([&] { op->setState(OperationState::running()); });
  worker.join();  // posted, not yet applied
  op->pause();
  drainMain();
  EXPECT_EQ(op->state(), OperationState::paused());
  op->resume();
  EXPECT_EQ(op->state(), OperationState::running());
  // Success without blocking shows that resume cleared the pause the worker waits on, not just the
  // state shown.
  onWorker([&] { EXPECT_TRUE(op->waitWhilePaused()); });
}

TEST_F(FileOperationTest, CancelWakesAPausedWorker) {
  auto op = make();
  op->setState(OperationState::running());
  op->pause();
  std::atomic<bool> waiting = false;
  std::optional<std::expected<void, OperationError>> result;
  std::thread worker([&] {
    // Set just before the call, so cancel may arrive before the wait begins or during it. Both
    // must end in the same cancellation error.
    waiting = true;
    result = op->waitWhilePaused();
  });
  while (!waiting) std::this_thread::yield();
  op->cancel();
  worker.join();
  ASSERT_TRUE(result);
  // Stops here on success, because reading error() from an expected that holds a value is
  // undefined.
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().isCancellation());
  // Unlike a queued operation, one with a worker is not ended by cancel: it only wakes the worker,
  // and the state stays paused until a final one is set.
  EXPECT_EQ(op->state(), OperationState::paused());
  // A cancelled operation never waits.
  onWorker([&] { EXPECT_FALSE(op->waitWhilePaused()); });
}

TEST_F(FileOperationTest, ErrorsRecordedBeforeTheEndAreSeenByItsObservers) {
  auto op = make();
  std::size_t seen = 0;
  op->observeState([&](FileOperation& o) { seen = o.errors().size(); });
  onWorker([&] {
    op->recordError({"/a/x", std::nullopt, OperationError::system(EACCES, "/a/x")});
    op->setState(OperationState::finished());
    // Keeps the work going until the posted finished state has been applied on the main thread, so
    // seen can be read without drainMain.
    op->waitUntilFinished();
  });
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(op->errors().front().description(), "x: Permission denied");
}

// Records are kept as made: /a to /b and /b to /c stay two renames and are not merged into /a to
// /c.
TEST_F(FileOperationTest, RecordsInOrder) {
  auto op = make();
  op->recordRename("/a", "/b");
  op->recordRename("/b", "/c");
  op->recordCreatedDirectory("/d");
  BatchAttributeSnapshot snapshot;
  snapshot.url = "/s";
  op->recordSnapshot(snapshot);
  EXPECT_EQ(op->completedRenames(), (std::vector<FileOperation::Rename>{{"/a", "/b"}, {"/b", "/c"}}));
  EXPECT_EQ(op->createdDirectories(), std::vector<std::filesystem::path>{"/d"});
  EXPECT_EQ(op->attributeSnapshots(), std::vector<BatchAttributeSnapshot>{snapshot});
}

// Plays back scripted answers, one per question. Using at makes a question beyond the script throw
// instead of passing unnoticed, so the length of the script also limits how often the operation
// may ask. Conflicts are answered inside the call, errors after it.
class ScriptedResolver final : public ConflictResolver, public OperationErrorResolver {
 public:
  std::vector<ConflictDecision> conflictAnswers;
  std::vector<ErrorDecision> errorAnswers;
  // Indexes both lists, so a resolver should be scripted with only one kind of answer.
  int asked = 0;
  void resolveConflict(const Conflict&, std::function<void(ConflictDecision)> completion) override {
    EXPECT_TRUE(isMainThread());
    completion(conflictAnswers.at(asked++));
  }
  void resolveError(const OperationItemError&, std::function<void(ErrorDecision)> completion) override {
    EXPECT_TRUE(isMainThread());
    // Answered later and from another thread, as a dialog may.
    std::thread([completion, answer = errorAnswers.at(asked++)] { completion(answer); }).detach();
  }
};

// Without a resolver the answer is skip. The five questions in the loop use up three scripted
// answers: cancel is not remembered despite its true flag, overwrite has a false flag, and rename
// to y is remembered, so the last two questions never reach the resolver.
TEST_F(FileOperationTest, ConflictAnswersAndWhatIsRemembered) {
  auto op = make();
  Conflict conflict;
  conflict.source = "/a/x";
  conflict.destination = "/b/x";
  std::vector<ConflictResolution> answers;
  onWorker([&] { answers.push_back(op->askConflict(conflict)); });  // no resolver: skipped
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->conflictAnswers = {ConflictDecision(ConflictResolution::cancel(), true),
                               ConflictDecision(ConflictResolution::overwrite(), false),
                               ConflictDecision(ConflictResolution::rename("y"), true)};
  op->setResolvers(resolver, resolver);
  onWorker([&] {
    for (int i = 0; i < 5; ++i) answers.push_back(op->askConflict(conflict));
  });
  resolver.reset();  // released: the remembered answer still holds
  onWorker([&] { answers.push_back(op->askConflict(conflict)); });
  EXPECT_EQ(answers, (std::vector<ConflictResolution>{
                         ConflictResolution::skip(), ConflictResolution::cancel(), ConflictResolution::overwrite(),
                         ConflictResolution::rename("y"), ConflictResolution::rename("y"),
                         ConflictResolution::rename("y"), ConflictResolution::rename("y")}));
}

// Error answers are passed on one by one and not remembered. The operation does not keep its
// resolver alive: after the reset the third question finds none and gets skip.
TEST_F(FileOperationTest, ErrorQuestions) {
  auto op = make();
  OperationItemError error{"/a/x", std::nullopt, OperationError::system(EIO, "/a/x")};
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->errorAnswers = {ErrorDecision::retry, ErrorDecision::cancel};
  op->setErrorResolver(resolver);
  std::vector<ErrorDecision> answers;
  onWorker([&] {
    answers.push_back(op->askError(error));
    answers.push_back(op->askError(error));
  });
  resolver.reset();
  onWorker([&] { answers.push_back(op->askError(error)); });
  EXPECT_EQ(answers, (std::vector{ErrorDecision::retry, ErrorDecision::cancel, ErrorDecision::skip}));
}

using FileOperationDeathTest = FileOperationTest;

TEST_F(FileOperationDeathTest, WaitingOnTheMainThreadStopsTheProcess) {
  // This style starts the test program anew for the child instead of only forking it, which
  // matters because a fork copies just the calling thread and other threads may be holding locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto op = make();
  EXPECT_DEATH(op->waitUntilFinished(), "main thread");
}

// Times run from the first publish: 0.05 s is too early, 0.15 s publishes again, and beginItem at
// 0.20 s publishes although only 0.05 s have passed.
TEST_F(FileOperationTest, PublishingIsLimitedToATenthOfASecond) {
  auto op = make();
  int published = 0;
  op->onProgress = [&](FileOperation&) { ++published; };
  op->addBytes(1);  // the first publish
  drainMain();
  EXPECT_EQ(published, 1);
  clock->advance(0.05);
  op->addBytes(1);
  drainMain();
  EXPECT_EQ(published, 1);
  EXPECT_EQ(op->progress().completedBytes, 2);  // stored all the same
  clock->advance(0.1);
  op->addBytes(1);
  drainMain();
  EXPECT_EQ(published, 2);
  clock->advance(0.05);
  op->beginItem("/a/x");  // forced, and restarts the interval
  drainMain();
  EXPECT_EQ(published, 3);
  clock->advance(0.08);
  // Now at 0.28 s, which is 0.13 s after the second publish but 0.08 s after beginItem. Silence
  // here proves that the forced publish restarted the interval.
  op->setTotals(10, 1);
  drainMain();
  EXPECT_EQ(published, 3);
  // Publishes with no time gone by since setTotals, so finishing an item is forced as well. The 0
  // adds no bytes, and completedBytes stays at 3.
  op->completeItem(0);
  drainMain();
  EXPECT_EQ(published, 4);
  auto progress = op->progress();
  EXPECT_EQ(progress.totalBytes, 10);
  EXPECT_EQ(progress.completedBytes, 3);
  EXPECT_EQ(progress.completedItems, 1);
  EXPECT_EQ(progress.currentItem, std::filesystem::path("/a/x"));
}

// Speed is the bytes gained across the recent samples divided by the time they span, and needs at
// least half a second of them. Time left also needs the operation to have been running long
// enough: 0.8 s is too short, 1.2 s is enough.
TEST_F(FileOperationTest, SpeedAndTimeLeftWindows) {
  auto op = make();
  op->setState(OperationState::running());
  op->setTotals(10'000, 1);
  op->addBytes(1000);
  clock->advance(0.4);
  op->addBytes(1000);
  EXPECT_EQ(op->progress().bytesPerSecond, 0);  // under half a second of samples
  EXPECT_FALSE(op->progress().estimatedRemaining);
  clock->advance(0.4);  // 0.8 s since the first sample, 0.8 s since start: no time left yet
  // Adds no bytes but still takes a sample, so the speed is worked out anew: 2000 bytes over 0.8 s
  // is 2500 per second.
  op->addBytes(0);
  EXPECT_DOUBLE_EQ(op->progress().bytesPerSecond, 2000 / 0.8);
  EXPECT_FALSE(op->progress().estimatedRemaining);
  clock->advance(0.4);  // 1.2 s since start
  op->addBytes(1000);
  EXPECT_DOUBLE_EQ(op->progress().bytesPerSecond, 3000 / 1.2);
  ASSERT_TRUE(op->progress().estimatedRemaining);
  // 10,000 total less 3000 done leaves 7000 bytes, and at 2500 per second that is 2.8 s.
  EXPECT_DOUBLE_EQ(*op->progress().estimatedRemaining, 7000 / (3000 / 1.2));
  // A copy of the figures before the gap. A single sample spans no time and gives no speed, so the
  // old speed and time left must be kept instead of falling to zero.
  auto before = op->progress();
  clock->advance(5);  // a long pause: the next update finds only itself
  op->addBytes(500);
  EXPECT_EQ(op->progress().bytesPerSecond, before.bytesPerSecond);
  EXPECT_EQ(op->progress().estimatedRemaining, before.estimatedRemaining);
  clock->advance(1);
  op->addBytes(500);
  // Only the 500 bytes added after the gap's lone sample count, over 1 s. The 500 that came with
  // that sample are its starting point, and the time spent idle does not drag the speed down.
  EXPECT_DOUBLE_EQ(op->progress().bytesPerSecond, 500);
}

// Time left needs both a byte speed and a start time. The first operation runs for 3 s but moves
// no bytes; the second has a speed but was never set to running, so it has no start to measure
// from.
TEST_F(FileOperationTest, ItemsOnlyAndNeverStartedGetNoTimeLeft) {
  auto items = make();
  items->setState(OperationState::running());
  items->setTotals(0, 3);
  for (int i = 0; i < 3; ++i) {
    clock->advance(1);
    items->completeItem(0);
  }
  EXPECT_EQ(items->progress().bytesPerSecond, 0);
  EXPECT_FALSE(items->progress().estimatedRemaining);
  auto queued = make();
  queued->setTotals(100, 1);
  queued->addBytes(10);
  clock->advance(2);
  queued->addBytes(10);
  EXPECT_GT(queued->progress().bytesPerSecond, 0);
  EXPECT_FALSE(queued->progress().estimatedRemaining);
}

}  // namespace
}  // namespace sorvex
