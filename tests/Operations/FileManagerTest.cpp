/*
 * Runs the shared system file manager on real items in temporary folders, checking its results,
 * its errno values and what the disk holds afterwards. A copy returns a record of the object
 * copied, and a status can give one of an object made. Several tests take such a record, change
 * the item behind its back, and pass the record to a removal or to the trash, which may act on
 * that same object alone. The trash tests point HOME and XDG_DATA_HOME into their temporary
 * folder, so the user's own trash is not used.
 */
#include "SorvexCore/Platform/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "SorvexCore/Platform/ExtendedAttributes.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "Support/Openat2Refused.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;

FileManager& files() { return SystemFileManager::shared(); }

// Listing order is up to the file system, so the names are sorted before they are compared. The
// sort goes by unsigned bytes, which puts "\xff\xfe" after "sub". A failed listing is recorded and
// gives an empty list.
std::vector<std::string> namesIn(const fs::path& folder) {
  auto names = files().contents(folder);
  EXPECT_TRUE(names);
  std::vector<std::string> sorted = names.value_or(std::vector<std::string>{});
  std::ranges::sort(sorted);
  return sorted;
}

TEST(FileManagerTest, StatusKnowsIdentityAndNeverFollowsUnlessAsked) {
  TempDir dir;
  dir.write("a", "data");
  fs::create_hard_link(dir / "a", dir / "b");
  fs::create_symlink("a", dir / "link");
  auto a = files().status(dir / "a");
  auto b = files().status(dir / "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->device, b->device);
  EXPECT_EQ(a->inode, b->inode);
  EXPECT_TRUE(a->isRegular());
  auto link = files().status(dir / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isSymlink());
  EXPECT_NE(link->inode, a->inode);
  // The link's target is "a", so following it must reach the inode that the hard link "b" shares
  // as well.
  EXPECT_EQ(files().statusFollowingLinks(dir / "link")->inode, a->inode);
  EXPECT_EQ(files().status(dir / "missing").error(), ENOENT);
  // The path holds three bytes with a NUL in the middle. Passed on as a C string it would end
  // after "a", which exists here, so it must be refused instead of giving the status of another
  // file.
  EXPECT_EQ(files().status(fs::path(std::string("a\0b", 3))).error(), EINVAL);
}

// A folder as an act that judges what it reaches opens it.
Place judgedPlace(const fs::path& folder, std::string name, const JudgedPlaces& judged) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << folder;
  // The descriptor is pinned under the folder's path before OpenFolder takes it over, and nothing
  // here closes it.
  judged.pin(folder.string(), fd);
  return {OpenFolder(fd, folder, judged), std::move(name)};
}

// A judged copy of a link or a special file takes what the name held, by either way of opening
// names without links; what another file system bound over the name holds (a hidden object) is
// neither copied nor lends its mode, and no copy is made.
TEST(FileManagerTest, AJudgedCopyOfAnItemNeverOpenedTakesOnlyWhatItsFolderHolds) {
  // The first pass leaves openat2 as it is; the second has it fail with ENOSYS, as on a kernel
  // without the call. The same results are expected from both.
  for (const int refusal : {0, ENOSYS}) {
    SCOPED_TRACE(refusal);
    std::optional<testing::Openat2Refused> refused;
    if (refusal != 0) refused.emplace(refusal);
    TempDir dir;
    // Canonical paths contain no links, so a refusal further down comes from the mount and not
    // from a link on the way.
    const fs::path visible = fs::canonical(dir.mkdir("visible"));
    const fs::path hidden = fs::canonical(dir.mkdir("hidden"));
    const fs::path copies = fs::canonical(dir.mkdir("copies"));
    fs::create_symlink("target", visible / "link");
    ASSERT_EQ(::mkfifo((visible / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((hidden / "fifo").c_str(), 0751), 0);
    // The mode given to mkfifo is cut by the umask, and 0751 under a umask of 027 would become
    // 0750. The chmod makes the modes exact, so that they tell the hidden items from the visible
    // ones.
    ASSERT_EQ(::chmod((hidden / "fifo").c_str(), 0751), 0);
    ASSERT_EQ(::chmod((visible / "fifo").c_str(), 0600), 0);
    fs::create_directory(visible / "sub");
    fs::create_directory(hidden / "sub");
    fs::create_directory(copies / "sub");
    ASSERT_EQ(::chmod((visible / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((hidden / "sub").c_str(), 0751), 0);
    const FileManager::ChunkCallback keepGoing = [](std::int64_t) { return true; };

    const JudgedPlaces judged = JudgedPlaces::judging();
    const Place from = judgedPlace(visible, "link", judged);
    const Place to = judgedPlace(copies, "link", judged);
    ASSERT_TRUE(files().copyItem(from, to, keepGoing, false, false));
    EXPECT_EQ(fs::read_symlink(copies / "link"), "target");
    EXPECT_EQ(files().linkTarget(from).value_or(""), "target");
    // Opening a fifo for reading would wait for a writer, so the copy has to be made from the
    // status of the item alone.
    ASSERT_TRUE(files().copyItem(from.sibling("fifo"), to.sibling("fifo"), keepGoing, false, false));
    EXPECT_EQ(fs::status(copies / "fifo").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(copies / "fifo").permissions(), fs::perms(0600));
    // The name must be free again, or the copy tried after the mount could fail with EEXIST and
    // not because of what is bound there.
    fs::remove(copies / "fifo");

    // From here the path "visible/fifo" leads to the hidden fifo, while the folder's own entry is
    // still the visible one. This first mount also shows whether the process may bind at all.
    if (::mount((hidden / "fifo").c_str(), (visible / "fifo").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "binding needs CAP_SYS_ADMIN";
    }
    ASSERT_EQ(::mount((hidden / "sub").c_str(), (visible / "sub").c_str(), nullptr, MS_BIND, nullptr), 0);
    // Both results are kept and judged only after the unmounts, since a failed ASSERT returns at
    // once and would leave the mounts in place.
    auto copied = files().copyItem(from.sibling("fifo"), to.sibling("fifo"), keepGoing, false, false);
    auto carried = files().copyMetadata(from.sibling("sub"), to.sibling("sub"), std::nullopt);
    ::umount2((visible / "fifo").c_str(), MNT_DETACH);
    ::umount2((visible / "sub").c_str(), MNT_DETACH);
    ASSERT_FALSE(copied);
    // EXDEV says that the name leads across a mount. The copy is refused; it does not fall back to
    // either of the two items.
    EXPECT_EQ(copied.error(), EXDEV);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copies / "fifo")));
    ASSERT_FALSE(carried);
    EXPECT_EQ(carried.error(), EXDEV);
    // The folder in "copies" was there before with a mode of its own. A refused metadata copy must
    // not have given it the hidden folder's 0751.
    EXPECT_NE(fs::status(copies / "sub").permissions(), fs::perms(0751));
  }
}

// A file system stores dates far beyond 2262; the status must not wrap them.
// A folder opened inside another names itself by the names it was opened through, whether it is
// asked for at once or after every folder above it has been closed; a chain of any depth is
// named and let go without a frame per level.
TEST(FileManagerTest, AFolderOpenedInsideAnotherKnowsItsPath) {
  TempDir dir;
  dir.mkdir("a/b");
  FileManager& files = SystemFileManager::shared();
  auto root = files.openFolder(dir.path());
  ASSERT_TRUE(root);
  auto a = files.openFolder(Place{*root, "a"});
  ASSERT_TRUE(a);
  auto b = files.openFolder(Place{*a, "b"});
  ASSERT_TRUE(b);
  // Opening "." gives the same folder again and adds nothing to the path, so both report "a/b".
  auto self = files.openFolder(Place{*b, "."});
  ASSERT_TRUE(self);
  // Assigning an error destroys the folder each variable held. Only "b" and "self" are left, and
  // they must still know the names above them.
  a = std::unexpected(0);
  root = std::unexpected(0);
  EXPECT_EQ(b->path(), dir / "a/b");
  EXPECT_EQ(self->path(), dir / "a/b");
  EXPECT_EQ((Place{*b, "f"}.path()), dir / "a/b/f");
  const OpenFolder copy = *b;
  // Equal addresses show that a copy of an open folder shares the stored path and does not build
  // its own.
  EXPECT_EQ(&copy.path(), &b->path());

  constexpr std::size_t depth = 200'000;
  OpenFolder deep = *b;
  // Each level is a duplicate of the previous descriptor under the name "d", so the chain needs no
  // folders on disk.
  for (std::size_t level = 0; level < depth; ++level) deep = OpenFolder(::dup(deep.descriptor()), deep, "d");
  // Each level adds "/d", two bytes, so 200,000 levels make the path 400,000 bytes longer.
  EXPECT_EQ(deep.path().native().size(), (dir / "a/b").native().size() + 2 * depth);
  EXPECT_TRUE(deep.path().native().starts_with((dir / "a/b/d/d").native()));
  EXPECT_TRUE(deep.path().native().ends_with("/d/d"));
  // Assigning an empty folder drops the last handle on the chain, which lets go of all its levels
  // in one step.
  deep = OpenFolder();
  EXPECT_EQ(deep.path(), fs::path());
}

TEST(FileManagerTest, StatusKeepsFarDates) {
  TempDir dir;
  auto file = dir.write("far", "");
  // Nanoseconds in 64 bits end near 9,223,372,036 seconds, in 2262. This date has about 10.4
  // billion seconds, so a status counted that way would wrap.
  constexpr std::int64_t k2300 = 10'413'792'000;  // 2300-01-01T00:00:00Z
  struct timespec times[2] = {{k2300, 5}, {k2300, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto status = files().status(file);
  ASSERT_TRUE(status && status->status.modified);
  EXPECT_EQ(*status->status.modified, dateFromParts(k2300, 5));
}

TEST(FileManagerTest, ContentsListsEveryNameButNeverThroughALink) {
  TempDir dir;
  dir.write("f/one");
  // These two bytes are not valid UTF-8. Linux allows them in a name, so the listing must return
  // them unchanged.
  dir.write(std::string("f/") + "\xff\xfe");
  dir.mkdir("f/sub");
  fs::create_symlink("f", dir / "link");
  EXPECT_EQ(namesIn(dir / "f"), (std::vector<std::string>{"one", "sub", "\xff\xfe"}));
  // The link points to a folder that could be listed, so the failure shows that the link itself
  // was looked at.
  EXPECT_FALSE(files().contents(dir / "link"));
  EXPECT_EQ(files().contents(dir / "f/one").error(), ENOTDIR);
}

TEST(FileManagerTest, MoveNeverReplaces) {
  TempDir dir;
  dir.write("a", "A");
  dir.write("b", "B");
  dir.mkdir("d");
  EXPECT_EQ(files().moveItem(dir / "a", dir / "b").error(), EEXIST);
  // A folder as the target is an occupied name, not a place to move into: the item goes into "d"
  // only when the full path "d/a" is given.
  EXPECT_EQ(files().moveItem(dir / "a", dir / "d").error(), EEXIST);
  EXPECT_EQ(readFile(dir / "a"), "A");
  EXPECT_EQ(readFile(dir / "b"), "B");
  ASSERT_TRUE(files().moveItem(dir / "a", dir / "d/a"));
  EXPECT_EQ(readFile(dir / "d/a"), "A");
  ASSERT_TRUE(files().moveItem(dir / "d", dir / "e"));
  EXPECT_EQ(readFile(dir / "e/a"), "A");
}

TEST(FileManagerTest, ExchangeAndReplace) {
  TempDir dir;
  dir.write("a", "A");
  dir.mkdir("d");
  // The two items trade names although one is a file and the other a folder; neither is removed on
  // the way.
  ASSERT_TRUE(files().exchangeItems(dir / "a", dir / "d"));
  EXPECT_TRUE(fs::is_directory(dir / "a"));
  EXPECT_EQ(readFile(dir / "d"), "A");
  dir.write("n", "N");
  // A file cannot take the place of a folder. The refusal leaves "n" where it was, and the next
  // call uses it.
  EXPECT_EQ(files().replaceItem(dir / "n", dir / "a").error(), EISDIR);
  ASSERT_TRUE(files().replaceItem(dir / "n", dir / "d"));
  EXPECT_EQ(readFile(dir / "d"), "N");
  EXPECT_FALSE(fs::exists(dir / "n"));
}

TEST(FileManagerTest, RemoveWalksWithoutFollowingLinks) {
  TempDir dir;
  dir.write("outside/keep", "K");
  dir.write("tree/a/b/c", "x");
  dir.write("tree/f", "y");
  // One link lies inside the tree and one is itself the item removed. Both point to the same
  // outside folder, whose file must survive both removals.
  fs::create_symlink(dir / "outside", dir / "tree/a/link");
  fs::create_symlink(dir / "outside", dir / "top-link");
  ASSERT_TRUE(files().removeItem(dir / "tree"));
  // symlink_status does not follow links, so even a dangling link left under the name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  ASSERT_TRUE(files().removeItem(dir / "top-link"));
  EXPECT_EQ(readFile(dir / "outside/keep"), "K");
  EXPECT_EQ(files().removeItem(dir / "missing").error(), ENOENT);
}

TEST(FileManagerTest, RemoveReportsWhatCannotGo) {
  TempDir dir;
  dir.write("tree/locked/item", "x");
  // An immutable folder refuses the removal of its entries even to root, so the walk fails inside
  // the tree.
  ASSERT_TRUE(setImmutable(dir / "tree/locked", true));
  auto removed = files().removeItem(dir / "tree");
  // The flag is cleared before the first assertion on the result, because a failed ASSERT returns
  // and the temporary folder could then not be removed.
  ASSERT_TRUE(setImmutable(dir / "tree/locked", false));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), EPERM);
  EXPECT_TRUE(fs::exists(dir / "tree/locked/item"));
}

TEST(FileManagerTest, CopyKeepsDataBitsTimesAndUserAttributes) {
  TempDir dir;
  // The length of 3,145,745 bytes is 17 more than 3 MiB, so a copy made in even blocks ends with a
  // short one.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  auto source = dir.write("src.bin", data);
  ::chmod(source.c_str(), 0640);
  // The value has a NUL in its middle, so it survives only if it is carried by its length of three
  // bytes and not as a C string.
  ASSERT_TRUE(setUserAttribute(source, "note", std::string("v\0w", 3)));
  struct timespec times[2] = {{1000, 5}, {2000, 123456789}};
  ::utimensat(AT_FDCWD, source.c_str(), times, 0);
  std::int64_t reported = 0;
  ASSERT_TRUE(files().copyItem(source, dir / "copy.bin", [&](std::int64_t bytes) {
    // Each call gives the bytes copied since the last one and not a running total, so their sum
    // must equal the file's size.
    reported += bytes;
    return true;
  }));
  EXPECT_EQ(reported, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(readFile(dir / "copy.bin"), data);
  struct stat copied;
  ASSERT_EQ(::stat((dir / "copy.bin").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(copied.st_mtim.tv_sec, 2000);
  EXPECT_EQ(copied.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(userAttribute(dir / "copy.bin", "note").value_or(""), std::string("v\0w", 3));
  // Only the two files may be in the folder, which also rules out a temporary left by the copy.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"copy.bin", "src.bin"}));
}

TEST(FileManagerTest, CopyNeverReplacesAndLeavesNothingWhenStopped) {
  TempDir dir;
  auto source = dir.write("src", std::string(100000, 's'));
  dir.write("taken", "old");
  auto keepGoing = [](std::int64_t) { return true; };
  EXPECT_EQ(files().copyItem(source, dir / "taken", keepGoing).error(), EEXIST);
  EXPECT_EQ(readFile(dir / "taken"), "old");
  // A callback that returns false stops the copy with ECANCELED. What had been written by then
  // must be gone, as the listing below shows.
  EXPECT_EQ(files().copyItem(source, dir / "new", [](std::int64_t) { return false; }).error(), ECANCELED);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"src", "taken"}));
  EXPECT_EQ(files().copyItem(dir / "missing", dir / "new", keepGoing).error(), ENOENT);
  // A folder is refused with EISDIR: this call copies single items and does not walk a tree.
  EXPECT_EQ(files().copyItem(dir.path(), dir / "new", keepGoing).error(), EISDIR);
}

// Waits until the clock that stamps change times has moved past `item`'s, so that a change made
// now shows in it: the kernel's clock for them is coarse.
void waitPastChangeTime(const fs::path& item) {
  struct stat was {};
  ASSERT_EQ(::lstat(item.c_str(), &was), 0);
  // The probe lies beside the item, so both are stamped by the same file system.
  const fs::path probe = item.parent_path() / ".tick";
  std::ofstream(probe).put('t');
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
  bool moved = false;
  for (struct stat now {}; !moved && std::chrono::steady_clock::now() < until;) {
    ::chmod(probe.c_str(), 0600);
    ::chmod(probe.c_str(), 0644);
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    // The probe is always changed after the item was read, so a different time can only be a later
    // one.
    moved = now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec;
  }
  // The probe goes before the result is asserted, so it is not left among the test's files even
  // when the wait fails.
  fs::remove(probe);
  ASSERT_TRUE(moved) << "the change-time clock never moved";
}

// A removal after a copy takes the object copied, or nothing: what another program did to the
// name since (a save renamed over it, a write, a link or folder in its place) stays.
// What another program may do to an item after it was copied, or to a copy after it was made: all
// but the first leave an object that is not the one copied; those that leave its content alone
// leave the one made.
struct LaterChange {
  const char* name;
  std::function<void(const fs::path&)> change;
  // True when nothing about the item has changed since the record was taken; removeCopied may
  // remove it only then.
  bool untouched = false;
  // True when the object and its bytes are the same even if its metadata changed, which is enough
  // for trashCopied. A changed mode shows the difference: removeCopied leaves that item, while
  // trashCopied takes it.
  bool contentKept = false;
};

const std::vector<LaterChange>& laterChanges() {
  // The write in place opens the file without truncating it, so "copied" becomes "Xopied" with the
  // same inode and size and only the times differ. The save over it puts another inode under the
  // name, while the name itself looks the same.
  static const std::vector<LaterChange> changes = {
      {"none", [](const fs::path&) {}, true, true},
      {"saved over", [](const fs::path& item) {
         std::ofstream(item.string() + ".new") << "new";
         fs::rename(item.string() + ".new", item);
       }},
      {"written in place, same size",
       [](const fs::path& item) { std::ofstream(item, std::ios::in | std::ios::out) << "X"; }},
      {"grown", [](const fs::path& item) { std::ofstream(item, std::ios::app) << "more"; }},
      {"mode changed", [](const fs::path& item) { ::chmod(item.c_str(), 0600); }, false, true},
      {"a link in its place", [](const fs::path& item) {
         fs::remove(item);
         fs::create_symlink("elsewhere", item);
       }},
      {"a folder in its place", [](const fs::path& item) {
         fs::remove(item);
         fs::create_directory(item);
       }},
  };
  return changes;
}

TEST(FileManagerTest, ARemovalAfterACopyTakesOnlyTheObjectCopied) {
  for (const auto& change : laterChanges()) {
    TempDir dir;
    auto source = dir.write("src", "old data");
    auto copied = files().copyItem(source, dir / "copy", [](std::int64_t) { return true; });
    ASSERT_TRUE(copied) << change.name;
    // Without this wait the change could get the very change time that the copy recorded, and the
    // item would look untouched.
    waitPastChangeTime(source);
    change.change(source);
    auto place = files().place(source);
    ASSERT_TRUE(place);
    auto removal = files().removeCopied(*place, *copied);
    // An item left alone is a success with "removed" false and not an error, so the two are
    // checked separately.
    ASSERT_TRUE(removal) << change.name;
    EXPECT_EQ(removal->removed, change.untouched) << change.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(source)), !change.untouched) << change.name;
  }

  // A folder: only the one copied, only when empty.
  TempDir dir;
  dir.write("f/a", "a");
  auto status = files().status(dir / "f");
  ASSERT_TRUE(status);
  const CopiedObject folder = CopiedObject::folder(status->identity());
  auto place = files().place(dir / "f");
  ASSERT_TRUE(place);
  // The identity matches here, so the removal is really tried, and a folder that still holds
  // something gives an error where a mismatch would not.
  EXPECT_EQ(files().removeCopied(*place, folder).error(), ENOTEMPTY);
  // Renaming keeps the folder's identity. The new folder made under the old name is a different
  // object, although "place" still leads to it.
  fs::rename(dir / "f", dir / "f-old");
  dir.write("f/n", "new");
  auto other = files().removeCopied(*place, folder);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->removed);
  EXPECT_EQ(readFile(dir / "f/n"), "new");
  fs::remove(dir / "f-old/a");
  auto old = files().place(dir / "f-old");
  ASSERT_TRUE(old);
  // The record follows the object and not the name: once emptied, the folder is removed under the
  // name it has now.
  auto emptied = files().removeCopied(*old, folder);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->removed);
  EXPECT_FALSE(fs::exists(dir / "f-old"));

  // Two names of one file: removing the first changes the file's change time, which the second's
  // removal is told of.
  dir.write("one", "linked");
  fs::create_hard_link(dir / "one", dir / "two");
  auto copied = files().copyItem(dir / "one", dir / "one copy", [](std::int64_t) { return true; });
  ASSERT_TRUE(copied);
  waitPastChangeTime(dir / "one");
  auto first = files().removeCopied(*files().place(dir / "one"), *copied);
  // Removing one of two names lowers the link count, which changes the file's change time. The
  // result gives the time before and the time after, so that the next removal can allow for it.
  ASSERT_TRUE(first && first->removed && first->relinked);
  EXPECT_EQ(first->relinked->first, copied->changed);
  CopiedObject second = *copied;
  // This record still has only the old change time, so the second name looks like a file changed
  // by someone else and stays.
  auto unknowing = files().removeCopied(*files().place(dir / "two"), second);
  ASSERT_TRUE(unknowing);
  EXPECT_FALSE(unknowing->removed);
  // With both times from the first removal, the newer one is known to be the run's own doing, and
  // the second name may go.
  second.changedByRemovals = {first->relinked->first, first->relinked->second};
  auto knowing = files().removeCopied(*files().place(dir / "two"), second);
  ASSERT_TRUE(knowing);
  EXPECT_TRUE(knowing->removed);
  EXPECT_FALSE(fs::exists(dir / "two"));
}

TEST(FileManagerTest, LinksStayLinksAndSpecialFilesAreMadeAnew) {
  TempDir dir;
  // The target does not exist, so the copy can only succeed by carrying over the text of the link.
  fs::create_symlink("nowhere/at all", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The umask may have cut the mode given to mkfifo; the chmod sets group write for certain, so
  // the copy's mode below is a real check.
  ASSERT_EQ(::chmod((dir / "fifo").c_str(), 0620), 0);
  auto keepGoing = [](std::int64_t) { return true; };
  ASSERT_TRUE(files().copyItem(dir / "dangling", dir / "dangling2", keepGoing));
  EXPECT_EQ(fs::read_symlink(dir / "dangling2"), "nowhere/at all");
  ASSERT_TRUE(files().copyItem(dir / "fifo", dir / "fifo2", keepGoing));  // would block if opened
  struct stat made;
  ASSERT_EQ(::lstat((dir / "fifo2").c_str(), &made), 0);
  EXPECT_TRUE(S_ISFIFO(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0620u);
  // Reading refuses both kinds by their own error: ENODEV for a special file, without waiting for
  // a writer, and ELOOP for a link, which is not followed.
  EXPECT_EQ(files().openForReading(dir / "fifo").error(), ENODEV);
  EXPECT_EQ(files().openForReading(dir / "dangling").error(), ELOOP);
}

class TrashTest : public ::testing::Test {
 protected:
  // The folder must stay the first member, because the two variables below are built from its path
  // and members are initialized in the order they are declared.
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
};

TEST_F(TrashTest, ItemsLandInTheHomeTrashUnderFreeNames) {
  // The name holds a space, a percent sign and a byte that is not valid UTF-8, each of which has
  // to be escaped in the info file but kept in the trashed name.
  const std::string odd = std::string("a b%c\xff");
  dir.write("one/" + odd, "1");
  dir.write("two/" + odd, "2");
  dir.mkdir("one/folder");
  auto first = files().trashItem(dir / "one" / odd);
  auto second = files().trashItem(dir / "two" / odd);
  auto folder = files().trashItem(dir / "one/folder");
  ASSERT_TRUE(first && second && folder);
  fs::path trash = dir / "home/.local/share/Trash";
  EXPECT_EQ(*first, trash / "files" / odd);
  // The first item already has the name, so the second gets ".2" after its whole name, and its
  // info file carries the same suffix.
  EXPECT_EQ(*second, trash / "files" / (odd + ".2"));
  EXPECT_EQ(readFile(*first), "1");
  EXPECT_EQ(readFile(*second), "2");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_FALSE(fs::exists(dir / "one" / odd));
  std::string info = readFile(trash / "info" / (odd + ".2.trashinfo"));
  std::string encodedDir = (dir / "two").string();
  // The path is percent-encoded byte by byte: the space becomes %20, the percent sign %25 and the
  // byte 0xFF %FF, while slashes stay as they are.
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + encodedDir + "/a%20b%25c%FF\nDeletionDate=")) << info;
  struct stat mode;
  ASSERT_EQ(::stat(trash.c_str(), &mode), 0);
  // Only the owner may enter the trash folder, whatever the umask of the process is.
  EXPECT_EQ(mode.st_mode & 0777, 0700u);
}

// The trash that takes a copy back takes the object the copy made, or nothing: metadata changed
// since (by the run's own later steps, and put back by their undo) leaves it that object.
TEST_F(TrashTest, TrashingACopyTakesOnlyTheObjectMade) {
  const fs::path trash = dir / "home/.local/share/Trash";
  for (const auto& change : laterChanges()) {
    const auto copy = dir.write(std::string("copies/") + change.name, "copied");
    // The record is taken before the change, so it describes the copy as it was made.
    auto made = files().status(copy);
    ASSERT_TRUE(made) << change.name;
    waitPastChangeTime(copy);
    change.change(copy);
    auto trashed = files().trashCopied(copy, made->madeObject());
    ASSERT_TRUE(trashed) << change.name;
    // The call succeeds in each case; an empty optional inside the result says that the item was
    // left where it was.
    EXPECT_EQ(trashed->has_value(), change.contentKept) << change.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(copy)), !change.contentKept) << change.name;
    // An info file may exist only for an item that was taken, or the trash would list something it
    // does not hold.
    EXPECT_EQ(fs::exists(trash / "info" / (std::string(change.name) + ".trashinfo")), change.contentKept)
        << change.name;
  }
  EXPECT_EQ(readFile(trash / "files/none"), "copied");

  // A folder known by its identity alone says nothing of what it holds, which may be the user's
  // since: it stays, as does a new one under its name (MadeRecordTest has folders recorded whole).
  dir.write("made/a", "a");
  auto folder = files().status(dir / "made");
  ASSERT_TRUE(folder);
  // The old folder keeps its identity under the new name, and another folder takes its place. The
  // record fits the first and not the second, yet both must stay.
  fs::rename(dir / "made", dir / "made-old");
  dir.write("made/n", "new");
  auto other = files().trashCopied(dir / "made", folder->madeObject());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(readFile(dir / "made/n"), "new");
  dir.write("made-old/later", "later");
  // Here the identity does match. The folder still stays, because the record cannot tell that
  // "later" was added after it was made.
  auto itself = files().trashCopied(dir / "made-old", folder->madeObject());
  ASSERT_TRUE(itself);
  EXPECT_FALSE(itself->has_value());
  EXPECT_EQ(readFile(dir / "made-old/later"), "later");
  EXPECT_EQ(files().trashCopied(dir / "missing", folder->madeObject()).error(), ENOENT);
}

// A copy the user has open for writing (a save under way, or a shared writable mapping whose
// descriptor is closed) is theirs now: the trash that takes copies back leaves it in its place.
TEST_F(TrashTest, ACopyHeldOpenForWritingStays) {
  struct Case {
    const char* name;
    int flags;
    bool mapped;
    // Whether the copy must remain in its place: so for a writer and for a shared writable
    // mapping, but not for a mere reader.
    bool stays;
  };
  const Case cases[] = {
      {"writer", O_WRONLY, false, true},
      {"mapping", O_RDWR, true, true},
      {"reader", O_RDONLY, false, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const auto copy = dir.write(std::string("held/") + each.name, "copied");
    auto made = files().status(copy);
    ASSERT_TRUE(made);
    int fd = ::open(copy.c_str(), each.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = MAP_FAILED;
    if (each.mapped) {
      // The six bytes are the length of "copied". A mapping outlives the descriptor it was made
      // from, so after the close below the mapping alone holds the file.
      map = ::mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(map, MAP_FAILED);
      ::close(fd);
      fd = -1;
    }
    auto trashed = files().trashCopied(copy, made->madeObject());
    // The hold is released only after the trash has decided, and before the assertions, so a
    // failed one leaves neither mapping nor descriptor behind.
    if (map != MAP_FAILED) ::munmap(map, 6);
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(trashed) << trashed.error();
    EXPECT_EQ(trashed->has_value(), !each.stays);
    EXPECT_EQ(fs::exists(copy), each.stays);
  }
}

TEST_F(TrashTest, WhatCannotBeTrashedStays) {
  dir.write("locked/item", "x");
  // An immutable folder lets none of its entries be renamed away, so the item cannot be moved into
  // the trash.
  ASSERT_TRUE(setImmutable(dir / "locked", true));
  auto trashed = files().trashItem(dir / "locked/item");
  // Cleared before any assertion can return, so that the temporary folder can be removed in the
  // end.
  ASSERT_TRUE(setImmutable(dir / "locked", false));
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error(), EPERM);
  EXPECT_EQ(readFile(dir / "locked/item"), "x");
  // The info folder exists but is empty: a failed move must not leave an entry for an item that
  // never arrived.
  EXPECT_TRUE(fs::is_empty(dir / "home/.local/share/Trash/info"));
  EXPECT_EQ(files().trashItem(dir / "missing").error(), ENOENT);
}

}  // namespace
}  // namespace sorvex
