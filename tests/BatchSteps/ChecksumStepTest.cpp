/*
 * Runs ChecksumStep against real files in temporary directories, first planning and then
 * executing. A plan lists one change per item, plus one for the list itself in manifest mode, and
 * marks those that cannot go ahead; the tests pass only the actionable changes to execute on a
 * batch thread. The runner collects a journal of newly created lists, which BatchPipeline::undo
 * later reads to take them back. Results are compared with the system checksum tools, and further
 * cases cover unreadable files, symbolic links, lists edited after the run and cancellation.
 */
#include "SorvexCore/BatchSteps/ChecksumStep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "StepRun.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::readFile;
using testing::runShell;
using testing::ScopedEnv;
using testing::TempDir;

using testing::params;

TEST(ChecksumStepTest, ReadsItsParameters) {
  struct Case {
    BatchParams p;
    ChecksumAlgorithm algorithm;
    std::string summary;
  };
  // An unknown algorithm falls back to SHA-256, and a blank manifest name to checksums. The typed
  // name is trimmed and gets the extension of the algorithm, so " all\t" with crc32 becomes
  // all.sfv.
  const std::vector<Case> cases{
      {{}, ChecksumAlgorithm::sha256, "SHA-256, one file per item"},
      {params({{"algorithm", JSONValue("SHA-1")}}), ChecksumAlgorithm::sha1, "SHA-1, one file per item"},
      {params({{"algorithm", JSONValue("foo")}}), ChecksumAlgorithm::sha256, "SHA-256, one file per item"},
      {params({{"mode", JSONValue("manifest")}, {"manifestName", JSONValue("  ")}}), ChecksumAlgorithm::sha256,
       "SHA-256, checksums.sha256"},
      {params({{"mode", JSONValue("manifest")}, {"algorithm", JSONValue("crc32")}, {"manifestName", JSONValue(" all\t")}}),
       ChecksumAlgorithm::crc32, "CRC32, all.sfv"},
  };
  for (const auto& c : cases) {
    ChecksumStep step(c.p);
    EXPECT_EQ(step.algorithm(), c.algorithm);
    EXPECT_EQ(step.summary(), c.summary);
  }
}

TEST(ChecksumStepTest, PlansSidecarsAndManifests) {
  TempDir dir;
  auto photo = dir.write("a/photo.jpg", "p");
  dir.write("a/photo.jpg.sha256", "old");
  auto other = dir.write("a/other.jpg", "o");
  auto folder = dir.mkdir("b");
  std::vector<BatchItem> items{BatchItem(photo, false), BatchItem(other, false), BatchItem(folder, true)};
  {
    // The callback answers whether the user has cancelled; here it always says no.
    BatchContext context(std::nullopt, items, [] { return false; });
    auto plan = ChecksumStep({}).plan(items, context);
    // The step adds files beside the items but hands the same items on to whatever follows it.
    EXPECT_EQ(plan.output, items);
    ASSERT_EQ(plan.changes.size(), 3u);
    EXPECT_EQ(plan.changes[0].result, dir / "a/photo.jpg.sha256");
    EXPECT_EQ(plan.changes[0].detail, "\u2192 photo.jpg.sha256");
    // Without overwrite, an existing sidecar blocks only its own item; the other rows stay ok.
    EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::conflict("Checksum file exists"));
    EXPECT_EQ(plan.changes[1].status, BatchChangeStatus::ok());
    EXPECT_EQ(plan.changes[2].result, dir / "b.sha256");
    // Nothing has been written yet. Planning records the coming file in the context, so later
    // planning against the same context sees it as present.
    EXPECT_TRUE(context.exists(dir / "a/other.jpg.sha256"));
  }
  {
    // A fresh context is needed, because the previous one already counts the planned sidecars as
    // existing.
    BatchContext context(std::nullopt, items, [] { return false; });
    auto plan = ChecksumStep(params({{"overwrite", JSONValue(true)}, {"algorithm", JSONValue("crc32")}})).plan(items, context);
    EXPECT_EQ(plan.changes[1].result, dir / "a/other.jpg.sfv");
    plan = ChecksumStep(params({{"overwrite", JSONValue(true)}})).plan(items, context);
    // With overwrite on, the same clash is downgraded from a conflict to a warning.
    EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::warning("Replaces the existing file"));
  }
  BatchContext context(std::nullopt, items, [] { return false; });
  auto plan = ChecksumStep(params({{"mode", JSONValue("manifest")}})).plan(items, context);
  ASSERT_EQ(plan.changes.size(), 4u);
  // Without a base folder the manifest lands in a/, where the first item sits, even though the
  // folder item lives elsewhere.
  EXPECT_EQ(plan.changes[0].result, dir / "a/checksums.sha256");
  EXPECT_EQ(plan.changes[2].detail, "in checksums.sha256");
  // The last row stands for the manifest itself. It comes from no single item, so it has no
  // origin, and its action is none.
  EXPECT_EQ(plan.changes[3].origin, std::nullopt);
  EXPECT_EQ(plan.changes[3].detail, "SHA-256 of 3 items");
  EXPECT_EQ(plan.changes[3].action, BatchAction::none());
  BatchContext based(dir.path(), items, [] { return false; });
  plan = ChecksumStep(params({{"mode", JSONValue("manifest")}})).plan({items[0]}, based);
  EXPECT_EQ(plan.changes[1].detail, "SHA-256 of 1 item");
  EXPECT_EQ(plan.changes[1].result, dir / "checksums.sha256");
  for (auto mode : {"manifest", "sidecar"}) {
    // A manifest name with a slash stops the whole plan with no changes, and does so in sidecar
    // mode too, where the name is not used for any output.
    plan = ChecksumStep(params({{"mode", JSONValue(mode)}, {"manifestName", JSONValue("a/b")}})).plan(items, based);
    EXPECT_EQ(plan.error, "The manifest name cannot contain / or :");
    EXPECT_TRUE(plan.changes.empty());
  }
}

TEST(ChecksumStepTest, AFileThatCannotBeReadIsAnItemErrorInThePlanAndTheRun) {
  for (const char* mode : {"sidecar", "manifest"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto a = dir.write("a.txt", "a");
    auto b = dir.write("b.txt", "b");
    // A named pipe exists and can be listed, but opening one for reading normally blocks until a
    // writer appears. It has to be turned away by its type before any attempt to hash it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::vector<BatchItem> items = BatchItem::load({a, dir / "pipe", b});
    ASSERT_EQ(items.size(), 3u);
    BatchContext context(dir.path(), items, [] { return false; });
    ChecksumStep step(params({{"mode", JSONValue(mode)}}));
    auto plan = step.plan(items, context);
    // Manifest mode adds a row for the list, so the count is three or four depending on the mode.
    ASSERT_GE(plan.changes.size(), 3u);
    EXPECT_EQ(plan.changes[1].source, dir / "pipe");
    EXPECT_EQ(plan.changes[1].status, BatchChangeStatus::invalid("Not a regular file"));
    EXPECT_FALSE(plan.changes[1].isActionable());
    if (std::string(mode) == "manifest") {
      // The count covers the files that will really be hashed: three items less the pipe.
      EXPECT_EQ(plan.changes.back().detail, "SHA-256 of 2 items");
    }

    // Planned readable, gone by the run: named in the run's report, the others still listed.
    std::filesystem::remove(b);
    ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);
    BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
    auto result = testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); });
    // One failed item makes the whole run report an error, yet the work for the others is kept.
    // The checks below confirm that a.txt is listed and that neither b.txt nor the pipe got a
    // list.
    ASSERT_FALSE(result);
    EXPECT_EQ(localizedDescription(result.error()), "Checksum failed: Could not read b.txt: Not a regular file");
    const auto list = std::string(mode) == "manifest" ? dir / "checksums.sha256" : dir / "a.txt.sha256";
    EXPECT_NE(readFile(list).find("a.txt"), std::string::npos);
    EXPECT_EQ(readFile(list).find("b.txt"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "b.txt.sha256"));
    EXPECT_FALSE(std::filesystem::exists(dir / "pipe.sha256"));
    EXPECT_EQ(readFile(a), "a");
  }
}

TEST(ChecksumStepTest, WritesWhatTheStandardToolsCheck) {
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  // Undo moves files to the trash under XDG_DATA_HOME, so pointing it into the temporary directory
  // keeps the test out of the real user's trash.
  ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
  auto photo = dir.write("a/photo.jpg", "photo bytes");
  auto note = dir.write("a/note.txt", "note");
  // This list is in the way of the md5 pass only, so that pass creates two files and the sha256
  // pass three.
  dir.write("a/note.txt.md5", "old");
  dir.write("a/album/x.jpg", "x");
  dir.write("a/album/s/y.jpg", "y");
  std::vector<BatchItem> items{BatchItem(photo, false), BatchItem(note, false), BatchItem(dir / "a/album", true)};
  auto queue = std::make_shared<TransferQueue>();
  for (auto [algorithm, tool] : {std::pair{"sha256", "sha256sum"}, std::pair{"md5", "md5sum"}}) {
    SCOPED_TRACE(algorithm);
    BatchContext context(std::nullopt, items, [] { return false; });
    ChecksumStep step(params({{"algorithm", JSONValue(algorithm)}}));
    auto plan = step.plan(items, context);
    BatchRunner runner(queue, "Batch");
    ASSERT_TRUE(testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); }));
    auto ext = std::string(".") + algorithm;
    // The tool runs inside a/ so that it prints the bare file name. The sidecar must match its
    // output byte for byte, including the spacing and the final newline.
    auto expected = runShell("cd '" + (dir / "a").string() + "' && " + tool + " photo.jpg");
    EXPECT_EQ(readFile(dir / ("a/photo.jpg" + ext)), expected.out);
    // A folder's list covers the files below it, with paths relative to the folder that holds the
    // list. The check mode of the tool finds them only when started from a/.
    auto folderList = runShell("cd '" + (dir / "a").string() + "' && " + tool + " -c album" + ext);
    EXPECT_EQ(folderList.exitCode, 0) << folderList.out << folderList.err;
    // The existing list was left alone, and only the new files were journalled.
    ASSERT_EQ(runner.journal.entries.size(), 1u);
    std::vector<std::filesystem::path> made{dir / ("a/photo.jpg" + ext), dir / ("a/album" + ext)};
    // The paths are journalled in item order, so the note goes between the photo and the album.
    if (ext != ".md5") made.insert(made.begin() + 1, dir / ("a/note.txt" + ext));
    EXPECT_EQ(*runner.journal.entries[0].urls(), made);
  }
  EXPECT_EQ(readFile(dir / "a/note.txt.md5"), "old");

  BatchContext context(dir.path(), items, [] { return false; });
  ChecksumStep sfv(params({{"algorithm", JSONValue("crc32")}, {"mode", JSONValue("manifest")}}));
  auto plan = sfv.plan(items, context);
  BatchRunner runner(queue, "Batch");
  ASSERT_TRUE(testing::onBatchThread([&] { return sfv.execute(testing::actionable(plan), runner); }));
  EXPECT_TRUE(readFile(dir / "checksums.sfv").starts_with("; Generated by Sorvex"));
  // With dir as the base, manifest paths start at that base and so include a/.
  EXPECT_NE(readFile(dir / "checksums.sfv").find("a/album/s/y.jpg"), std::string::npos);
  // Undo gets a runner of its own and reads the journal of the first one, which must still be
  // alive at this point.
  BatchRunner undoRunner(queue, "Undo");
  ASSERT_TRUE(testing::onBatchThread([&] { return BatchPipeline::undo(runner.journal, undoRunner); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "checksums.sfv"));
}

// A list saved over after the run is the user's now: its undo keeps it and says so.
TEST(ChecksumStepTest, UndoTakesBackOnlyTheListsTheStepWrote) {
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  auto photo = dir.write("a/photo.jpg", "photo bytes");
  auto note = dir.write("a/note.txt", "note");
  std::vector<BatchItem> items{BatchItem(photo, false), BatchItem(note, false)};
  BatchContext context(std::nullopt, items, [] { return false; });
  ChecksumStep step(params({}));
  auto plan = step.plan(items, context);
  auto queue = std::make_shared<TransferQueue>();
  BatchRunner runner(queue, "Batch");
  ASSERT_TRUE(testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); }));
  // Writing a new file and moving it over the list is how many editors save. The path stays the
  // same but the file behind it is another one, so the path alone cannot tell undo whose file it
  // is.
  auto saved = runShell("cd '" + (dir / "a").string() + "' && printf mine > .list && mv .list photo.jpg.sha256");
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  std::vector<std::shared_ptr<FileOperation>> operations;
  // This runner hands each request to a callback instead of owning a queue, which lets the test
  // keep the operations and read their errors afterwards.
  BatchRunner undoRunner("Undo", [&](const FileOperationRequest& request) {
    operations.push_back(queue->enqueue(request));
    return operations.back();
  });
  // Undo itself succeeds even though one list is refused; the refusal is found only in the errors
  // of the operation.
  ASSERT_TRUE(testing::onBatchThread([&] { return BatchPipeline::undo(runner.journal, undoRunner); }));
  EXPECT_EQ(readFile(dir / "a/photo.jpg.sha256"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/note.txt.sha256"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data/Trash/files/note.txt.sha256"));
  // Both lists go into a single operation, and the refused one does not stop the other from
  // reaching the trash.
  ASSERT_EQ(operations.size(), 1u);
  ASSERT_EQ(operations[0]->errors().size(), 1u);
  EXPECT_EQ(operations[0]->errors()[0].url, dir / "a/photo.jpg.sha256");
  // ESTALE marks the entry as no longer the one that was journalled.
  EXPECT_EQ(operations[0]->errors()[0].underlying.code, ESTALE);
}

TEST(ChecksumStepTest, ReplacesALinkWhereAListGoesAndNeverWritesItsTarget) {
  TempDir dir;
  auto outside = dir.write("outside/notes.txt", "not a checksum list");
  auto photo = dir.write("a/photo.jpg", "photo bytes");
  // Opening this path for writing would follow the link and overwrite notes.txt. The list has to
  // replace the link itself.
  std::filesystem::create_symlink(outside, dir / "a/photo.jpg.sha256");
  std::vector<BatchItem> items{BatchItem(photo, false)};
  BatchContext context(std::nullopt, items, [] { return false; });
  ChecksumStep step(params({{"overwrite", JSONValue(true)}}));
  auto plan = step.plan(items, context);
  EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::warning("Replaces the existing file"));
  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  ASSERT_TRUE(testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); }));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "a/photo.jpg.sha256"));
  EXPECT_EQ(readFile(dir / "a/photo.jpg.sha256"), runShell("cd '" + (dir / "a").string() + "' && sha256sum photo.jpg").out);
  EXPECT_EQ(readFile(outside), "not a checksum list");
  EXPECT_TRUE(runner.journal.entries.empty());  // it replaced an entry that was there
}

// Sidecars of a.txt, big.bin (a sparse terabyte, which no run hashes to its end) and c.txt.
struct CancelledChecksums : ::testing::Test {
  TempDir dir;
  std::vector<BatchItem> items;
  // Empty parameters mean SHA-256 sidecars, one list for each item, written in item order.
  ChecksumStep step{BatchParams{}};
  BatchStepPlan plan;
  BatchRunner runner{std::make_shared<TransferQueue>(), "Batch"};

  void SetUp() override {
    items.emplace_back(dir.write("a.txt", "a"), false);
    auto big = dir.write("big.bin", "");
    // The shift is done in a 64-bit type because shifting a plain int by 40 is undefined. Growing
    // an empty file this way normally allocates no blocks, so the disk need not hold a terabyte.
    std::filesystem::resize_file(big, std::uintmax_t{1} << 40);
    items.emplace_back(big, false);
    items.emplace_back(dir.write("c.txt", "c"), false);
    BatchContext context(std::nullopt, items, [] { return false; });
    plan = step.plan(items, context);
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CancelledChecksums, ACancelWhileHashingKeepsTheFinishedListsAndJournalsThem) {
  // The runner is cancelled from its own progress callback as soon as the detail names big.bin. By
  // then a.txt has its list, and the hash has to notice the request partway, since reaching the
  // end of the file would take far too long.
  runner.onProgress = [&](int, int, const std::string&, const std::string& detail, std::optional<double>) {
    if (detail.find("big.bin") != std::string::npos) runner.cancel();
  };
  auto ran = testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); });
  ASSERT_FALSE(ran);
  EXPECT_TRUE(isUserCancellation(ran.error()));
  // The first list stays and is journalled; the cancelled one and the next are never written.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "a.txt.sha256", "big.bin", "c.txt"}));
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  // Journalling the finished list even on a cancelled run is what lets a later undo remove it.
  EXPECT_EQ(*runner.journal.entries[0].urls(), std::vector<std::filesystem::path>{dir / "a.txt.sha256"});
}

TEST_F(CancelledChecksums, ACancelBetweenListsStartsNoOther) {
  // The request is already pending when execute starts, so the step has to check for it before the
  // first list and not just while hashing.
  runner.cancel();
  auto ran = testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(std::get<BatchError>(ran.error()), BatchError::cancelled());
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "big.bin", "c.txt"}));
  EXPECT_TRUE(runner.journal.entries.empty());
}

}  // namespace
}  // namespace sorvex
