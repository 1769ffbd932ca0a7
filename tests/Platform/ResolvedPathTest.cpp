#include "SorvexCore/Platform/ResolvedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/StatxSupport.h"
#include "Support/LinkChain.h"
#include "Support/Openat2Refused.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::Openat2Refused;
using testing::TempDir;

class ResolvedPathTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();

  std::string at(std::string_view relative) const { return real + "/" + std::string(relative); }
};

TEST_F(ResolvedPathTest, LinksAreFollowedAsTheKernelFollowsThem) {
  dir.write("a/b/f.txt", "x");
  dir.mkdir("c");
  fs::create_directory_symlink("../a/b", dir / "c/up");
  fs::create_directory_symlink(at("a"), dir / "abs");
  fs::create_symlink("nowhere/new", dir / "c/dangling");
  fs::create_symlink("loop", dir / "loop");
  struct Case {
    std::string given;
    std::string path;     // below the real temporary folder
    std::string missing;  // names that do not exist
  };
  const Case cases[] = {
      {"c/up/f.txt", "a/b/f.txt", ""},
      {"c/up/..", "a", ""},                 // the target's parent, not c
      {"c/up/../b/./f.txt", "a/b/f.txt", ""},
      {"abs/b//f.txt", "a/b/f.txt", ""},
      {"abs/b/./", "a/b", ""},
      {"c/new/", "c/new", "new"},
      {"c/dangling", "c/nowhere/new", "nowhere/new"},
      {"c/up/new/deeper", "a/b/new/deeper", "new/deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto resolved = ResolvedPath::resolve(real + "/" + c.given);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->path(), at(c.path));
    EXPECT_EQ(resolved->missing(), c.missing);
    EXPECT_EQ(resolved->exists(), c.missing.empty());
  }
  // What the kernel refuses: ".." or "." after a missing name, anything after a file.
  const std::pair<std::string, int> refused[] = {
      {"nope/../a", ENOENT},         {"nope/.", ENOENT},       {"nope/x/..", ENOENT},
      {"a/b/f.txt/", ENOTDIR},       {"a/b/f.txt/.", ENOTDIR}, {"a/b/f.txt/..", ENOTDIR},
      {"a/b/f.txt/inside", ENOTDIR}, {"c/up/f.txt/", ENOTDIR},
  };
  for (const auto& [given, error] : refused) {
    SCOPED_TRACE(given);
    EXPECT_EQ(ResolvedPath::resolve(real + "/" + given).error(), error);
    struct stat status;
    EXPECT_NE(::stat((real + "/" + given).c_str(), &status), 0);
    EXPECT_EQ(errno, error);
  }
  EXPECT_EQ(ResolvedPath::resolve("/")->path(), "/");
  EXPECT_EQ(ResolvedPath::resolve(at("loop")).error(), ELOOP);
  EXPECT_EQ(ResolvedPath::resolveLeniently(at("loop")).path(), at("loop"));
  EXPECT_EQ(ResolvedPath::resolve("relative").error(), EINVAL);
  EXPECT_EQ(ResolvedPath::resolve(std::string("/a\0b", 4)).error(), EINVAL);

  // Without following the last link, a link is the item itself.
  auto link = ResolvedPath::resolve(at("c/up"), false);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path(), at("c/up"));
  EXPECT_TRUE(link->isSymbolicLink());
  EXPECT_EQ(ResolvedPath::resolve(at("c/up") + "/", false)->path(), at("a/b"));
}

// Eighteen folders with 243-byte names, each reached from the one above through a link "a": the
// path is short, the real path beyond what the kernel takes as one text.
TEST_F(ResolvedPathTest, ARealPathOfAnyLength) {
  dir.mkdir("L");
  const std::string deep = testing::makeLinkChain(dir / "L", 18);
  auto resolved = ResolvedPath::resolve(testing::linkChainPath(at("L"), 18));
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->path(), deep);
  EXPECT_GT(deep.size(), 4400u);
  EXPECT_TRUE(resolved->isDirectory());
  EXPECT_TRUE(resolved->openDirectory());
  EXPECT_TRUE(resolved->fileSystemPlace());
  EXPECT_TRUE(resolved->isStillWhereWalked());
  struct stat status;
  EXPECT_NE(::lstat(deep.c_str(), &status), 0);  // what a resolver of texts hits
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(ResolvedPathTest, ProcLinksToObjectsAreRefused) {
  for (const std::string& path : std::vector<std::string>{"/proc/self/root", "/proc/self/cwd/x", "/proc/self/fd/0", "/proc/self/fd", "/dev/fd/0",
                           "/proc/thread-self/root/etc", "/proc/self/task/" + std::to_string(::gettid()) + "/cwd",
                           "/proc/" + std::to_string(::getpid()) + "/exe", "/proc/self/map_files"}) {
    SCOPED_TRACE(path);
    auto resolved = ResolvedPath::resolve(path);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), ELOOP);
  }
  // Names of /proc itself are ordinary.
  EXPECT_EQ(ResolvedPath::resolve("/proc/self/status")->path(), "/proc/" + std::to_string(::getpid()) + "/status");
}

TEST_F(ResolvedPathTest, AFileIsOpenedOnlyWhileItIsWhatWasResolved) {
  dir.write("f.txt", "first");
  auto resolved = ResolvedPath::resolve(at("f.txt"));
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->openFile());
  EXPECT_EQ(ResolvedPath::resolve(real)->openFile().error(), EISDIR);
  EXPECT_EQ(ResolvedPath::resolve(real)->openDirectory().has_value(), true);
  EXPECT_EQ(ResolvedPath::resolve(at("missing"))->openFile().error(), ENOENT);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ResolvedPath::resolve(at("fifo"))->openFile().error(), ENODEV);

  dir.write("other.txt", "second");
  fs::rename(dir / "other.txt", dir / "f.txt");
  EXPECT_EQ(resolved->openFile().error(), ESTALE);
}

TEST_F(ResolvedPathTest, PlacesOnTheFileSystem) {
  dir.mkdir("a/b");
  auto folder = ResolvedPath::resolve(at("a"))->fileSystemPlace();
  auto inner = ResolvedPath::resolve(at("a/b/new"))->fileSystemPlace();
  ASSERT_TRUE(folder && inner);
  EXPECT_TRUE(folder->holds(*inner));
  EXPECT_FALSE(inner->holds(*folder));
  EXPECT_TRUE(inner->path.ends_with("/a/b/new"));
  EXPECT_EQ(inner->device, folder->device);
  EXPECT_FALSE((FileSystemPlace{folder->device + 1, folder->path}.holds(*inner)));
  EXPECT_TRUE((FileSystemPlace{folder->device, "/"}.holds(*inner)));
  EXPECT_FALSE((FileSystemPlace{folder->device, folder->path + "b"}.holds(*inner)));
}

// A folder moved while a walk stands in it: the walk's ".." is not the folder its text names, and
// a walk that is over no longer stands where it went.
TEST_F(ResolvedPathTest, TheTextFollowsTheDescriptors) {
  dir.write("L/x/d/s.txt", "inside");
  dir.write("L/s.txt", "visible");
  dir.mkdir("H");
  std::optional<std::string> moved;
  // The judge sees every object before a name in it is opened: it moves x away as the walk enters d.
  auto judge = [&](int, const struct stat&, std::string_view path) {
    if (path == at("L/x/d") && !moved) {
      fs::rename(dir / "L/x", dir / "H/x");
      moved = path;
    }
    return true;
  };
  EXPECT_EQ(ResolvedPath::resolve(at("L/x/d/../../s.txt"), true, judge).error(), ESTALE);
  EXPECT_TRUE(moved);
  fs::rename(dir / "H/x", dir / "L/x");

  auto walked = ResolvedPath::resolve(at("L/x/d/s.txt"));
  ASSERT_TRUE(walked);
  EXPECT_TRUE(walked->isStillWhereWalked());
  fs::rename(dir / "L/x", dir / "H/x");
  EXPECT_FALSE(walked->isStillWhereWalked());
  fs::rename(dir / "H/x", dir / "L/x");
  EXPECT_TRUE(walked->isStillWhereWalked());
  fs::rename(dir / "L/x/d/s.txt", dir / "L/x/d/t.txt");
  EXPECT_FALSE(walked->isStillWhereWalked());

  // A judge that says no stops the walk before any name in the refused folder is opened.
  auto refuseH = [&](int, const struct stat&, std::string_view path) { return path != at("H"); };
  EXPECT_EQ(ResolvedPath::resolve(at("H/nosuch/../../L/s.txt"), true, refuseH).error(), ResolvedPath::refused);
  EXPECT_EQ(ResolvedPath::resolve(at("H/x/../../L/s.txt"), true, refuseH).error(), ResolvedPath::refused);
}

// A watch armed while the item lies away from where it was walked has seen a move, though nothing
// moves after: the kernel shows a rename's new place a moment before it queues the rename's
// events, so a look could find the item back before its watch is told it went.
TEST_F(ResolvedPathTest, AWatchArmedWhileTheItemLiesElsewhereHasSeenAMove) {
  dir.write("L/x/f.txt", "f");
  dir.mkdir("H");
  for (const char* item : {"L/x", "L/x/f.txt"}) {
    SCOPED_TRACE(item);
    auto walked = ResolvedPath::resolve(at(item));
    ASSERT_TRUE(walked);
    EXPECT_FALSE(walked->watchMoves().sawMove());
    // The folder moved away, then the file renamed in its folder.
    fs::rename(dir / "L/x", dir / "H/x");
    EXPECT_TRUE(walked->watchMoves().sawMove());
    fs::rename(dir / "H/x", dir / "L/x");
    EXPECT_FALSE(walked->watchMoves().sawMove());
    fs::rename(dir / "L/x/f.txt", dir / "L/x/g.txt");
    EXPECT_EQ(walked->watchMoves().sawMove(), walked->isRegularFile());
    fs::rename(dir / "L/x/g.txt", dir / "L/x/f.txt");
  }
}

// Acting on a judged real path: no link anywhere along it is followed, whatever the kernel offers.
TEST_F(ResolvedPathTest, OpeningWithoutLinksRefusesEveryLink) {
  dir.write("a/b/f.txt", "x");
  fs::create_directory_symlink(at("a"), dir / "la");
  fs::create_symlink(at("a/b/f.txt"), dir / "a/b/lf");
  const std::string deep = testing::makeLinkChain(dir / "a", 18);
  for (int refusal : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    Openat2Refused refused(refusal);
    auto open = [](const std::string& path, int flags) {
      OwnedFD fd(DescriptorFacts::openWithoutLinks(AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0600));
      return fd.isValid() ? 0 : errno;
    };
    EXPECT_EQ(open(at("a/b/f.txt"), O_RDONLY), 0);
    EXPECT_EQ(open(at("a/b") + "/", O_RDONLY), 0);
    EXPECT_EQ(open(at("a/b/f.txt") + "/", O_RDONLY), ENOTDIR);
    EXPECT_EQ(open(at("la/b/f.txt"), O_RDONLY), ELOOP);
    EXPECT_EQ(open(at("a/b/lf"), O_RDONLY), ELOOP);
    EXPECT_EQ(open(at("a/b/lf"), O_PATH), ELOOP);
    EXPECT_EQ(open(at("la/b/new"), O_WRONLY | O_CREAT), ELOOP);
    EXPECT_EQ(open("/proc/self/root/etc", O_PATH), ELOOP);
    EXPECT_EQ(open(deep, O_RDONLY | O_DIRECTORY), 0);
    EXPECT_EQ(open("/", O_RDONLY | O_DIRECTORY), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "a/b/new"));
}

}  // namespace
}  // namespace sorvex
