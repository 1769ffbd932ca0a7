/*
 * Checks reading and changing file attributes on a real file system: modes, dates, extended
 * attributes, tags and the immutable flag. Most tests send a change through `apply`, collect the
 * snapshot reported for each item, and then compare the disk with what was asked. Applying a
 * snapshot's `restoreChange()` is the undo path, and several tests use it to get back to the exact
 * starting state. Others check that refused changes leave no snapshot, that links are not
 * followed, and that a recursive walk stays in its tree while folders are swapped under it.
 */
#include "SorvexCore/FileSystem/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "SorvexCore/FileSystem/BatchAttributeChange.h"
#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// `lstat` reports a link's own mode, not its target's. The mask drops the file type but keeps
// setuid, setgid and sticky.
mode_t modeOf(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One 64-bit count of nanoseconds since 1970, so it suits only dates between about 1677 and 2262.
// The far-date test compares seconds and nanoseconds separately instead.
std::int64_t mtimeNanoseconds(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

Date dateFromNanoseconds(std::int64_t ns) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

// The size is passed along, so values may hold NUL bytes. Flags of 0 create the attribute or
// replace it.
void setAttribute(const fs::path& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// Every extended attribute of every namespace, with its value.
std::map<std::string, std::string> allAttributes(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  char names[65536];
  ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  // The kernel returns the names back to back, each ended by a NUL: after `user.other` the next
  // one starts 11 bytes on. A failed listing gives -1, so the loop does not run and the map stays
  // empty.
  for (ssize_t offset = 0; offset < length;) {
    std::string name(names + offset);
    offset += static_cast<ssize_t>(name.size()) + 1;
    char value[65536];
    ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    attributes[name] = size >= 0 ? std::string(value, static_cast<std::size_t>(size)) : "<unreadable>";
  }
  return attributes;
}

// The callback captures `this`, so a recorder must stay alive and in place while a change runs.
// Snapshots are kept in the order they were reported.
struct Recorder {
  std::vector<BatchAttributeSnapshot> snapshots;
  std::function<void(BatchAttributeSnapshot)> callback() {
    return [this](BatchAttributeSnapshot s) { snapshots.push_back(std::move(s)); };
  }
};

// Applies a change with a stop question that always answers no, for tests that are not about
// cancelling.
std::expected<void, FileSystemError> apply(const BatchAttributeChange& change, Recorder& recorder) {
  return FileAttributes::apply(change, [] { return false; }, recorder.callback());
}

class FileAttributesTest : public ::testing::Test {
 protected:
  // The immutable flag outlives the test unless cleared, and blocks removing the folder.
  void TearDown() override {
    // Runs before `dir` is destroyed, which is when the folder must be removable. The result is
    // ignored because a listed path may never have been locked or may be unlocked already.
    for (const auto& path : locked_) (void)setImmutable(path, false);
  }

  bool lock(const fs::path& path) {
    // Noted before the attempt, so that clean-up covers the path whatever the outcome.
    locked_.push_back(path);
    return setImmutable(path, true).has_value();
  }
  // For items that a test locks through `apply` rather than through `lock`.
  void watchLock(const fs::path& path) { locked_.push_back(path); }

  TempDir dir;

 private:
  std::vector<fs::path> locked_;
};

TEST(FileAttributesTablesTest, ParsePermissions) {
  // Numbers need three or four octal digits, so both `75` and `07555` are refused. Blanks around
  // the text are dropped, but a trailing newline is not. `000` and `---------` are valid and give
  // 0, which differs from no value.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {" 755 ", 0755}, {"0644", 0644}, {"7777", 07777}, {"000", 0}, {"75", std::nullopt}, {"07555", std::nullopt},
      {"rwxr-xr-x", 0755}, {"r--r--r--", 0444}, {"---------", 0}, {"wrxr-xr-x", std::nullopt},
      {"rwsr-xr-x", std::nullopt}, {"-rwxr-xr-x", std::nullopt}, {"+755", std::nullopt}, {"755\n", std::nullopt},
      {"\t644\xE3\x80\x80", 0644}, {"\xC2\xA0rw-------", 0600}, {"", std::nullopt}, {"888", std::nullopt},
      {"r\xCC\x81wxr-xr-x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FileAttributes::parsePermissions(text), expected) << text;
}

TEST(FileAttributesTablesTest, SymbolicAndDirectoryMode) {
  EXPECT_EQ(FileAttributes::symbolic(0755), "rwxr-xr-x");
  EXPECT_EQ(FileAttributes::symbolic(0640), "rw-r-----");
  // The text has nine places for the permission bits only, so setuid leaves no trace in it.
  EXPECT_EQ(FileAttributes::symbolic(04755), "rwxr-xr-x");
  EXPECT_EQ(FileAttributes::symbolic(0), "---------");
  // Execute is added wherever read is set: 0640 becomes 0750, while 0200 has no read bit and stays
  // as it is. The setuid bit in 04644 is carried over.
  const std::pair<std::int64_t, std::int64_t> modes[] = {
      {0644, 0755}, {0600, 0700}, {0640, 0750}, {0200, 0200}, {04644, 04755}};
  for (const auto& [mode, folder] : modes) EXPECT_EQ(FileAttributes::directoryMode(mode), folder) << std::oct << mode;
}

TEST_F(FileAttributesTest, InfoDescribesTheItemItself) {
  fs::path file = dir.write(".dotted", "x");
  ::chmod(file.c_str(), 0640);
  fs::create_symlink(dir.path(), dir / "folder-link");
  auto info = FileAttributes::info(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->permissions, 0640);
  EXPECT_TRUE(info->hidden);
  EXPECT_FALSE(info->locked);
  EXPECT_FALSE(info->isDirectory);
  ASSERT_TRUE(info->modified.has_value());
  EXPECT_EQ(info->modified->time_since_epoch().count(), mtimeNanoseconds(file));

  // The link points to a folder, yet it is not reported as one, because the link itself is
  // described.
  auto link = FileAttributes::info(dir / "folder-link");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->isDirectory);
  EXPECT_FALSE(FileAttributes::info(dir / "missing").has_value());
}

TEST_F(FileAttributesTest, RecursivePermissionsOverATree) {
  fs::path top = dir.mkdir("top");
  fs::path outside = dir.write("outside.txt", "x");
  ::chmod(outside.c_str(), 0600);
  dir.write("top/a.txt", "a");
  dir.write("top/sub/b", "b");
  dir.mkdir("top/sub/deeper");
  dir.write("top/.hidden", "h");
  fs::create_symlink(outside, top / "file-link");
  fs::create_symlink(top / "sub", top / "folder-link");
  // Modes are set explicitly so that the umask of the test run has no influence.
  for (const char* folder : {"top", "top/sub", "top/sub/deeper"}) ::chmod((dir / folder).c_str(), 0700);
  for (const char* file : {"top/a.txt", "top/.hidden"}) ::chmod((dir / file).c_str(), 0600);
  ::chmod((dir / "top/sub/b").c_str(), 0777);
  const mode_t linkMode = modeOf(top / "file-link");

  std::map<fs::path, mode_t> before;
  for (const char* item : {"top", "top/a.txt", "top/.hidden", "top/sub", "top/sub/b", "top/sub/deeper"}) {
    before[dir / item] = modeOf(dir / item);
  }

  Recorder recorder;
  auto result = apply({.url = top, .permissions = 0644, .recursive = true}, recorder);
  ASSERT_TRUE(result.has_value()) << result.error().description();

  // The requested 0644 goes to files as it is, and to folders with execute added, as 0755.
  // `top/sub/b` drops from 0777 to 0644, so modes are replaced and not merged.
  for (const char* folder : {"top", "top/sub", "top/sub/deeper"}) EXPECT_EQ(modeOf(dir / folder), 0755u) << folder;
  for (const char* file : {"top/a.txt", "top/.hidden", "top/sub/b"}) EXPECT_EQ(modeOf(dir / file), 0644u) << file;
  EXPECT_EQ(modeOf(outside), 0600u);
  EXPECT_EQ(modeOf(top / "file-link"), linkMode);

  // Three folders and three files give six snapshots. The two links give none, and the starting
  // folder comes first.
  ASSERT_EQ(recorder.snapshots.size(), 6u);
  EXPECT_EQ(recorder.snapshots.front().url, top);
  for (const auto& snapshot : recorder.snapshots) {
    ASSERT_TRUE(before.contains(snapshot.url)) << snapshot.url;
    EXPECT_EQ(snapshot.permissions, static_cast<std::int64_t>(before[snapshot.url]));
  }

  // Each snapshot brings back the mode of its own item, so the whole tree is undone only by
  // applying all of them.
  for (const auto& snapshot : recorder.snapshots) {
    Recorder undo;
    auto restored = apply(snapshot.restoreChange(), undo);
    ASSERT_TRUE(restored.has_value()) << restored.error().description();
  }
  for (const auto& [path, mode] : before) EXPECT_EQ(modeOf(path), mode) << path;
}

TEST_F(FileAttributesTest, FolderWithoutRecursionGetsTheExactMode) {
  fs::path folder = dir.mkdir("folder");
  fs::path inner = dir.write("folder/inner", "x");
  ::chmod(inner.c_str(), 0600);
  Recorder recorder;
  ASSERT_TRUE(apply({.url = folder, .permissions = 0644, .recursive = false}, recorder).has_value());
  // Without recursion no execute bit is added, even for a folder. An ordinary user could not look
  // up `inner` in such a folder, so the mode is widened again before the next check.
  EXPECT_EQ(modeOf(folder), 0644u);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(modeOf(inner), 0600u);
  EXPECT_EQ(recorder.snapshots.size(), 1u);

  // A recursive change without permissions walks nothing.
  Recorder dated;
  // The walk serves permissions only. With just a date, the folder itself is changed, one snapshot
  // results, and `inner` keeps its time.
  ASSERT_TRUE(apply({.url = folder, .modified = dateFromNanoseconds(1'000'000'000), .recursive = true}, dated).has_value());
  EXPECT_EQ(dated.snapshots.size(), 1u);
  EXPECT_NE(mtimeNanoseconds(inner), 1'000'000'000);
}

TEST_F(FileAttributesTest, UndoRestoresModesTimesAttributesAndTags) {
  fs::path file = dir.write("doc.txt", "x");
  ::chmod(file.c_str(), 0640);
  // The access time is left alone. The modification time has a nanosecond part, so an undo that
  // rounds would show.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The explicit length of 13 is needed: without it the string would end at the NUL after six
  // bytes.
  setAttribute(file, "user.keep", std::string("binary\0value\xff", 13));
  setAttribute(file, "user.com.apple.quarantine", "0081;5f;Safari;");
  setAttribute(file, "user.com.apple.ResourceFork", "fork");
  // Linux lets only a process with CAP_SYS_ADMIN set attributes in the `trusted` namespace.
  setAttribute(file, "trusted.sorvex-test", "system");
  ASSERT_TRUE(FinderTags::write({"Old", "Red"}, file).has_value());
  // Taken after the tags are written, because tags are stored as an extended attribute and must
  // come back with the others.
  const auto attributesBefore = allAttributes(file);
  const auto mtimeBefore = mtimeNanoseconds(file);

  Recorder recorder;
  BatchAttributeChange change{.url = file,
                              .modified = dateFromNanoseconds(1'600'000'000'000'000'001),
                              .permissions = 0600,
                              .recursive = false,
                              .removeAttributes = std::vector<std::string>{"*"}};
  ASSERT_TRUE(apply(change, recorder).has_value());
  EXPECT_EQ(modeOf(file), 0600u);
  // The final 1 is a single nanosecond, which any coarser time unit would lose.
  EXPECT_EQ(mtimeNanoseconds(file), 1'600'000'000'000'000'001);
  // Only unprotected user attributes went: the resource fork and the trusted one stay.
  auto remaining = allAttributes(file);
  EXPECT_EQ(remaining, (std::map<std::string, std::string>{{"user.com.apple.ResourceFork", "fork"},
                                                           {"trusted.sorvex-test", "system"}}));
  ASSERT_EQ(recorder.snapshots.size(), 1u);
  const auto& snapshot = recorder.snapshots[0];
  EXPECT_EQ(snapshot.permissions, 0640);
  // The three are `keep`, the quarantine attribute and the one holding the tags. Names are stored
  // without the `user.` prefix.
  EXPECT_EQ(snapshot.removedAttributes.size(), 3u);
  EXPECT_EQ(snapshot.removedAttributes.at("keep"), std::string("binary\0value\xff", 13));

  Recorder retag;
  ASSERT_TRUE(apply({.url = file, .tags = std::vector<std::string>{"New"}}, retag).has_value());
  EXPECT_EQ(FinderTags::read(file), std::vector<std::string>{"New"});
  ASSERT_EQ(retag.snapshots.size(), 1u);
  EXPECT_EQ(retag.snapshots[0].tags, (std::vector<std::string>{}));  // none before: the "*" removed them

  Recorder undo;
  // The newest change is undone first. The other way round, the first undo would bring back Old
  // and Red, and the second would then clear them, since its snapshot recorded no tags.
  for (auto it = retag.snapshots.rbegin(); it != retag.snapshots.rend(); ++it) ASSERT_TRUE(apply(it->restoreChange(), undo).has_value());
  for (auto it = recorder.snapshots.rbegin(); it != recorder.snapshots.rend(); ++it) ASSERT_TRUE(apply(it->restoreChange(), undo).has_value());
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(mtimeNanoseconds(file), mtimeBefore);
  EXPECT_EQ(allAttributes(file), attributesBefore);
  EXPECT_EQ(FinderTags::read(file), (std::vector<std::string>{"Old", "Red"}));
}

TEST_F(FileAttributesTest, RemovalByName) {
  fs::path file = dir.write("f", "x");
  setAttribute(file, "user.com.apple.ResourceFork", "fork");
  setAttribute(file, "user.other", "o");
  EXPECT_EQ(FileAttributes::attributeNames(file), (std::vector<std::string>{"com.apple.ResourceFork", "other"}));
  // `*` passes over the resource fork, but naming it outright selects it. Names the file does not
  // have are dropped from the result.
  EXPECT_EQ(FileAttributes::removableAttributes(file, {"*"}), std::vector<std::string>{"other"});
  EXPECT_EQ(FileAttributes::removableAttributes(file, {"com.apple.ResourceFork", "absent"}),
            std::vector<std::string>{"com.apple.ResourceFork"});
  Recorder recorder;
  // The file has no quarantine attribute, and asking to remove it is still a success.
  ASSERT_TRUE(apply({.url = file, .removeAttributes = std::vector<std::string>{std::string(FileAttributes::quarantine),
                                                                              "com.apple.ResourceFork"}},
                    recorder)
                  .has_value());
  EXPECT_EQ(allAttributes(file), (std::map<std::string, std::string>{{"user.other", "o"}}));
}

TEST_F(FileAttributesTest, WhatLinuxCannotDoIsRefusedBeforeTheSnapshot) {
  fs::path visible = dir.write("visible", "x");
  fs::path dotted = dir.write(".dotted", "x");
  ::chmod(visible.c_str(), 0640);
  struct Case {
    BatchAttributeChange change;
    const char* text;
  };
  // Hidden follows from the leading dot of the name, so it cannot be switched either way without a
  // rename, and Linux offers no call to set a creation time. The value 0200000 is 65536, which
  // would turn into 0 if it were cut to 16 bits.
  const Case cases[] = {
      {{.url = visible, .permissions = 0600, .hidden = true}, "visible: Operation not supported"},
      {{.url = dotted, .hidden = false}, ".dotted: Operation not supported"},
      {{.url = visible, .created = dateFromNanoseconds(0), .permissions = 0600}, "visible: Operation not supported"},
      {{.url = visible, .permissions = 0200000}, "visible: Invalid argument"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto result = apply(c.change, recorder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), c.text);
    EXPECT_TRUE(recorder.snapshots.empty());
  }
  // The first and third cases also asked for 0600. The mode is still 0640, so a change with one
  // impossible part is refused as a whole.
  EXPECT_EQ(modeOf(visible), 0640u);

  // Asking for what already holds is no change.
  Recorder recorder;
  ASSERT_TRUE(apply({.url = dotted, .hidden = true}, recorder).has_value());
  ASSERT_TRUE(apply({.url = visible, .hidden = false}, recorder).has_value());
  // A request that already holds still reports a snapshot, one for each of the two calls.
  EXPECT_EQ(recorder.snapshots.size(), 2u);
}

TEST_F(FileAttributesTest, SymbolicLinksAreNeverChangedThrough) {
  fs::path target = dir.write("target", "x");
  ::chmod(target.c_str(), 0600);
  fs::path link = dir / "link";
  fs::create_symlink(target, link);
  const auto targetTime = mtimeNanoseconds(target);
  const auto linkTime = mtimeNanoseconds(link);

  // Mode and lock have no form here that acts on the link itself, so they are refused rather than
  // passed on to the target.
  for (BatchAttributeChange change : {BatchAttributeChange{.url = link, .permissions = 0666},
                                      BatchAttributeChange{.url = link, .locked = true}}) {
    Recorder recorder;
    auto result = apply(change, recorder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "link: Operation not supported");
    EXPECT_TRUE(recorder.snapshots.empty());
  }
  EXPECT_EQ(modeOf(target), 0600u);

  // Dates: snapshot and change both describe the link itself.
  Recorder recorder;
  ASSERT_TRUE(apply({.url = link, .modified = dateFromNanoseconds(1'500'000'000'000'000'000)}, recorder).has_value());
  EXPECT_EQ(mtimeNanoseconds(link), 1'500'000'000'000'000'000);
  EXPECT_EQ(mtimeNanoseconds(target), targetTime);
  ASSERT_EQ(recorder.snapshots.size(), 1u);
  // The recorded time is the link's own. Had it been the target's, the undo below would give the
  // link a wrong date.
  EXPECT_EQ(recorder.snapshots[0].modified->time_since_epoch().count(), linkTime);
  Recorder undo;
  ASSERT_TRUE(apply(recorder.snapshots[0].restoreChange(), undo).has_value());
  EXPECT_EQ(mtimeNanoseconds(link), linkTime);
  EXPECT_EQ(mtimeNanoseconds(target), targetTime);
}

TEST_F(FileAttributesTest, MissingAndEmpty) {
  Recorder recorder;
  // The change asks for nothing, yet a missing item is still an error.
  auto missing = apply({.url = dir / "missing"}, recorder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileSystemError::Kind::noSuchFile);
  EXPECT_EQ(missing.error().description(), "missing: No such file or directory");

  fs::path file = dir.write("file", "x");
  // Recursion without permissions and an empty removal list leave nothing to do: the call succeeds
  // without a snapshot. The recorder is shared with the failed call above, so the check below
  // covers both.
  ASSERT_TRUE(apply({.url = file, .recursive = true, .removeAttributes = std::vector<std::string>{}}, recorder).has_value());
  EXPECT_TRUE(recorder.snapshots.empty());
}

TEST_F(FileAttributesTest, LockedItems) {
  fs::path file = dir.write("locked", "x");
  ::chmod(file.c_str(), 0644);
  // Setting the flag needs a capability that ordinary test runs lack, so the test is skipped
  // rather than failed.
  if (!lock(file)) GTEST_SKIP() << "setting the immutable flag needs CAP_LINUX_IMMUTABLE";
  ASSERT_TRUE(FileAttributes::info(file)->locked);

  Recorder recorder;
  // Linux refuses a mode change on an immutable file, so the flag has to come off for the change
  // and go back on afterwards. The snapshot still records the item as locked.
  ASSERT_TRUE(apply({.url = file, .permissions = 0600}, recorder).has_value());
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_TRUE(FileAttributes::info(file)->locked);
  ASSERT_EQ(recorder.snapshots.size(), 1u);
  EXPECT_TRUE(recorder.snapshots[0].locked);

  Recorder unlock;
  ASSERT_TRUE(apply({.url = file, .locked = false}, unlock).has_value());
  EXPECT_FALSE(FileAttributes::info(file)->locked);
  ASSERT_EQ(unlock.snapshots.size(), 1u);
  EXPECT_TRUE(unlock.snapshots[0].locked);

  Recorder undo;
  // The snapshot was taken while the file was locked, so restoring it locks the file again.
  ASSERT_TRUE(apply(unlock.snapshots[0].restoreChange(), undo).has_value());
  EXPECT_TRUE(FileAttributes::info(file)->locked);

  // A failing change relocks the item.
  fs::path folder = dir.mkdir("locked-folder");
  // Registered before the lock is set, so that clean-up can remove the folder even if an assertion
  // ends the test early.
  watchLock(folder);
  Recorder failing;
  ASSERT_TRUE(apply({.url = folder, .locked = true}, failing).has_value());
  // Linux limits attribute names to 255 bytes, so a name of 300 makes the change fail on an item
  // that starts out locked.
  auto result = apply({.url = folder, .restoreAttributes = std::map<std::string, std::string>{{std::string(300, 'n'), "v"}}}, failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(FileAttributes::info(folder)->locked);
}

// Files named alike inside and outside the tree, the outside ones at 0600.
void fillFolder(const fs::path& folder, int count) {
  // The folder may exist already. The files are created at 0600, a mode that none of the walks
  // below ask for, so a file reached by mistake stands out.
  fs::create_directories(folder);
  for (int index = 0; index < count; ++index) {
    int fd = ::open((folder / ("f" + std::to_string(index))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// Lists what differs from the expected state; an empty list means nothing was touched. The folder
// itself is compared with a fixed 0700, and `expected` applies to its direct entries only.
std::vector<std::pair<std::string, mode_t>> changedModes(const fs::path& folder, mode_t expected) {
  std::vector<std::pair<std::string, mode_t>> changed;
  if (modeOf(folder) != 0700) changed.emplace_back(folder.native(), modeOf(folder));
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (modeOf(entry.path()) != expected) changed.emplace_back(entry.path().native(), modeOf(entry.path()));
  }
  return changed;
}

// Someone who can write in the tree swaps the folder being walked for a link to another one, at
// the 256th entry: the walk goes on in the folder it opened and never touches the other.
TEST_F(FileAttributesTest, RecursiveChangeNeverFollowsAFolderSwappedForALink) {
  fs::path root = dir.mkdir("R"), outside = dir / "O";
  // More than 256 entries are needed for the stop question to be asked at all. `big` is the only
  // entry of the root, so the question comes while `big` is being walked.
  fillFolder(root / "big", 300);
  fillFolder(outside, 300);
  ::chmod(outside.c_str(), 0700);
  int asked = 0;
  Recorder recorder;
  auto result = FileAttributes::apply(
      {.url = root, .permissions = 0644, .recursive = true},
      [&] {
        // The stop question serves as a hook into the middle of the walk: the open folder is moved
        // away and a link to the outside folder takes its name. Later steps that went by path
        // would land outside.
        if (++asked == 1) {
          fs::rename(root / "big", dir / "big-away");
          fs::create_directory_symlink(outside, root / "big");
        }
        return false;
      },
      recorder.callback());
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(changedModes(outside, 0600), (std::vector<std::pair<std::string, mode_t>>{}));
  // The folder the walk opened was done to its end, where it went.
  EXPECT_EQ(changedModes(dir / "big-away", 0644).size(), 1u);  // only the folder itself: 0755
  EXPECT_EQ(modeOf(dir / "big-away"), 0755u);
  for (const auto& snapshot : recorder.snapshots) EXPECT_FALSE(snapshot.url.native().starts_with(outside.native()));
}

// The same race from another thread: a folder of the tree and a link to the outside folder trade
// names over and over while changes walk the tree; whatever each walk does, the outside stays.
TEST_F(FileAttributesTest, ConcurrentSwapsNeverLeadOutOfTheTree) {
  fs::path root = dir.mkdir("R"), outside = dir / "O";
  fillFolder(root / "sub", 40);
  fillFolder(outside, 40);
  ::chmod(outside.c_str(), 0700);
  fs::create_directory_symlink(outside, root / "link");

  std::atomic<bool> done = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    while (!done) {
      // RENAME_EXCHANGE swaps the two names in one atomic step, so each name exists at every
      // moment, either as the folder or as the link.
      if (::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "link").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int succeeded = 0;
  // Runs at least 300 rounds and until 1000 swaps have happened, so that walks and swaps really
  // overlap. The cap below ends the loop where swaps are slow or not possible.
  for (int round = 0; round < 300 || swaps < 1000; ++round) {
    // Neither mode is 0600, so any walk that strays leaves a visible mark outside.
    const mode_t mode = round % 2 ? 0644 : 0640;
    // Both callbacks are left empty, and a walk may fail when a folder changes under it. Only
    // successes are counted.
    if (FileAttributes::apply({.url = root, .permissions = mode, .recursive = true}, {}, {})) ++succeeded;
    if (round > 100000) break;
  }
  // The thread has to be told to end before it is joined. No ASSERT may stand between its start
  // and the join, since an early return would destroy a running thread and terminate the program.
  done = true;
  swapper.join();
  EXPECT_GT(swaps, 0);
  EXPECT_GT(succeeded, 0);
  EXPECT_EQ(changedModes(outside, 0600), (std::vector<std::pair<std::string, mode_t>>{}));
}

// Dates far outside 1677...2262, as ext4 keeps them, read, change and come back through a
// snapshot's JSON without wrapping.
TEST_F(FileAttributesTest, FarDatesListChangeAndUndoExactly) {
  // Nanoseconds count forward from the second, so {-1, 500'000'000} is half a second before 1970.
  // A signed 64-bit nanosecond count ends near 9'223'372'036 seconds: the third case lies just
  // below that, and the last two lie above it.
  const DateParts cases[] = {{-2'147'483'648, 0}, {-1, 500'000'000}, {9'214'646'400, 0}, {10'413'792'000, 0},
                             {15'029'000'000, 250'000'000}};
  fs::path file = dir.write("dated", "x");
  for (const DateParts& before : cases) {
    // Each ordered pair of different dates is tried, 5 × 4 = 20, so changes cross the 64-bit limit
    // in both directions.
    for (const DateParts& after : cases) {
      if (before == after) continue;
      SCOPED_TRACE(std::to_string(before.seconds) + " -> " + std::to_string(after.seconds));
      struct timespec times[2] = {{0, UTIME_OMIT}, {before.seconds, before.nanoseconds}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      // Confirms that the file system really kept the date before anything is built on it.
      ASSERT_EQ(dateParts(*FileAttributes::info(file)->modified), before);
      // The folder listing has to give the same date as the single-item query.
      auto listed = DirectoryLister::listAll(dir.path());
      ASSERT_TRUE(listed.has_value());
      auto item = std::find_if(listed->begin(), listed->end(), [](const FileItem& i) { return i.name() == "dated"; });
      ASSERT_NE(item, listed->end());
      EXPECT_EQ(dateParts(*item->modified()), before);

      Recorder recorder;
      ASSERT_TRUE(apply({.url = file, .modified = dateFromParts(after.seconds, after.nanoseconds)}, recorder));
      EXPECT_EQ(dateParts(*FileAttributes::info(file)->modified), after);
      ASSERT_EQ(recorder.snapshots.size(), 1u);
      // Goes through JSON text and back, so the undo works from the stored form and not from the
      // object in memory.
      auto stored = nlohmann::json::parse(nlohmann::json(recorder.snapshots[0]).dump());
      auto snapshot = stored.get<BatchAttributeSnapshot>();
      ASSERT_TRUE(apply(snapshot.restoreChange(), recorder));
      EXPECT_EQ(dateParts(*FileAttributes::info(file)->modified), before);
    }
  }
}

TEST_F(FileAttributesTest, DatesBeyondWhatTheSystemTakesAreRefused) {
  fs::path file = dir.write("dated", "x");
  const auto before = mtimeNanoseconds(file);
  Recorder recorder;
  // One nanosecond past the latest accepted date is enough for a refusal, and the file keeps its
  // time with no snapshot reported.
  auto result = apply({.url = file, .modified = kLatestDate + std::chrono::nanoseconds(1)}, recorder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "dated: Value too large for defined data type");
  EXPECT_EQ(mtimeNanoseconds(file), before);
  EXPECT_TRUE(recorder.snapshots.empty());
}

TEST_F(FileAttributesTest, WalkAsksToStopEvery256Entries) {
  for (int count : {255, 300}) {
    fs::path folder = dir.mkdir("walk" + std::to_string(count));
    for (int index = 0; index < count; ++index) dir.write("walk" + std::to_string(count) + "/f" + std::to_string(index), "");
    int asked = 0;
    Recorder recorder;
    auto result = FileAttributes::apply({.url = folder, .permissions = 0644, .recursive = true},
                                        [&] { ++asked; return false; }, recorder.callback());
    ASSERT_TRUE(result.has_value());
    // Integer division gives 0 questions for 255 entries and 1 for 300.
    EXPECT_EQ(asked, count / 256) << count;
    // The extra snapshot is the starting folder's own.
    EXPECT_EQ(recorder.snapshots.size(), static_cast<std::size_t>(count + 1));
  }

  Recorder recorder;
  auto stopped = FileAttributes::apply({.url = dir / "walk300", .permissions = 0600, .recursive = true},
                                       [] { return true; }, recorder.callback());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FileSystemError::Kind::cancelled);
  // These are the folder and 255 of its entries: the question comes before the 256th entry is
  // recorded. Items handled before the stop keep their snapshots, so a caller can still undo them.
  EXPECT_EQ(recorder.snapshots.size(), 256u);
}

}  // namespace
}  // namespace sorvex
