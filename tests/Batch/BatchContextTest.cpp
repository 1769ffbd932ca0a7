/*
 * Exercises a planner's view of the disk: folder listings read from real files, overlaid with
 * entries noted as added or removed, without the notes changing the disk. The disk tests fill a
 * temporary folder, make a context and then question it. That order matters, because a folder's
 * listing is kept once read and later changes reach the context through noteAdded and noteRemoved.
 * Name lookups go through a folded key, and uniqueURL joins this view with a set of reservation
 * keys held by the caller.
 */
#include "SorvexCore/Batch/BatchContext.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Just the base varies between tests, and it matters here to the member display alone.
BatchContext makeContext(std::optional<fs::path> base = std::nullopt) {
  return BatchContext(std::move(base), {}, [] { return false; });
}

TEST(BatchContext, EntriesCompareIgnoringCaseAndComposition) {
  TempDir dir;
  dir.write("Photo.JPG");
  dir.write("caf\u00E9.txt");
  auto context = makeContext();
  EXPECT_TRUE(context.exists(dir / "photo.jpg"));
  EXPECT_TRUE(context.exists(dir / "PHOTO.jpg"));
  // The name on disk holds the single code point U+00E9; this asks with e followed by the
  // combining U+0301, so keys must be composed as well as case-folded.
  EXPECT_TRUE(context.exists(dir / "cafe\u0301.txt"));
  EXPECT_TRUE(context.exists(dir / "CAF\u00C9.TXT"));
  EXPECT_FALSE(context.exists(dir / "photo.jpeg"));
  // Folder keys are exact.
  EXPECT_FALSE(context.exists(fs::path(dir.path().native() + "/../" + dir.path().filename().native() + "X/Photo.JPG")));
}

// Invalid bytes must not be replaced by U+FFFD when the key is made, or \xff and \xfe would share
// one key and a free name would look taken.
TEST(BatchContext, NamesThatAreNotUTF8KeepTheirOwnKeys) {
  TempDir dir;
  dir.write("a\xff.txt");
  auto context = makeContext();
  EXPECT_TRUE(context.exists(dir / "a\xff.txt"));
  EXPECT_FALSE(context.exists(dir / "a\xfe.txt"));
  EXPECT_FALSE(context.exists(dir / "a\uFFFD.txt"));
}

TEST(BatchContext, EntryKeysAreTheSameWrittenIntoStorage) {
  struct Case {
    std::string name;
    std::string key;
  };
  // A name with an invalid byte is kept whole: "A\xff" keeps its capital A instead of being folded
  // in part.
  const Case cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"Photo.JPG", "photo.jpg"},
      {"cafe\u0301.TXT", "caf\u00e9.txt"},
      {"CAF\u00C9", "caf\u00e9"},
      {"\u212A", "k"},  // the Kelvin sign is a K
      {"A\xff", "A\xff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Starting from filled storage shows that old contents do not leak into the key; the empty
    // name must still give an empty key.
    std::string storage = "left over";
    EXPECT_EQ(BatchContext::entryKey(c.name, storage), c.key) << c.name;
    EXPECT_EQ(BatchContext::entryKey(c.name), c.key) << c.name;
  }
}

// A removal marks the entry in its parent and does not reach into the folder's own listing. So X
// stops existing while X/file still does, and isDirectory stays true for X: it cannot stand in for
// exists.
TEST(BatchContext, RemovedFolderStillListsItsDiskContents) {
  TempDir dir;
  dir.write("X/file");
  auto context = makeContext();
  context.noteRemoved(dir / "X");
  EXPECT_FALSE(context.exists(dir / "X"));
  EXPECT_TRUE(context.exists(dir / "X" / "file"));
  EXPECT_EQ(context.names(dir / "X"), std::vector<std::string>{"file"});
  EXPECT_TRUE(context.isDirectory(dir / "X"));
}

TEST(BatchContext, NoteAddedRecordsMissingParentsUpToTheFirstThatExists) {
  TempDir dir;
  auto a = dir.mkdir("a");
  auto context = makeContext();
  // Just a is on disk, so this one note must also record c in b and b in a, both as folders.
  context.noteAdded(a / "b" / "c" / "file.txt", false);
  EXPECT_TRUE(context.exists(a / "b"));
  EXPECT_TRUE(context.exists(a / "b" / "c"));
  EXPECT_TRUE(context.isDirectory(a / "b"));
  EXPECT_TRUE(context.isDirectory(a / "b" / "c"));
  EXPECT_FALSE(context.isDirectory(a / "b" / "c" / "file.txt"));
  EXPECT_EQ(context.names(a), std::vector<std::string>{"b"});
  EXPECT_EQ(context.contents(a / "b"), (std::vector<BatchContext::Listing>{{"c", true}}));
  EXPECT_EQ(context.contents(a / "b" / "c"), (std::vector<BatchContext::Listing>{{"file.txt", false}}));

  // Taking the file away leaves c in place: the parents recorded with it are not rolled back.
  context.noteRemoved(a / "b" / "c" / "file.txt");
  EXPECT_FALSE(context.exists(a / "b" / "c" / "file.txt"));
  EXPECT_TRUE(context.exists(a / "b" / "c"));
  // A folder some step noted entries in exists even when they are gone again, unless it was
  // noted removed itself.
  context.noteRemoved(a / "b" / "c" / "other");
  EXPECT_TRUE(context.exists(a / "b" / "c" / "file.txt") == false);
  context.noteRemoved(a / "b" / "c");
  EXPECT_FALSE(context.exists(a / "b" / "c"));
}

TEST(BatchContext, AddedEntriesTakeTheirNotedSpellingAndFlag) {
  TempDir dir;
  dir.write("Report.TXT");
  dir.mkdir("Gone");
  auto context = makeContext();
  // This has the same key as Report.TXT on disk, so it replaces that entry instead of adding a
  // second one, and brings its own spelling and folder flag.
  context.noteAdded(dir / "report.txt", true);
  context.noteRemoved(dir / "Gone");
  // The later note wins over the removal just above, and turns what was a folder into a file.
  context.noteAdded(dir / "gone", false);
  EXPECT_EQ(context.contents(dir.path()),
            (std::vector<BatchContext::Listing>{{"gone", false}, {"report.txt", true}}));
  EXPECT_TRUE(context.isDirectory(dir / "REPORT.txt"));
  // Only entries noted into a missing folder list there.
  context.noteAdded(dir / "new" / "x", false);
  EXPECT_EQ(context.names(dir / "new"), std::vector<std::string>{"x"});
}

TEST(BatchContext, LinksAndPackagesAreFilesAndFoldersAreReadOnce) {
  TempDir dir;
  auto target = dir.mkdir("target");
  dir.mkdir("Tool.app");
  fs::create_directory_symlink(target, dir / "link");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);  // listed, never opened
  auto context = makeContext();
  EXPECT_TRUE(context.isDirectory(dir / "target"));
  // The .app folder and the link to a folder both count as single files, though each leads to a
  // directory on disk.
  EXPECT_FALSE(context.isDirectory(dir / "Tool.app"));
  EXPECT_FALSE(context.isDirectory(dir / "link"));
  EXPECT_FALSE(context.exists(dir / "later"));
  // Written after the folder was listed, so the context must go on answering from the kept
  // listing; reading again could change answers halfway through a plan.
  dir.write("later");
  EXPECT_FALSE(context.exists(dir / "later"));
  // Case is ignored in the order too: "target" comes before "Tool.app", where byte order would put
  // the capital T first.
  EXPECT_EQ(context.names(dir.path()), (std::vector<std::string>{"link", "pipe", "target", "Tool.app"}));
  EXPECT_FALSE(context.isDirectory(dir / "pipe"));
}

TEST(BatchContext, ContentsSortNumerically) {
  TempDir dir;
  for (auto name : {"b10", "b9", "a", "B1"}) dir.write(name);
  auto context = makeContext();
  // Digit runs compare as numbers, so b9 comes before b10; byte order would give B1, a, b10, b9.
  EXPECT_EQ(context.names(dir.path()), (std::vector<std::string>{"a", "B1", "b9", "b10"}));
}

TEST(BatchContext, UniqueURLNumbersFreeNames) {
  TempDir dir;
  dir.write("a.txt");
  dir.write("a 2.txt");
  dir.write("archive.tar.gz");
  dir.write(".profile");
  auto context = makeContext();
  EXPECT_EQ(context.uniqueURL(dir / "a.txt", {}), dir / "a 3.txt");
  // Only the last extension is split off, so the number lands before ".gz"; a leading dot, as in
  // .profile, starts no extension.
  EXPECT_EQ(context.uniqueURL(dir / "archive.tar.gz", {}), dir / "archive.tar 2.gz");
  EXPECT_EQ(context.uniqueURL(dir / ".profile", {}), dir / ".profile 2");
  EXPECT_EQ(context.uniqueURL(dir / "free.txt", {}), dir / "free.txt");
  // Nothing on disk has this name, but the reservation is folded like an entry key, so FREE.txt
  // blocks free.txt.
  EXPECT_EQ(context.uniqueURL(dir / "free.txt", {BatchContext::reservationKey(dir / "FREE.txt")}), dir / "free 2.txt");
  std::unordered_set<std::string> reserved;
  // With 2 to 9999 all reserved the search gives up and returns the URL it was given, although
  // that one is taken. A caller cannot read the result as proof of a free name.
  for (int n = 2; n <= 9999; ++n) reserved.insert(BatchContext::reservationKey(dir / ("a " + std::to_string(n) + ".txt")));
  EXPECT_EQ(context.uniqueURL(dir / "a.txt", reserved), dir / "a.txt");
}

// The numbered names of the plain search: from 2 upwards, the first neither planned nor reserved.
fs::path plainUniqueURL(BatchContext& context, const fs::path& url, const std::unordered_set<std::string>& reserved) {
  auto taken = [&](const fs::path& candidate) {
    return context.exists(candidate) || reserved.contains(BatchContext::reservationKey(candidate));
  };
  if (!taken(url)) return url;
  auto stem = url.stem().native();
  for (int n = 2; n <= 9999; ++n) {
    // extension() keeps its dot, so photo.jpg with n = 2 gives "photo 2.jpg".
    auto candidate = url.parent_path() / (stem + " " + std::to_string(n) + url.extension().native());
    if (!taken(candidate)) return candidate;
  }
  return url;
}

// Compares uniqueURL with the plain search over 300 rounds in one context, so nothing it may carry
// from call to call can alter its answers.
TEST(BatchContext, RepeatedNumberingGivesThePlainSearchNames) {
  TempDir dir;
  dir.write("photo.jpg");
  dir.write("photo 3.jpg");
  auto context = makeContext();
  std::unordered_set<std::string> reserved;
  for (int i = 0; i < 300; ++i) {
    // Both spellings share one key, but the result follows the spelling asked for: round 0 gives
    // "photo 2.jpg", and round 1 skips 2 and 3 and gives "Photo 4.JPG".
    auto target = dir / (i % 2 ? "Photo.JPG" : "photo.jpg");
    // Both searches must run before the name is claimed below, so that they see the same state.
    auto expected = plainUniqueURL(context, target, reserved);
    auto got = context.uniqueURL(target, reserved);
    ASSERT_EQ(got, expected) << i;
    if (i % 7 == 3) {
      reserved.insert(BatchContext::reservationKey(got));  // claimed, not yet noted
    } else {
      context.noteAdded(got, false);
    }
    // Frees a low number again: in round 49 it is 49 / 3 = 16, noted in round 13, and round 50
    // must go back to it instead of counting on from the highest.
    if (i % 50 == 49) context.noteRemoved(dir / ("photo " + std::to_string(i / 3) + ".jpg"));
  }
}

TEST(BatchContext, DisplayIsRelativeToBaseElseHomeElseFull) {
  ScopedEnv home("HOME", "/Users/a");
  EXPECT_EQ(BatchContext::display("/Users/a/Photos/x/y.jpg", fs::path("/Users/a/Photos")), "x/y.jpg");
  // The base itself would shorten to nothing, so it falls through to the home form; the trailing
  // slash on the base makes no difference.
  EXPECT_EQ(BatchContext::display("/Users/a/Photos", fs::path("/Users/a/Photos/")), "~/Photos");
  EXPECT_EQ(BatchContext::display("/Users/a/Other/z", fs::path("/Users/a/Photos")), "~/Other/z");
  EXPECT_EQ(BatchContext::display("/Volumes/Disk/z", fs::path("/Users/a/Photos")), "/Volumes/Disk/z");
  EXPECT_EQ(BatchContext::display("/Volumes/Disk/z", fs::path("/")), "Volumes/Disk/z");
  // Dots are resolved before the home prefix is cut, so this is /Users/a/c.
  EXPECT_EQ(BatchContext::display("/Users/a/./b/../c", std::nullopt), "~/c");
  // The prefix must end at a whole path component: /Users/ab is not inside /Users/a.
  EXPECT_EQ(BatchContext::display("/Users/ab", std::nullopt), "/Users/ab");
  EXPECT_EQ(makeContext(fs::path("/Users/a")).display("/Users/a/x"), "x");
}

}  // namespace
}  // namespace sorvex
