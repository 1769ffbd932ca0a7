// Every walk of a tree deeper than the folders a walk keeps open, with a folder moved out of the
// tree below one it let go and another folder opened at each step after (taking the lowest free
// descriptor numbers, each as the walk lets it go): nothing outside the tree is read, counted or
// changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OperationTestSupport.h"
#include "SorvexCore/FileSystem/DirectorySizeCalculator.h"
#include "SorvexCore/FileSystem/FileAttributes.h"
#include "SorvexCore/Operations/ChecksumTask.h"
#include "SorvexCore/Platform/HeldFolders.h"

namespace sorvex {
// Named, so that its helpers meet no other test file's in a unity build.
namespace deep_walk_test {

namespace fs = std::filesystem;

constexpr int kDepth = 42;
constexpr int kOutside = 4 * kDepth;

// What the walk's seam does deep enough, once (set by the test), and at every step after it (the
// walk's own thread alone runs them).
std::function<void()> onDeepEnough;
std::function<void()> afterwards;

void walkStepped(std::size_t depth) {
  if (depth >= kDepth - 2 && onDeepEnough) {
    std::exchange(onDeepEnough, nullptr)();
  } else if (afterwards) {
    afterwards();
  }
}

class DeepWalkTest : public testing::OperationTest {
 public:
  using testing::OperationTest::dir;
  using testing::OperationTest::run;

  void SetUp() override { folderWalkStepped = &walkStepped; }
  void TearDown() override {
    folderWalkStepped = nullptr;
    onDeepEnough = nullptr;
    afterwards = nullptr;
    for (int fd : others) ::close(fd);
  }

  void build() {
    // A chain of folders named "d", four empty files beside each, two made before it and two
    // after, so that most listings give some after "d".
    fs::path folder = dir.mkdir("tree");
    for (int level = 0; level < kDepth; ++level) {
      for (int number = 0; number < 4; ++number) {
        if (number == 2) fs::create_directory(folder / "d");
        const fs::path name = folder / ("f" + std::to_string(level) + "_" + std::to_string(number));
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
      folder /= "d";
    }
    // A folder the walk lets go before it reaches the bottom, whose listing gives entries after "d".
    fs::path parent = dir / "tree";
    for (int level = 1; level < 9 && moving.empty(); ++level) {
      parent /= "d";
      if (testing::namesIn(parent).size() > 0 && lastListed(parent) != "d") moving = parent / "d";
    }
    ASSERT_FALSE(moving.empty());
    // Named as the tree's files are: an entry of the tree reached through the outside folder's
    // descriptor finds one of these.
    for (int level = 0; level < kDepth; ++level) {
      for (int number = 0; number < 4; ++number)
        dir.write("outside/f" + std::to_string(level) + "_" + std::to_string(number), "outer");
    }
    for (const auto& entry : fs::directory_iterator(dir / "outside")) ::chmod(entry.path().c_str(), 0640);
  }

  static std::string lastListed(const fs::path& folder) {
    std::string last;
    for (const auto& entry : fs::directory_iterator(folder)) last = entry.path().filename();
    return last;
  }
  // The folder moved out, and from then on, at each step, the outside folder opened once more, so
  // that each number the walk lets go names it.
  void moveAwayAndOpenOthers() {
    fs::rename(moving, dir / "aside");
    afterwards = [this] {
      if (others.size() >= 2 * kDepth) return;
      others.push_back(::open((dir / "outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(testing::namesIn(dir / "outside").size(), static_cast<std::size_t>(kOutside));
    for (const auto& entry : fs::directory_iterator(dir / "outside")) {
      EXPECT_EQ(testing::readFile(entry.path()), "outer") << entry.path();
      struct stat status {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0640u) << entry.path();
    }
  }

  fs::path moving;
  std::vector<int> others;
};

TEST_F(DeepWalkTest, AFolderMovedOutMidWalkLeavesEverythingOutsideTheTreeAlone) {
  struct Row {
    const char* name;
    std::function<void(DeepWalkTest&)> walk;
    // An operation counts its tree first: the folder moves during its own walk, which begins
    // with this call.
    const char* walkBegins = nullptr;
  };
  const Row rows[] = {
      {"sizes",
       [](DeepWalkTest& test) {
         auto sizes = DirectorySizeCalculator::size(test.dir / "tree");
         ASSERT_TRUE(sizes);
         EXPECT_EQ(sizes->bytes, 0) << "a file outside the tree was counted";
         EXPECT_LE(sizes->files, 4 * kDepth);
       }},
      {"attributes",
       [](DeepWalkTest& test) {
         BatchAttributeChange change;
         change.url = test.dir / "tree";
         change.permissions = 0600;
         change.recursive = true;
         (void)FileAttributes::apply(change, [] { return false; }, [](BatchAttributeSnapshot) {});
       }},
      {"checksums",
       [](DeepWalkTest& test) {
         const std::vector<fs::path> selection = {test.dir / "tree"};
         auto items = ChecksumTask::collect(selection, test.dir.path(), [] { return false; });
         ASSERT_TRUE(items);
         for (const auto& item : *items) EXPECT_EQ(item.size, 0) << item.url;
       }},
      {"delete",
       [](DeepWalkTest& test) {
         auto deleted = test.run(FileOperationRequest::deletePermanently({test.dir / "tree"}));
         bool stale = false;
         for (const auto& error : deleted->errors()) stale = stale || error.underlying.code == ESTALE;
         EXPECT_TRUE(stale) << "the walk went on past the moved folder";
       },
       "removeItem"},
      {"copy",
       [](DeepWalkTest& test) {
         test.run(testing::copyRequest({test.dir / "tree"}, test.dir / "copied", ConflictPolicy::ask));
         for (const auto& [name, contents] : testing::treeOf(test.dir / "copied")) EXPECT_NE(contents, "outer") << name;
       },
       "createDirectory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    build();
    if (HasFatalFailure()) return;
    bool moved = false;
    std::atomic<bool> begun = row.walkBegins == nullptr;
    std::function<void()> arm;
    arm = [&] {
      onDeepEnough = [&] {
        if (!begun) return arm();
        moved = true;
        moveAwayAndOpenOthers();
      };
    };
    arm();
    files.beforeCall = [&](const std::string& call, const fs::path&) {
      if (row.walkBegins && call == row.walkBegins) begun = true;
    };
    row.walk(*this);
    files.beforeCall = nullptr;
    afterwards = nullptr;
    EXPECT_TRUE(moved) << "the folder was never moved";
    expectOutsideUntouched();
    for (int fd : others) ::close(fd);
    others.clear();
    fs::remove_all(dir / "tree");
    fs::remove_all(dir / "aside");
    fs::remove_all(dir / "copied");
    fs::remove_all(dir / "outside");
    moving.clear();
  }
}

}  // namespace deep_walk_test
}  // namespace sorvex
