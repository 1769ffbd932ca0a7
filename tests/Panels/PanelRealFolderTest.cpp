/*
 * Runs panels against real folders in a temporary directory, with nothing replaced between the
 * panel and the file system. Listings, folder watching and git status finish asynchronously, so a
 * test starts a load and then runs the main queue until a condition holds or the patience limit
 * passes. Conditions include that loading has ended, so that the checks do not meet a
 * half-finished list.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "PanelFixture.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex::panels_test {
namespace {

// Panels on real folders through the real listing, watcher and git status provider.
class PanelRealFolderTest : public PanelTest {
 protected:
  static bool awaitLoaded(PanelModel& panel) {
    // Returns false when the limit runs out, so callers assert on it and stop instead of checking
    // a list that did not arrive.
    return runMainUntil([&] { return !panel.isLoading(); }, testing::kPatience);
  }
  testing::TempDir dir;
};

TEST_F(PanelRealFolderTest, APanelShowsItsFilesSorted) {
  dir.write("b.txt", "bb");
  dir.write("a.txt", "a");
  dir.mkdir("z");
  auto panel = PanelModel::make(dir.path(), kByName, false);
  panel->load(dir.path());
  ASSERT_TRUE(awaitLoaded(*panel));
  // Folders come before files, so z precedes a.txt despite its name.
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "z", "a.txt", "b.txt"}));
  EXPECT_EQ(panel->summary().files, 2);
  // Two bytes of b.txt and one of a.txt; the folder z and ".." add nothing.
  EXPECT_EQ(panel->summary().bytes, 3);
  EXPECT_FALSE(panel->lastError());
}

TEST_F(PanelRealFolderTest, AMissingFolderGivesTheListersError) {
  const fs::path missing = dir / "missing";
  auto panel = PanelModel::make(missing, kByName, false);
  Recorder recorder(*panel);
  panel->load(missing);
  ASSERT_TRUE(awaitLoaded(*panel));
  ASSERT_TRUE(panel->lastError());
  // The error carries both the path and the errno value, from which the message below is built.
  EXPECT_EQ(std::get<DirectoryListerError>(*panel->lastError()), DirectoryListerError::cannotOpen(missing, ENOENT));
  EXPECT_EQ(description(*panel->lastError()), "Cannot open " + missing.native() + ": No such file or directory");
  // A failed load has to end the loading state as well, and that change is posted last, so an
  // observer reacting to it can already read the error.
  EXPECT_EQ(recorder.changes.back(), Change::loading);
  EXPECT_TRUE(panel->items().empty());
}

TEST_F(PanelRealFolderTest, AFileMadeByAnotherProcessAppearsWithCursorAndMarksKept) {
  for (const char* name : {"a", "c", "e"}) dir.write(name);
  auto panel = PanelModel::make(dir.path(), kByName, false);
  panel->load(dir.path());
  ASSERT_TRUE(awaitLoaded(*panel));
  // Index 3 because ".." is 0, a is 1 and c is 2. Once d appears, e moves to index 4, so the
  // cursor has to follow the entry and not the number.
  panel->moveCursorTo(3);  // e
  panel->setMarked({dir / "a", dir / "e"});

  // A separate process writes the file, so the panel can learn of it just by watching the folder;
  // the test does not call load again.
  ProcessOptions options{.executable = "/bin/sh", .arguments = {"-c", "echo new > d"}, .directory = dir.path()};
  auto child = Process::spawn(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE((*child)->wait().succeeded());
  // The new file makes five entries with "..". The size is awaited too, because isLoading may
  // still be false before the change is noticed.
  ASSERT_TRUE(runMainUntil([&] { return panel->items().size() == 5 && !panel->isLoading(); }, testing::kPatience));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "a", "c", "d", "e"}));
  EXPECT_EQ(panel->cursorItem()->name(), "e");
  EXPECT_EQ(panel->marked(), (URLSet{dir / "a", dir / "e"}));
}

TEST_F(PanelRealFolderTest, AModifiedFileInARealRepositoryShowsModified) {
  dir.write("a.txt", "one");
  dir.write("b.txt", "two");
  const std::string in = "cd '" + dir.path().native() + "' && ";
  // Name and email are passed on the command line, since a commit needs them and the machine may
  // have no git configuration.
  auto made = testing::runShell(in + "git init -q . && git add . && git -c user.name=t -c user.email=t@t commit -qm one");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Written after the commit and with a different length, so b.txt differs from the committed
  // content while a.txt does not.
  dir.write("b.txt", "changed");

  auto panel = PanelModel::make(dir.path(), kByName, false);
  panel->load(dir.path());
  // The git status arrives apart from the listing, so the end of loading alone is not enough to
  // wait for.
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading() && panel->gitStatus(); }, testing::kPatience));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "a.txt", "b.txt"}));
  std::optional<FileItem> changed;
  for (const FileItem& item : panel->items()) {
    if (item.name() == "b.txt") changed = item;
    if (item.name() == "a.txt") {
      EXPECT_EQ(panel->gitStatus(item), std::nullopt);
    }
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(panel->gitStatus(*changed), GitFileStatus::modified);

  // The mask selects by git status, not by name, so it needs the status loaded above. ".." stays
  // in the list under the filter.
  panel->setFilterMask(MaskMatcher("git:m"));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "b.txt"}));
}

}  // namespace
}  // namespace sorvex::panels_test
