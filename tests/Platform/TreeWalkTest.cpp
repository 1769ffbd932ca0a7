#include "SorvexCore/Platform/TreeWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/HeldFolders.h"
#include "Support/SocketClient.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Visit {
  std::string relative;
  std::size_t depth;
  bool isDirectory, isSymlink;
  friend bool operator==(const Visit&, const Visit&) = default;
};

std::string relativeTo(const fs::path& root, const fs::path& path) {
  return path.native().substr(root.native().size() + 1);
}

TEST(TreeWalkTest, VisitsEveryEntryBeforeWhatIsBelowIt) {
  TempDir dir;
  dir.write("a/b/file", "x");
  dir.write("a/top", "");
  dir.mkdir("empty");
  fs::create_directory_symlink(dir / "a", dir / "link");
  std::vector<Visit> visits;
  std::vector<std::string> left;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    visits.push_back({relativeTo(dir.path(), entry.path), entry.depth, entry.isDirectory, entry.isSymlink});
    EXPECT_EQ(entry.status()->isDirectory(), entry.isDirectory);
    return TreeWalkStep::proceed;
  };
  visitor.left = [&](const TreeWalkEntry& entry) {
    left.push_back(relativeTo(dir.path(), entry.path));
    return TreeWalkStep::proceed;
  };
  ASSERT_TRUE(walkTree(dir.path(), visitor));

  // Pre-order: each folder's own visit comes before its contents, which end before the next entry.
  auto position = [&](std::string_view relative) {
    return std::find_if(visits.begin(), visits.end(), [&](const Visit& v) { return v.relative == relative; }) - visits.begin();
  };
  ASSERT_EQ(visits.size(), 6u);
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/file"));
  EXPECT_EQ(visits[static_cast<std::size_t>(position("a/b/file"))], (Visit{"a/b/file", 3, false, false}));
  EXPECT_EQ(visits[static_cast<std::size_t>(position("link"))], (Visit{"link", 1, false, true}));
  EXPECT_EQ(visits[static_cast<std::size_t>(position("empty"))], (Visit{"empty", 1, true, false}));
  // Contents first, then the folder; the link is never entered.
  EXPECT_LT(std::find(left.begin(), left.end(), "a/b") - left.begin(), std::find(left.begin(), left.end(), "a") - left.begin());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/b", "empty"}));
}

TEST(TreeWalkTest, SkippingAndStopping) {
  TempDir dir;
  dir.write("skip/inner", "");
  dir.write("keep/inner", "");
  std::vector<std::string> seen;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    seen.push_back(relativeTo(dir.path(), entry.path));
    return entry.name == "skip" ? TreeWalkStep::skipContents : TreeWalkStep::proceed;
  };
  ASSERT_TRUE(walkTree(dir.path(), visitor));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "keep/inner", "skip"}));

  int visits = 0;
  visitor.visit = [&](const TreeWalkEntry&) { return ++visits == 2 ? TreeWalkStep::stop : TreeWalkStep::proceed; };
  ASSERT_TRUE(walkTree(dir.path(), visitor));
  EXPECT_EQ(visits, 2);
}

// A folder replaced by a link (or a file) between its visit and its entry is refused, not followed.
TEST(TreeWalkTest, AFolderSwappedAfterItsVisitIsNotEntered) {
  TempDir dir;
  dir.write("tree/sub/inside", "");
  dir.write("outside/secret", "");
  for (bool toLink : {true, false}) {
    SCOPED_TRACE(toLink);
    fs::remove_all(dir / "tree");
    dir.write("tree/sub/inside", "");
    std::vector<std::string> seen;
    std::vector<int> failures;
    TreeWalkVisitor visitor;
    visitor.visit = [&](const TreeWalkEntry& entry) {
      seen.push_back(entry.path.filename());
      if (entry.name == "sub") {
        fs::rename(dir / "tree/sub", dir / "moved");
        if (toLink) fs::create_directory_symlink(dir / "outside", dir / "tree/sub");
        if (!toLink) dir.write("tree/sub", "now a file");
        fs::remove_all(dir / "moved");
      }
      return TreeWalkStep::proceed;
    };
    visitor.failed = [&](const TreeWalkEntry& entry, int error) {
      EXPECT_EQ(entry.name, "sub");
      failures.push_back(error);
      return TreeWalkStep::proceed;
    };
    ASSERT_TRUE(walkTree(dir / "tree", visitor));
    EXPECT_EQ(seen, std::vector<std::string>{"sub"});
    EXPECT_EQ(failures, std::vector<int>{ENOTDIR});  // O_DIRECTORY with O_NOFOLLOW refuses a link so
  }
}

TEST(TreeWalkTest, TheRoot) {
  TempDir dir;
  dir.write("real/file", "");
  fs::create_directory_symlink(dir / "real", dir / "link");
  int visits = 0;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry&) {
    ++visits;
    return TreeWalkStep::proceed;
  };
  EXPECT_EQ(walkTree(dir / "link", visitor).error(), ENOTDIR);
  EXPECT_EQ(visits, 0);
  ASSERT_TRUE(walkTree(dir / "link", visitor, /*followRootLink=*/true));
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(walkTree(dir / "missing", visitor).error(), ENOENT);
  EXPECT_EQ(walkTree(dir / "real/file", visitor).error(), ENOTDIR);
  EXPECT_EQ(walkTree(std::string("real\0x", 6), visitor).error(), EINVAL);
}

// Far below PATH_MAX: a delete as its callers will do it, by names relative to the open folders.
TEST(TreeWalkTest, DepthIsNotBoundedByPathMax) {
  TempDir dir;
  const std::string name(250, 'n');
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  constexpr int kDepth = 40;
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
    int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  ::close(::openat(folder, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(folder);

  std::size_t deepest = 0, longest = 0;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    deepest = std::max(deepest, entry.depth);
    longest = std::max(longest, entry.path.native().size());
    if (!entry.isDirectory) {
      EXPECT_EQ(::unlinkat(entry.directoryFD, entry.name.data(), 0), 0);
    }
    return TreeWalkStep::proceed;
  };
  visitor.left = [&](const TreeWalkEntry& entry) {
    EXPECT_EQ(::unlinkat(entry.directoryFD, entry.name.data(), AT_REMOVEDIR), 0) << entry.depth;
    return TreeWalkStep::proceed;
  };
  ASSERT_TRUE(walkTree(dir.path(), visitor));
  EXPECT_EQ(deepest, static_cast<std::size_t>(kDepth + 1));
  EXPECT_GT(longest, static_cast<std::size_t>(PATH_MAX));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A chain of `depth` folders named "d" below `root`, with a file at its bottom.
void buildChain(const fs::path& root, int depth) {
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  ::close(::openat(folder, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(folder);
}

// However deep the tree, the walk keeps a bounded number of folders open; the ones it let go are
// opened again on its way up, so every folder is still left from the folder that holds it.
TEST(TreeWalkTest, AWalkHoldsABoundedNumberOfFoldersAtAnyDepth) {
  TempDir dir;
  constexpr int kDepth = 300;
  buildChain(dir.path(), kDepth);
  const int before = testing::openDescriptorCount();
  int atTheBottom = 0;
  int left = 0;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    if (entry.name == "bottom") atTheBottom = testing::openDescriptorCount();
    return TreeWalkStep::proceed;
  };
  visitor.left = [&](const TreeWalkEntry& entry) {
    struct stat status;
    EXPECT_EQ(::fstatat(entry.directoryFD, entry.name.data(), &status, AT_SYMLINK_NOFOLLOW), 0) << entry.depth;
    ++left;
    return TreeWalkStep::proceed;
  };
  ASSERT_TRUE(walkTree(dir.path(), visitor));
  ASSERT_GT(atTheBottom, 0);
  EXPECT_LE(static_cast<std::size_t>(atTheBottom - before), kHeldFoldersPerWalk + 1);
  EXPECT_EQ(left, kDepth);
}

// A folder the walk let go is replaced while the walk is below it: on the way up the name leads
// to another folder, which is refused, not entered or left in its place.
TEST(TreeWalkTest, AFolderReplacedWhileLetGoIsRefused) {
  TempDir dir;
  constexpr int kDepth = 80;
  buildChain(dir.path(), kDepth);
  const fs::path third = dir / "d/d/d";
  std::vector<std::string> visited;
  std::vector<std::size_t> failedAt;
  std::vector<std::size_t> leftAt;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    visited.emplace_back(entry.name);
    if (entry.name == "bottom") {
      fs::rename(third, dir / "moved");
      dir.write("d/d/d/decoy", "x");
    }
    return TreeWalkStep::proceed;
  };
  visitor.failed = [&](const TreeWalkEntry& entry, int error) {
    EXPECT_EQ(error, ESTALE);
    failedAt.push_back(entry.depth);
    return TreeWalkStep::proceed;
  };
  visitor.left = [&](const TreeWalkEntry& entry) {
    leftAt.push_back(entry.depth);
    return TreeWalkStep::proceed;
  };
  ASSERT_TRUE(walkTree(dir.path(), visitor));
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "decoy"), 0);
  EXPECT_FALSE(failedAt.empty());
  // Left from the folders that are still the ones entered: the bottom ones and the two above the
  // replaced one, never the replaced one itself.
  EXPECT_EQ(std::count(leftAt.begin(), leftAt.end(), 3u), 0);
  EXPECT_EQ(std::count(leftAt.begin(), leftAt.end(), 1u), 1);
  EXPECT_EQ(std::count(leftAt.begin(), leftAt.end(), 2u), 1);
  EXPECT_TRUE(fs::exists(dir / "d/d/d/decoy"));
}

// A chain of `depth` folders named "d" with four files beside each, two made before it and two
// after, named after their level, so that listings in creation order, in its reverse, or in hash
// order give some after "d" in most folders.
void buildChainWithFiles(fs::path folder, int depth) {
  int level = 0;
  auto file = [&](int number) {
    const fs::path name = folder / ("f" + std::to_string(level) + "_" + std::to_string(number));
    ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  };
  for (; level < depth; ++level) {
    file(0);
    file(1);
    fs::create_directory(folder / "d");
    file(2);
    file(3);
    folder /= "d";
  }
}

std::optional<FileIdentity> identityOf(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

FileIdentity identityOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// A folder deeper than the walk holds is moved out of the folder above it, which the walk let go,
// and another folder is opened meanwhile: the walk goes on in the folder above it, opened again as
// the one entered, and never acts through a descriptor it let go (a permission change on each
// entry leaves the other folder alone).
TEST(TreeWalkTest, AFolderMovedOutBelowAFolderLetGoLeavesTheWalkInTheTree) {
  TempDir dir;
  constexpr int kDepth = 42;
  // The folder moved is at most 9 levels down: the walk has let go of it and of the folder above
  // it by the time it reaches the bottom.
  constexpr int kMovedAtMost = 9;
  static_assert(kDepth - static_cast<int>(kHeldFoldersPerWalk) > kMovedAtMost);
  const fs::path tree = dir / "tree";
  fs::create_directory(tree);
  buildChainWithFiles(tree, kDepth);
  // A folder the walk lets go at the bottom, whose listing gives entries after "d".
  fs::path moving;
  fs::path parent = tree;
  for (int level = 1; level < kMovedAtMost && moving.empty(); ++level) {
    parent /= "d";
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(parent)) order.push_back(entry.path().filename());
    if (order.back() != "d") moving = parent / "d";
  }
  ASSERT_FALSE(moving.empty());
  for (int file = 0; file < 16; ++file) dir.write("other/o" + std::to_string(file), "x");
  std::map<std::string, fs::perms> otherModes;
  for (const auto& entry : fs::directory_iterator(dir / "other")) {
    otherModes[entry.path().filename()] = entry.symlink_status().permissions();
  }
  std::set<FileIdentity> folders = {identityOf(tree)};
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_directory()) folders.insert(identityOf(entry.path()));
  }
  std::vector<int> others;
  int fromOutside = 0;
  int changed = 0;
  std::vector<int> failures;
  TreeWalkVisitor visitor;
  std::set<int> walkDescriptors;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    walkDescriptors.insert(entry.directoryFD);
    auto folder = identityOf(entry.directoryFD);
    if (!folder || !folders.contains(*folder)) ++fromOutside;
    if (::fchmodat(entry.directoryFD, entry.name.data(), 0700, 0) == 0) ++changed;
    if (entry.depth == kDepth && entry.isDirectory) fs::rename(moving, dir / "moved");
    return TreeWalkStep::proceed;
  };
  visitor.failed = [&](const TreeWalkEntry&, int error) {
    failures.push_back(error);
    // What another thread opens now takes the lowest free numbers, as the walk's own were.
    for (int i = 0; i < 8; ++i) others.push_back(::open((dir / "other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return TreeWalkStep::proceed;
  };
  ASSERT_TRUE(walkTree(tree, visitor));
  for (int fd : others) ::close(fd);
  // The other folder took numbers the walk's folders had: one used after it was let go would
  // have led there.
  EXPECT_TRUE(std::ranges::any_of(others, [&](int fd) { return walkDescriptors.contains(fd); }));
  EXPECT_EQ(fromOutside, 0);
  EXPECT_EQ(failures, std::vector<int>{ESTALE});
  for (const auto& [name, mode] : otherModes) EXPECT_EQ(fs::symlink_status(dir / "other" / name).permissions(), mode);
  // Every entry above the moved folder was reached, through its own folder.
  for (fs::path folder = tree; folder != moving; folder /= "d") {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.symlink_status().permissions(), fs::perms::owner_all) << entry.path();
    }
  }
  EXPECT_EQ(changed, 5 * kDepth);
}

}  // namespace
}  // namespace sorvex
