// Copies and moves from and onto the disks users plug in, mounted by the FUSE servers a desktop
// uses for them: exFAT and FAT keep coarse times and have neither hard links nor RENAME_NOREPLACE.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OperationTestSupport.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "Support/FuseDisk.h"
#include "Support/LockTestFileSystem.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::FuseDisk;
using testing::readFile;

struct DiskCase {
  const char* name;
  FuseDisk::Format format;
};

class PluggedDiskTest : public testing::OperationTest, public ::testing::WithParamInterface<DiskCase> {
 protected:
  void SetUp() override {
    disk.emplace(GetParam().format);
    if (!disk->unavailable().empty()) GTEST_SKIP() << disk->unavailable();
  }
  void TearDown() override { disk.reset(); }

  bool named(const FileOperation& operation, const fs::path& path) {
    for (const auto& error : operation.errors()) {
      if (error.url == path) return true;
    }
    return false;
  }
  // Writes `text` over the start of the file in place and puts its modification time back: size
  // and times then say nothing of the change on a disk whose change time is its modification time.
  static void saveInPlace(const fs::path& file, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }

  std::optional<FuseDisk> disk;
};

TEST_P(PluggedDiskTest, FilesAndFoldersAreCopiedAndMovedOntoTheDisk) {
  dir.write("src/file", "file");
  dir.write("src/folder/a", "a");
  dir.write("src/folder/sub/b", "b");
  auto copied = run(testing::copyRequest({dir / "src/file", dir / "src/folder"}, disk->path(), ConflictPolicy::ask));
  EXPECT_EQ(copied->state(), OperationState::finished());
  EXPECT_EQ(readFile(*disk / "file"), "file");
  EXPECT_EQ(readFile(*disk / "folder/sub/b"), "b");

  dir.write("move/file2", "file2");
  dir.write("move/folder2/a", "a2");
  auto moved = run(FileOperationRequest::move({dir / "move/file2", dir / "move/folder2"}, disk->path(),
                                              ConflictPolicy::ask));
  EXPECT_EQ(moved->state(), OperationState::finished());
  EXPECT_EQ(readFile(*disk / "file2"), "file2");
  EXPECT_EQ(readFile(*disk / "folder2/a"), "a2");
  EXPECT_FALSE(fs::exists(dir / "move/file2"));
  EXPECT_FALSE(fs::exists(dir / "move/folder2"));

  // Within the disk: renamed, not copied. fusefat 0.1a loses a folder renamed into another folder
  // (the rename succeeds, the folder is in neither place), so there a file alone is moved.
  fs::create_directory(*disk / "inner");
  const bool folders = GetParam().format == FuseDisk::Format::exfat;
  std::vector<fs::path> inside = {*disk / "file2"};
  if (folders) inside.push_back(*disk / "folder2");
  auto within = run(FileOperationRequest::move(inside, *disk / "inner", ConflictPolicy::ask));
  EXPECT_EQ(within->state(), OperationState::finished());
  EXPECT_EQ(readFile(*disk / "inner/file2"), "file2");
  if (folders) EXPECT_EQ(readFile(*disk / "inner/folder2/a"), "a2");
  EXPECT_FALSE(fs::exists(*disk / "file2"));
  // Nothing of the placeholders that took the names is left.
  for (const auto& entry : fs::recursive_directory_iterator(disk->path())) {
    EXPECT_EQ(entry.path().filename().string().find(".sorvex-"), std::string::npos) << entry.path();
  }
}

TEST_P(PluggedDiskTest, NothingOnTheDiskIsReplacedUnasked) {
  const fs::path kept = *disk / "kept";
  {
    std::FILE* file = std::fopen(kept.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("there before", file);
    std::fclose(file);
  }
  fs::create_directory(*disk / "keptFolder");
  dir.write("src/kept", "new");
  dir.write("src/keptFolder", "a file");
  for (auto policy : {ConflictPolicy::skip, ConflictPolicy::ask}) {
    auto operation = run(testing::copyRequest({dir / "src/kept", dir / "src/keptFolder"}, disk->path(), policy));
    EXPECT_EQ(readFile(kept), "there before");
    EXPECT_TRUE(fs::is_directory(*disk / "keptFolder"));
  }
  // The calls themselves refuse a taken name, onto the disk and within it.
  auto copied = files.copyItem(dir / "src/kept", kept, [](std::int64_t) { return true; });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), EEXIST);
  fs::create_directory(*disk / "other");
  for (const fs::path& from : {*disk / "other", *disk / "keptFolder"}) {
    auto moved = files.moveItem(from, kept);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), EEXIST);
  }
  EXPECT_EQ(readFile(kept), "there before");
  // Asked, it is replaced.
  auto replaced = run(testing::copyRequest({dir / "src/kept"}, disk->path(), ConflictPolicy::overwrite));
  EXPECT_EQ(replaced->state(), OperationState::finished());
  EXPECT_EQ(readFile(kept), "new");
}

TEST_P(PluggedDiskTest, ASaveThatLeavesSizeAndTimesAsTheyWereIsKeptAndReported) {
  const fs::path folder = *disk / "f";
  fs::create_directories(folder);
  for (const char* name : {"a", "b"}) {
    std::FILE* file = std::fopen((folder / name).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("old version", file);
    std::fclose(file);
  }
  bool saved = false;
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    if (saved || call != "removeCopied" || path != folder / "a") return;
    saved = true;
    saveInPlace(folder / "a", "new version");
  };
  auto operation = run(FileOperationRequest::move({folder}, dir / "dst", ConflictPolicy::ask));
  files.beforeCall = nullptr;
  ASSERT_TRUE(saved) << "the save never ran";
  EXPECT_EQ(readFile(folder / "a"), "new version");
  EXPECT_EQ(readFile(dir / "dst/f/a"), "old version");
  EXPECT_TRUE(named(*operation, folder / "a"));
  EXPECT_FALSE(fs::exists(folder / "b"));
  EXPECT_EQ(readFile(dir / "dst/f/b"), "old version");
}

// A file system that serves others too (here a FUSE server passing the disk through, saved to on
// the disk itself) shows no local write: what the source holds is compared with its copy.
TEST_P(PluggedDiskTest, ASaveOutOfSightIsFoundByContent) {
  fs::create_directories(*disk / "backing/f");
  for (const char* name : {"a", "b"}) {
    std::FILE* file = std::fopen((*disk / "backing/f" / name).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("old version", file);
    std::fclose(file);
  }
  testing::LockTestFileSystem served(testing::LockTestFileSystem::Locks::granted, *disk / "backing");
  if (!served.unavailable().empty()) GTEST_SKIP() << served.unavailable();
  const fs::path folder = served / "f";
  bool saved = false;
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    if (saved || call != "removeCopied" || path != folder / "a") return;
    saved = true;
    saveInPlace(*disk / "backing/f/a", "new version");
  };
  auto operation = run(FileOperationRequest::move({folder}, dir / "dst", ConflictPolicy::ask));
  files.beforeCall = nullptr;
  ASSERT_TRUE(saved) << "the save never ran";
  EXPECT_EQ(readFile(*disk / "backing/f/a"), "new version");
  EXPECT_EQ(readFile(dir / "dst/f/a"), "old version");
  EXPECT_TRUE(named(*operation, folder / "a"));
  EXPECT_FALSE(fs::exists(*disk / "backing/f/b"));
  EXPECT_EQ(readFile(dir / "dst/f/b"), "old version");
}

// A program saving in place, at the same size, all through the move: its last save is found
// whole, kept in the source (and reported) or in the copy.
TEST_P(PluggedDiskTest, TheLastSaveOfAWriterDuringTheMoveIsKept) {
  const fs::path folder = *disk / "w";
  fs::create_directories(folder);
  testing::writeNumberedFiles(folder, "n", 60, "some content");
  const fs::path doc = folder / "doc";
  {
    std::FILE* file = std::fopen(doc.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("save 000000", file);
    std::fclose(file);
  }
  std::atomic<bool> stop{false};
  std::string last = "save 000000";
  std::thread writer([&] {
    for (int n = 1; !stop.load(); ++n) {
      const int fd = ::open(doc.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;  // moved
      char text[16];
      std::snprintf(text, sizeof text, "save %06d", n % 1000000);
      const bool written = ::pwrite(fd, text, 11, 0) == 11;
      struct stat after {};
      // A save into a file whose name was already gone was never the file's.
      const bool stillNamed = ::fstat(fd, &after) == 0 && after.st_nlink > 0;
      ::close(fd);
      if (!written || !stillNamed) return;
      last = text;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto operation = run(FileOperationRequest::move({folder}, dir / "dst", ConflictPolicy::ask));
  stop = true;
  writer.join();
  if (fs::exists(doc)) {
    EXPECT_EQ(readFile(doc), last);
    EXPECT_TRUE(named(*operation, doc));
  } else {
    EXPECT_EQ(readFile(dir / "dst/w/doc"), last);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, PluggedDiskTest,
                         ::testing::Values(DiskCase{"exFAT", FuseDisk::Format::exfat},
                                           DiskCase{"FAT", FuseDisk::Format::fat}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvex
