/*
 * Checks how pairs of a path and a new name become a batch rename, first as plain data and then on
 * real files. The plan tests read `steps`, the hops in the order they run, and `renames`, the net
 * result. When a new name clashes with a current one, the items hop to temporary names first and
 * from there to their final ones, so the order of the steps matters. The run tests send
 * `request()` through a `TransferQueue`, join the completed hops with `collapse` and feed the
 * result to `undo` to get the starting tree back.
 */
#include "SorvexCore/Batch/BatchRenamePlan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "TreeListing.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using Move = BatchRenamePlan::Move;
using Step = BatchRenamePlan::Step;
using testing::kPatience;
using testing::TempDir;
using testing::treeListing;

// A text with the random part of its temporary names (".sorvex-rename-", 8 hex digits, "-") put
// as "R". Read by hand: a regular expression over the texts of a plan of ten thousand renames
// costs more than running the plan.
std::string withoutRandomPart(std::string text) {
  constexpr std::string_view prefix = ".sorvex-rename-";
  // The search goes on one character past each match, so a text with several temporary names has
  // each of them treated. The replacement lies behind `at`, which stays a valid place to go on
  // from although the text got seven characters shorter.
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const std::size_t digits = at + prefix.size();
    // Eight digits and the dash behind them take nine characters. "/d/.sorvex-rename-0a1b2c3d"
    // ends after the eighth digit and is left as it is. The length test has to come first, as it
    // guards the index `digits + 8`.
    if (text.size() < digits + 9 || text[digits + 8] != '-') continue;
    const auto random = std::string_view(text).substr(digits, 8);
    if (random.find_first_not_of("0123456789abcdef") == std::string_view::npos) text.replace(digits, 8, "R");
  }
  return text;
}

TEST(BatchRenamePlanTest, TextsTakeOutTheRandomPartOfTemporaryNamesOnly) {
  EXPECT_EQ(withoutRandomPart("/d/.sorvex-rename-0a1b2c3d-1"), "/d/.sorvex-rename-R-1");
  EXPECT_EQ(withoutRandomPart(".sorvex-rename-00000000-0/.sorvex-rename-ffffffff-"),
            ".sorvex-rename-R-0/.sorvex-rename-R-");
  // In order: capital hex digits, seven digits, no dash at the end, no leading dot, nine digits.
  // With seven, "0a1b2c3-1" has a "1" where the dash is due; with nine, a "d" stands there.
  for (const char* kept : {"/d/.sorvex-rename-0A1B2C3D-1", "/d/.sorvex-rename-0a1b2c3-1", "/d/.sorvex-rename-0a1b2c3d",
                           "/d/sorvex-rename-0a1b2c3d-1", "/d/.sorvex-rename-0a1b2c3dd-1"}) {
    EXPECT_EQ(withoutRandomPart(kept), kept);
  }
}

// A plan's texts with the random part of its temporary names taken out.
std::vector<std::string> textsOf(const BatchRenamePlan& plan) {
  // The phase comes first, then steps and renames in one flat list, so that two plans compare with
  // a single `==` and a mismatch prints readable texts.
  std::vector<std::string> texts{plan.usesTemporaryNames ? "two phases" : "one phase"};
  auto add = [&](const std::string& text) { texts.push_back(withoutRandomPart(text)); };
  for (const auto& step : plan.steps) {
    add(step.source.native());
    add(step.newName);
  }
  for (const auto& move : plan.renames) {
    add(move.from.native());
    add(move.to.native());
  }
  return texts;
}

// Built both ways, copying the pairs and taking them over, which must give one plan.
BatchRenamePlan planOf(std::vector<BatchRenamePlan::Pair> pairs) {
  // The copy has to be built first, since the second constructor takes the pairs over and leaves
  // nothing to rely on in `pairs`.
  BatchRenamePlan copied(pairs);
  BatchRenamePlan taken(std::move(pairs));
  EXPECT_EQ(textsOf(copied), textsOf(taken));
  return copied;
}

TEST(BatchRenamePlanTest, OnePhaseUnlessANewNameIsACurrentOne) {
  // "c" and "d" are free, so both items get one direct step. "/d/x" already has its new name and
  // "/d/y" is given none: both drop out of the steps and of the renames.
  auto plan = planOf({{"/d/a", "c"}, {"/d/b", "d"}, {"/d/x", "x"}, {"/d/y", ""}});
  EXPECT_FALSE(plan.usesTemporaryNames);
  EXPECT_EQ(plan.steps, (std::vector<Step>{{"/d/a", "c"}, {"/d/b", "d"}}));
  EXPECT_EQ(plan.renames, (std::vector<Move>{{"/d/a", "/d/c"}, {"/d/b", "/d/d"}}));
  EXPECT_TRUE(planOf({{"/d/x", "x"}, {"/d/y", ""}}).steps.empty());
  EXPECT_TRUE(planOf({{"/d/x", "x"}}).renames.empty());
  // "b" is a current name in "/y", but this rename lands in "/x": a clash is judged by the whole
  // path, not by the name alone.
  EXPECT_FALSE(planOf({{"/x/a", "b"}, {"/y/b", "c"}}).usesTemporaryNames);
  EXPECT_TRUE(planOf({{"/d/a", "b"}, {"/d/b", "c"}}).usesTemporaryNames);
  // A new name that differs from the item's own in case alone counts as a current one and takes
  // the detour. So does the next, which differs in case and in how the accent is composed. The
  // last differs in composition alone and counts as no change, so it gives no step.
  EXPECT_TRUE(planOf({{"/d/photo.jpg", "Photo.JPG"}}).usesTemporaryNames);
  EXPECT_TRUE(planOf({{"/d/caf\u00e9", "CAFE\u0301"}}).usesTemporaryNames);
  EXPECT_TRUE(planOf({{"/d/caf\u00e9", "cafe\u0301"}}).steps.empty());
}

TEST(BatchRenamePlanTest, PairsThatDifferOnlyInBytesThatAreNotUTF8AreKept) {
  // Undoing a rename that once turned a bad byte into U+FFFD needs exactly such a pair.
  const std::vector<BatchRenamePlan::Pair> pairs{{"/d/a\xff", "a\xfe"}, {"/d/b\xef\xbf\xbd", "b\xff"}};
  BatchRenamePlan plan(pairs);
  EXPECT_EQ(plan.renames, (std::vector<Move>{{"/d/a\xff", "/d/a\xfe"}, {"/d/b\xef\xbf\xbd", "/d/b\xff"}}));
  EXPECT_EQ(plan.steps, (std::vector<Step>{{"/d/a\xff", "a\xfe"}, {"/d/b\xef\xbf\xbd", "b\xff"}}));
}

TEST(BatchRenamePlanTest, PathsThatNeedStandardizingKeepTheirGivenText) {
  // "/d/./a" renamed to "b" lands on the second item once "/d//b" is standardized, which calls for
  // two phases. Three items then give six steps: 0 to 2 are the first hops, 3 to 5 the second, so
  // step 5 gives the third item its "x". Sources keep their spelling while the targets come out
  // standardized.
  auto plan = planOf({{"/d/./a", "b"}, {"/d//b", "c"}, {"/e/../d/long name of a file.txt", "x"}});
  EXPECT_TRUE(plan.usesTemporaryNames);
  ASSERT_EQ(plan.steps.size(), 6u);
  EXPECT_EQ(plan.steps[0].source, "/d/./a");
  EXPECT_EQ(plan.steps[2].source, "/e/../d/long name of a file.txt");
  EXPECT_EQ(plan.steps[5].newName, "x");
  EXPECT_EQ(plan.renames, (std::vector<Move>{{"/d/./a", "/d/b"}, {"/d//b", "/d/c"},
                                             {"/e/../d/long name of a file.txt", "/d/x"}}));
}

TEST(BatchRenamePlanTest, ASwapGoesThroughTemporaryNames) {
  auto plan = planOf({{"/d/a", "b"}, {"/d/b", "a"}});
  ASSERT_TRUE(plan.usesTemporaryNames);
  ASSERT_EQ(plan.steps.size(), 4u);
  const std::regex temporary(R"(\.sorvex-rename-[0-9a-f]{8}-([01]))");
  std::smatch match;
  const std::string t0 = plan.steps[0].newName;
  const std::string t1 = plan.steps[1].newName;
  ASSERT_TRUE(std::regex_match(t0, match, temporary));
  EXPECT_EQ(match[1], "0");
  ASSERT_TRUE(std::regex_match(t1, match, temporary));
  EXPECT_EQ(match[1], "1");
  // ".sorvex-rename-" has 15 characters and the random part 8, so equal first 23 characters mean
  // that both names share one random part. The number at the end keeps them apart.
  EXPECT_EQ(t0.substr(0, 23), t1.substr(0, 23));
  EXPECT_EQ(plan.steps, (std::vector<Step>{{"/d/a", t0}, {"/d/b", t1}, {"/d/" + t0, "b"}, {"/d/" + t1, "a"}}));
  EXPECT_EQ(plan.renames, (std::vector<Move>{{"/d/a", "/d/b"}, {"/d/b", "/d/a"}}));
  auto request = plan.request();
  // The request holds the steps as two parallel lists. Its last two sources do not exist until the
  // first two hops have run, so the order must be kept. The four sources count as two items.
  EXPECT_EQ(request.sources, (std::vector<fs::path>{"/d/a", "/d/b", "/d/" + t0, "/d/" + t1}));
  EXPECT_EQ(request.newNames, (std::vector<std::string>{t0, t1, "b", "a"}));
  EXPECT_EQ(BatchRenamePlan::itemCount(request.sources), 2u);
  EXPECT_EQ(BatchRenamePlan::itemCount({}), 0u);
  EXPECT_TRUE(BatchRenamePlan::isTemporaryName(".sorvex-rename-"));
  EXPECT_FALSE(BatchRenamePlan::isTemporaryName("sorvex-rename-x"));
  std::vector<Move> performed{{"/d/a", "/d/" + t0}, {"/d/b", "/d/" + t1}, {"/d/" + t0, "/d/b"}, {"/d/" + t1, "/d/a"}};
  EXPECT_EQ(BatchRenamePlan::collapse(performed), plan.renames);
}

TEST(BatchRenamePlanTest, CollapsesAndReverts) {
  // The first hop ends at "/d/t" and the second starts at "/d/./t"; they join because the paths
  // are compared in standardized form.
  EXPECT_EQ(BatchRenamePlan::collapse(std::vector<Move>{{"/d/a", "/d/t"}, {"/d/./t", "/d/b"}}),
            (std::vector<Move>{{"/d/a", "/d/b"}}));
  EXPECT_TRUE(BatchRenamePlan::collapse(std::vector<Move>{{"/d/a", "/d/t"}, {"/d/t", "/d/a"}}).empty());
  EXPECT_EQ(BatchRenamePlan::collapse(std::vector<Move>{{"/d/a", "/d/b"}, {"/d/c", "/d/e"}}),
            (std::vector<Move>{{"/d/a", "/d/b"}, {"/d/c", "/d/e"}}));
  auto undo = BatchRenamePlan::undo(std::vector<Move>{{"/d/a", "/d/b"}});
  EXPECT_FALSE(undo.usesTemporaryNames);
  EXPECT_EQ(undo.steps, (std::vector<Step>{{"/d/b", "a"}}));
  // After a swap both old names are taken again, so taking it back needs temporary names too.
  EXPECT_TRUE(BatchRenamePlan::undo(std::vector<Move>{{"/d/a", "/d/b"}, {"/d/b", "/d/a"}}).usesTemporaryNames);
  // A folder renamed as "/d/dir/" gets its name back, not an empty one that drops it.
  EXPECT_EQ(BatchRenamePlan::undo(std::vector<Move>{{"/d/dir/", "/d/new"}}).steps, (std::vector<Step>{{"/d/new", "dir"}}));
  EXPECT_EQ(BatchRenamePlan::undo(std::vector<Move>{{"/d/dir/.", "/d/new"}}).steps, (std::vector<Step>{{"/d/new", "dir"}}));
  BatchRenameHistory history;
  EXPECT_FALSE(history.canUndo());
  history.record({{"/d/a", "/d/b"}});
  EXPECT_TRUE(history.canUndo());
  // An empty record replaces the one before it, so a batch that renamed nothing leaves nothing to
  // undo.
  history.record({});
  EXPECT_FALSE(history.canUndo());
  history.record({{"/d/a", "/d/b"}});
  history.clear();
  EXPECT_FALSE(history.canUndo());
}

// Answers every error of the run with one decision, calling `onError` first.
class Answer : public OperationErrorResolver {
 public:
  Answer(ErrorDecision decision, std::function<void()> onError = {}) : decision_(decision), onError_(std::move(onError)) {}
  void resolveError(const OperationItemError&, std::function<void(ErrorDecision)> completion) override {
    // Runs before the decision is handed over, so a cancel made here is in place when the
    // operation goes on.
    if (onError_) onError_();
    completion(decision_);
  }

 private:
  ErrorDecision decision_;
  std::function<void()> onError_;
};

class BatchRenameRunTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileOperation> run(const BatchRenamePlan& plan, std::shared_ptr<OperationErrorResolver> resolver = {}) {
    auto operation = queue_.enqueue(plan.request(), {}, resolver);
    EXPECT_TRUE(runMainUntil([&] { return operation->state().isTerminal(); }, testing::kPatience));
    testing::drainMain();
    return operation;
  }

  static std::vector<Move> performed(const FileOperation& operation) {
    std::vector<Move> moves;
    for (const auto& rename : operation.completedRenames()) moves.push_back({rename.from, rename.to});
    return moves;
  }

  // f00000 ... holding their own names, renamed each to the next name, the last to the first.
  std::vector<BatchRenamePlan::Pair> cycle(int count) {
    std::vector<BatchRenamePlan::Pair> pairs;
    for (int i = 0; i < count; ++i) {
      char name[16];
      // The modulo closes the ring: with 60 files, "f00059" is renamed to "f00000". Each file's
      // content is its first name, which later tells which file ended up where.
      std::snprintf(name, sizeof name, "f%05d", i);
      dir_.write(name, name);
      char next[16];
      std::snprintf(next, sizeof next, "f%05d", (i + 1) % count);
      pairs.push_back({dir_ / name, next});
    }
    return pairs;
  }

  bool anyTemporaryName() const {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (BatchRenamePlan::isTemporaryName(entry.path().filename().native())) return true;
    }
    return false;
  }

  std::string content(const char* name) const { return testing::readFile(dir_ / name); }

  // Members are destroyed in reverse order, so the queue goes before the folder its operations
  // work in.
  TempDir dir_;
  TransferQueue queue_;
};

TEST_F(BatchRenameRunTest, ACycleOfTenThousandRenamesAndUndoes) {
  auto pairs = cycle(10000);
  const auto start = treeListing(dir_.path());
  auto plan = planOf(pairs);
  ASSERT_TRUE(plan.usesTemporaryNames);
  auto operation = run(plan);
  EXPECT_EQ(operation->state().kind(), OperationState::Kind::finished);
  EXPECT_EQ(content("f00001"), "f00000");
  EXPECT_EQ(content("f00000"), "f09999");
  EXPECT_FALSE(anyTemporaryName());
  auto net = BatchRenamePlan::collapse(performed(*operation));
  EXPECT_EQ(net.size(), 10000u);
  EXPECT_EQ(net, plan.renames);
  auto undo = run(BatchRenamePlan::undo(net));
  EXPECT_EQ(undo->state().kind(), OperationState::Kind::finished);
  EXPECT_EQ(treeListing(dir_.path()), start);
}

TEST_F(BatchRenameRunTest, ACancelInTheFirstPhasePutsEveryItemBack) {
  auto pairs = cycle(60);
  const auto start = treeListing(dir_.path());
  auto plan = planOf(pairs);
  // The 31st temporary name is taken, so that hop fails and the answer is to cancel.
  dir_.mkdir(plan.steps[30].newName);
  auto operation = run(plan, std::make_shared<Answer>(ErrorDecision::cancel));
  EXPECT_EQ(operation->state().kind(), OperationState::Kind::cancelled);
  // The blocking folder is the test's own and not part of `start`, so it has to go before the
  // listings are compared.
  fs::remove(dir_ / plan.steps[30].newName);
  EXPECT_EQ(treeListing(dir_.path()), start);
  EXPECT_TRUE(BatchRenamePlan::collapse(performed(*operation)).empty());
}

TEST_F(BatchRenameRunTest, ACancelInTheSecondPhaseFinishesTheSecondHops) {
  auto pairs = cycle(60);
  const auto start = treeListing(dir_.path());
  dir_.write("x", "x");
  // Placed at index 20, x has 40 items behind it. That "f00059" holds "f00058" in the end shows
  // that their second hops still ran after the cancel.
  pairs.insert(pairs.begin() + 20, {dir_ / "x", "y"});
  auto plan = planOf(pairs);
  dir_.write("y", "outside");  // made after planning: x's second hop fails, then a cancel arrives
  // Declared before the resolver, which reads it by reference, and filled when `enqueue` returns.
  // `run` would not do here, as it hands the operation out after its end.
  std::shared_ptr<FileOperation> operation;
  auto resolver = std::make_shared<Answer>(ErrorDecision::skip, [&] { operation->cancel(); });
  operation = queue_.enqueue(plan.request(), {}, resolver);
  ASSERT_TRUE(runMainUntil([&] { return operation->state().isTerminal(); }, testing::kPatience));
  testing::drainMain();
  EXPECT_EQ(operation->state().kind(), OperationState::Kind::cancelled);
  EXPECT_FALSE(anyTemporaryName());
  EXPECT_EQ(content("x"), "x");
  EXPECT_EQ(content("y"), "outside");
  EXPECT_EQ(content("f00000"), "f00059");
  EXPECT_EQ(content("f00059"), "f00058");
  auto net = BatchRenamePlan::collapse(performed(*operation));
  // 61 pairs less x, which got its own name back and so has no net rename.
  EXPECT_EQ(net.size(), 60u);
  run(BatchRenamePlan::undo(net));
  fs::remove(dir_ / "x");
  fs::remove(dir_ / "y");
  EXPECT_EQ(treeListing(dir_.path()), start);
}

TEST_F(BatchRenameRunTest, ATargetMadeAfterPlanningKeepsItsContent) {
  dir_.write("a", "a");
  dir_.write("b", "b");
  dir_.write("c", "c");
  auto plan = planOf({{dir_ / "a", "b"}, {dir_ / "b", "a"}, {dir_ / "c", "d"}});
  // With "d" taken after planning and no resolver given, the item from "c" returns to its old
  // name. The operation still ends as finished, and the swap beside it goes through.
  dir_.write("d", "d");
  auto operation = run(plan);
  EXPECT_EQ(operation->state().kind(), OperationState::Kind::finished);
  EXPECT_EQ(content("a"), "b");
  EXPECT_EQ(content("b"), "a");
  EXPECT_EQ(content("c"), "c");
  EXPECT_EQ(content("d"), "d");
  EXPECT_FALSE(anyTemporaryName());
  EXPECT_EQ(BatchRenamePlan::collapse(performed(*operation)),
            (std::vector<Move>{{dir_ / "a", dir_ / "b"}, {dir_ / "b", dir_ / "a"}}));
}

}  // namespace
}  // namespace sorvex
