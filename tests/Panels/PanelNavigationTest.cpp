/*
 * Drives a panel's moves between folders: up, back, forward, to the root, and into entries. A move
 * changes the directory and the history stacks at once, while the cursor is placed when the new
 * listing arrives. Tests therefore navigate first, check the stacks, then hand over entries
 * through the fixture's listing, and check the cursor last. Locations served by a content provider
 * are listed without that hand-over, so those tests wait on the main queue instead.
 */
#include <gtest/gtest.h>

#include "ListingFixture.h"

namespace sorvex::panels_test {
namespace {

class PanelNavigationTest : public ListingTest {
 protected:
  // Lists the panel's folder with the given entries (and "..").
  void deliver(PanelModel& panel, const std::vector<std::string>& folders) {
    // The entries are built under the panel's current directory, so this must be called after the
    // move whose listing it answers. ".." comes first, which puts the first named folder at index
    // 1.
    std::vector<FileItem> entries{FileItem::parent(panel.directory())};
    for (const std::string& name : folders) entries.push_back(folder(name, {.url = panel.directory() / name}));
    listing.chunk(entries);
    listing.finish();
  }
};

TEST_F(PanelNavigationTest, GoingUpAtTheRootDoesNothing) {
  auto panel = PanelModel::make("/", kByName, false);
  Recorder recorder(*panel);
  panel->goToParent();
  EXPECT_TRUE(recorder.take().empty());
  // No listing may be requested either; reloading "/" would be a visible effect.
  EXPECT_TRUE(listing.requests.empty());
}

TEST_F(PanelNavigationTest, GoingUpLandsOnTheFolderLeftAndBackReturnsToItsCursor) {
  auto panel = PanelModel::make(kFolder / "docs", kByName, false);
  panel->setWatchesDirectory(false);
  panel->load(panel->directory());
  deliver(*panel, {"x", "y", "z"});
  panel->moveCursorTo(2);  // y

  // Leaving records y as the cursor of docs. The panel also remembers the name "docs", so that the
  // parent's listing can put the cursor on the folder just left.
  panel->goToParent();
  EXPECT_EQ(panel->directory(), kFolder);
  EXPECT_EQ(panel->backStack(), std::vector<fs::path>{kFolder / "docs"});
  deliver(*panel, {"a", "docs", "e"});
  EXPECT_EQ(panel->cursorItem()->name(), "docs");

  // Going back takes docs off the back stack and puts the folder being left on the forward stack,
  // so a location moves between the stacks and is not copied.
  panel->goBack();
  EXPECT_EQ(panel->directory(), kFolder / "docs");
  EXPECT_EQ(panel->forwardStack(), std::vector<fs::path>{kFolder});
  EXPECT_TRUE(panel->backStack().empty());
  deliver(*panel, {"x", "y", "z"});
  EXPECT_EQ(panel->cursorItem()->name(), "y");

  panel->goForward();
  EXPECT_EQ(panel->directory(), kFolder);
  deliver(*panel, {"a", "docs", "e"});
  EXPECT_EQ(panel->cursorItem()->name(), "docs");
  EXPECT_EQ(panel->backStack(), std::vector<fs::path>{kFolder / "docs"});
  EXPECT_TRUE(panel->forwardStack().empty());
}

TEST_F(PanelNavigationTest, EmptyStacksDoNothingAndARecordingMoveDropsForward) {
  auto panel = makePanel();
  Recorder recorder(*panel);
  panel->goBack();
  panel->goForward();
  EXPECT_TRUE(recorder.take().empty());

  panel->load(kFolder);
  deliver(*panel, {"a"});
  panel->load(kFolder / "a");
  deliver(*panel, {});
  panel->goBack();
  EXPECT_TRUE(panel->canGoForward());
  deliver(*panel, {"a", "b"});
  // Loading a new folder after going back starts another branch of history, so the forward entry
  // for "a" is dropped. The back stack holds the one folder just left.
  panel->load(kFolder / "b");
  EXPECT_FALSE(panel->canGoForward());
  EXPECT_EQ(panel->backStack(), std::vector<fs::path>{kFolder});
}

TEST_F(PanelNavigationTest, TheParentEntryIsRememberedLikeAnyOther) {
  auto panel = makePanel();
  panel->load(kFolder);
  deliver(*panel, {"a", "b"});
  // Index 2 is b. That name is remembered for the folder and wins over "a", the folder come back
  // from, when the panel returns below.
  panel->moveCursorTo(2);
  panel->load(kFolder / "a");
  deliver(*panel, {"x"});
  EXPECT_EQ(panel->cursorIndex(), 0);  // ".."
  panel->goBack();
  // ".." is stored under its name too; without that, going forward could not restore it by the
  // same rule.
  EXPECT_EQ(panel->cursorMemory().at(kFolder / "a"), "..");
  deliver(*panel, {"a", "b"});
  EXPECT_EQ(panel->cursorItem()->name(), "b");
  panel->goForward();
  deliver(*panel, {"x"});
  EXPECT_EQ(panel->cursorItem()->name(), "..");
}

TEST_F(PanelNavigationTest, PackagesOpenForTheCallerButEnterBrowsesThem) {
  auto panel = makePanel();
  panel->load(kFolder);
  const FileItem package = entry("App.app", {.kind = FileKind::executable, .isDirectory = true, .isPackage = true});
  listing.chunk({package});
  listing.finish();
  // A package has no location to enter, so openCursor hands the item to the caller and the request
  // count stays at one. Calling enter directly goes past that check and browses it as a folder.
  EXPECT_FALSE(PanelModel::enterURL(package));
  auto opened = panel->openCursor();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name(), "App.app");
  EXPECT_EQ(listing.requests.size(), 1u);
  panel->enter(package);
  EXPECT_EQ(panel->directory(), kFolder / "App.app");
}

TEST_F(PanelNavigationTest, AProviderOpensFilesAndLeadsUpAndToItsRoot) {
  auto provider = std::make_shared<ServingProvider>();
  PanelModel::contentProviders = {provider};
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a.zip"), entry("b.txt")});
  listing.finish();
  // The provider maps the file to a location of its own, which makes a plain file enterable.
  // openCursor then navigates and has nothing left for the caller to open.
  EXPECT_EQ(PanelModel::enterURL(entry("a.zip")), fs::path("/served/a.zip"));
  EXPECT_FALSE(panel->openCursor());
  EXPECT_EQ(panel->directory(), "/served/a.zip");
  EXPECT_TRUE(panel->isVirtual());
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));

  panel->load("/served/a.zip/inner");
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));
  panel->goToParent();
  EXPECT_EQ(panel->directory(), "/served/a.zip");
  // The name waits here until the parent's listing arrives. It is "inner", the last part of the
  // location being left.
  EXPECT_EQ(testing::PanelModelAccess::pendingCursorName(*panel), "inner");
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));
  // From inside the provider's locations the way to the root leads out to the ordinary folder.
  panel->goToRoot();
  EXPECT_EQ(panel->directory(), kFolder);

  panel->moveCursorTo(1);  // nothing listed yet: no cursor entry
  EXPECT_EQ(panel->openCursor(), std::nullopt);
}

TEST_F(PanelNavigationTest, OpenCursorOnAnEmptyPanelReturnsNothing) {
  auto panel = makePanel();
  EXPECT_EQ(panel->openCursor(), std::nullopt);
  EXPECT_TRUE(listing.requests.empty());
}

TEST_F(PanelNavigationTest, GoingUpFromAFolderWhoseNameIsNotUTF8FindsItsEntry) {
  // The byte 0xFF cannot occur in valid UTF-8, so a name converted to text may no longer equal the
  // one on disk. The final check compares the URL, which keeps the raw byte.
  const fs::path odd = kFolder / "w\xff";
  auto panel = PanelModel::make(odd, kByName, false);
  panel->setWatchesDirectory(false);
  panel->goToParent();
  listing.chunk({folder("v"), folder("w\xff", {.url = odd}), folder("x")});
  listing.finish();
  EXPECT_EQ(panel->cursorItem()->url(), odd);
}

TEST_F(PanelNavigationTest, GoToRootTakesTheLongestVolumeThatHoldsTheFolder) {
  PanelModel::mountSource = MountSource{
      .mountInfo = [] {
        // Laid out like Linux's mountinfo, where the fifth field is the mount point. The volumes
        // are nested on purpose: /home/u/mnt lies in /home, which lies in "/".
        return std::optional<std::string>(
            "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "2 1 8:2 / /media/Backup rw - ext4 /dev/sdb1 rw\n"
            "3 1 8:3 / /home rw - ext4 /dev/sda2 rw\n"
            "4 3 8:4 / /home/u/mnt rw - ext4 /dev/sdc1 rw\n");
      },
      .space = [](const fs::path&) { return std::optional<VolumeSpace>(VolumeSpace{1000, 500}); },
      .exists = [](const fs::path&) { return false; },
      .home = {},
  };
  struct Case {
    fs::path from;
    fs::path root;
  };
  // Of the mount points that contain the folder, the longest wins, so /home/u/mnt/x gives
  // /home/u/mnt and not /home. Containment goes by whole path components: "/media/Backup Old"
  // begins with the text "/media/Backup" but lies outside it, and falls to "/".
  const std::vector<Case> cases{
      {"/media/Backup/x/y", "/media/Backup"},
      {"/media/Backup Old/x", "/"},
      {"/home/u/mnt/x", "/home/u/mnt"},
      {"/home/u/docs", "/home"},
      {"/usr/share", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.native());
    auto panel = PanelModel::make(c.from, kByName, false);
    panel->setWatchesDirectory(false);
    panel->goToRoot();
    EXPECT_EQ(panel->directory(), c.root);
    EXPECT_EQ(panel->backStack(), std::vector<fs::path>{c.from});
  }
  // At a volume's own root it lists that folder again and records nothing.
  auto panel = PanelModel::make("/media/Backup", kByName, false);
  panel->setWatchesDirectory(false);
  panel->goToRoot();
  EXPECT_EQ(panel->directory(), "/media/Backup");
  EXPECT_FALSE(panel->canGoBack());
  EXPECT_EQ(listing.last().url, "/media/Backup");
}

}  // namespace
}  // namespace sorvex::panels_test
