/*
 * Exercises a folder-size walk that yields bytes, files and folders in one totals value. Trees are
 * built on disk, and the totals are checked against hand-computed sums and against `find` and
 * `du`. The later tests cover how a walk ends: a cancelled one gives an empty optional, and an
 * asynchronous one hands its result to the main queue. Both cancellation and progress depend on a
 * step taken every 256 items, so the file counts are chosen around multiples of that number.
 */
#include "SorvexCore/FileSystem/DirectorySizeCalculator.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Progress = DirectorySizeCalculator::Progress;

void makeFiles(const fs::path& folder, int count, std::size_t size = 0) {
  fs::create_directories(folder);
  testing::writeNumberedFiles(folder, "f", count, std::string(size, 'x'));
}

// An independent walk: the sizes of everything below that is neither a folder nor a link, each
// hard link on its own, and the number of folders below.
Progress independentWalk(const fs::path& folder) {
  // `-mindepth 1` leaves out the starting folder, which the totals do not count either. The path
  // sits between single quotes, so it must not contain one itself.
  auto files = testing::runShell("find '" + folder.native() + "' -mindepth 1 ! -type d ! -type l -printf '%s\\n'");
  auto folders = testing::runShell("find '" + folder.native() + "' -mindepth 1 -type d | wc -l");
  Progress totals;
  std::istringstream lines(files.out);
  for (std::string line; std::getline(lines, line);) {
    totals.bytes += std::stoll(line);
    ++totals.files;
  }
  totals.directories = std::stoll(folders.out);
  return totals;
}

TEST(DirectorySizeCalculatorTest, AgreesWithAnIndependentWalk) {
  TempDir dir;
  fs::path big = dir.write("big.bin", std::string(100000, 'b'));
  dir.write(".hidden", std::string(123, 'h'));
  dir.write("Viewer.app/Contents/MacOS/viewer", std::string(4567, 'v'));
  dir.mkdir("empty/deeper/still");
  makeFiles(dir / "many", 700, 3);
  // The link must add nothing: neither a file nor the 100000 bytes behind it.
  fs::create_symlink(big, dir / "link-to-big");
  fs::create_hard_link(big, dir / "many" / "hard-link");
  // A fifo has no bytes but still counts as a file, because only folders and links are left out.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto totals = DirectorySizeCalculator::size(dir.path());
  ASSERT_TRUE(totals.has_value());
  Progress expected = independentWalk(dir.path());
  EXPECT_EQ(*totals, expected);
  // The hard link counts again in full: 200000 + 123 + 4567 + 2100 = 206790 bytes.
  EXPECT_EQ(totals->bytes, 100000 * 2 + 123 + 4567 + 700 * 3);
  EXPECT_EQ(totals->files, 1 + 1 + 1 + 700 + 1 + 1);
  // Three folders lead to the viewer, three are the nested empty ones, and one is `many`, which
  // makes 7.
  EXPECT_EQ(totals->directories, 3 + 3 + 1);
}

// 24 folders of 200-byte names: the bottom lies far beyond PATH_MAX, where no path reaches.
TEST(DirectorySizeCalculatorTest, ContentsDeeperThanPathMaxAreCounted) {
  TempDir dir;
  const std::string name(200, 'd');
  constexpr int kDepth = 24;
  // Index n holds the descriptor of the folder n levels down, with the temporary folder at 0. Each
  // step then needs only one 200-byte name relative to its parent, never the full path.
  std::vector<int> folders{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(folders.back(), name.c_str(), 0755), 0);
    folders.push_back(::openat(folders.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folders.back(), 0);
  }
  int file = ::openat(folders.back(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "12345", 5), 5);
  ::close(file);
  // 24 levels of 201 bytes, separator included, are 4824 bytes, more than the 4096 of PATH_MAX on
  // Linux.
  ASSERT_GT(dir.path().native().size() + kDepth * (name.size() + 1), static_cast<std::size_t>(PATH_MAX));

  auto totals = DirectorySizeCalculator::size(dir.path());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, (Progress{.bytes = 5, .files = 1, .directories = kDepth}));
  // du counts the folders' own sizes too.
  auto du = testing::runShell("du -sb '" + dir.path().native() + "' | cut -f1");
  // There is no `-mindepth` here: `du` includes the top folder's own size, so this sum has to
  // include it too.
  auto folderSizes = testing::runShell("find '" + dir.path().native() + "' -type d -printf '%s\\n' | awk '{s += $1} END {print s}'");
  ASSERT_EQ(du.exitCode, 0) << du.err;
  EXPECT_EQ(std::stoll(du.out), totals->bytes + std::stoll(folderSizes.out));
  EXPECT_EQ(independentWalk(dir.path()), *totals);

  // TempDir cannot reach this deep by path.
  ASSERT_EQ(::unlinkat(folders.back(), "bottom", 0), 0);
  // Goes from the bottom up, since a folder must be empty to be removed. Each is removed by name
  // through its parent's descriptor, one index lower.
  for (int level = kDepth; level > 0; --level) {
    ::close(folders[static_cast<std::size_t>(level)]);
    ASSERT_EQ(::unlinkat(folders[static_cast<std::size_t>(level) - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(folders.front());
}

// A missing folder is not an error. Comparing with a plain value also fails on an empty optional,
// so this tells zeros apart from a cancelled walk.
TEST(DirectorySizeCalculatorTest, EmptyAndMissingFoldersGiveZeros) {
  TempDir dir;
  EXPECT_EQ(DirectorySizeCalculator::size(dir.path()), Progress{});
  EXPECT_EQ(DirectorySizeCalculator::size(dir / "missing"), Progress{});
}

TEST(DirectorySizeCalculatorTest, CancellationIsNoticedEvery256Items) {
  TempDir dir;
  makeFiles(dir / "small", 255);
  makeFiles(dir / "large", 600);
  // The token is cancelled before either walk starts. 255 items never reach the check and so give
  // full totals, while 600 reach it at item 256.
  ListingToken cancelled;
  cancelled.cancel();
  auto small = DirectorySizeCalculator::size(dir / "small", &cancelled);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->files, 255);
  EXPECT_FALSE(DirectorySizeCalculator::size(dir / "large", &cancelled).has_value());
}

TEST(DirectorySizeCalculatorTest, StartDeliversOnTheMainQueue) {
  TempDir dir;
  makeFiles(dir.path(), 300, 2);

  DirectorySizeCalculator calculator;
  // The outer optional tells whether the callback has run, the inner one whether the walk produced
  // totals.
  std::optional<std::optional<Progress>> result;
  calculator.start(dir.path(), 0.5, nullptr, [&](std::optional<Progress> totals) {
    EXPECT_TRUE(isMainThread());
    result = totals;
  });
  ASSERT_TRUE(runMainUntil([&] { return result.has_value(); }, testing::kPatience));
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->files, 300);
  EXPECT_EQ((*result)->bytes, 600);

  // Once cancelled, every walk of 256 items or more ends with none.
  calculator.cancel();
  EXPECT_TRUE(calculator.isCancelled());
  // Without this reset the wait below would return at once on the first result.
  result.reset();
  calculator.start(dir.path(), 0.5, nullptr, [&](std::optional<Progress> totals) { result = totals; });
  ASSERT_TRUE(runMainUntil([&] { return result.has_value(); }, testing::kPatience));
  EXPECT_FALSE(result->has_value());
}

TEST(DirectorySizeCalculatorTest, ProgressIsThrottled) {
  TempDir dir;
  makeFiles(dir.path(), 1000, 1);

  // Reports come every 256 items once strictly more than the interval has passed.
  std::vector<Progress> reports;
  bool done = false;
  DirectorySizeCalculator calculator;
  calculator.start(dir.path(), 0, [&](Progress p) { reports.push_back(p); }, [&](std::optional<Progress>) { done = true; });
  ASSERT_TRUE(runMainUntil([&] { return done; }, testing::kPatience));
  // 1000 files pass the checkpoint at 256, 512 and 768; the remaining 232 files bring no further
  // report.
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t index = 1; index < reports.size(); ++index) EXPECT_GT(reports[index].files, reports[index - 1].files);

  // A clock that does not move gives no report at all.
  Clock::setShared(std::make_shared<ManualClock>());
  reports.clear();
  done = false;
  DirectorySizeCalculator still;
  still.start(dir.path(), 0, [&](Progress p) { reports.push_back(p); }, [&](std::optional<Progress>) { done = true; });
  bool finished = runMainUntil([&] { return done; }, testing::kPatience);
  // The shared clock is put back before the assertions, because a failing ASSERT returns and would
  // leave the manual clock in place for later tests.
  Clock::setShared(nullptr);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace sorvex
