// Copies and moves from and onto the disks users plug in, mounted by the FUSE servers a desktop
// uses for them: exFAT and FAT keep coarse times and have neither hard links nor RENAME_NOREPLACE.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OperationTestSupport.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "Support/FuseDisk.h"
#include "Support/LockTestFileSystem.h"
#include "Support/SeparateRun.h"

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

// What an item holds, for comparing one with itself elsewhere: a file's bytes, a folder's tree.
std::string contentOf(const fs::path& item) {
  if (!fs::exists(fs::symlink_status(item))) return "(missing)";
  if (!fs::is_directory(fs::symlink_status(item))) return "file:" + readFile(item);
  std::string text = "folder:";
  for (const auto& [name, contents] : testing::treeOf(item)) text += name + "=" + contents + ";";
  return text;
}

void writeOn(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::FILE* made = std::fopen(file.c_str(), "w");
  ASSERT_NE(made, nullptr) << file;
  std::fputs(text.c_str(), made);
  std::fclose(made);
}

std::vector<fs::path> hiddenIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".sorvex-")) found.push_back(entry.path());
  }
  return found;
}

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

  // Within the disk: renamed where a renamed folder keeps what it holds (exFAT), else copied and
  // removed (fusefat 0.1a's rename of a folder leaves it empty).
  fs::create_directory(*disk / "inner");
  fs::create_directories(*disk / "folder2/deeper/deepest");
  writeOn(*disk / "folder2/deeper/deepest/c", "c");
  const std::string folder2 = contentOf(*disk / "folder2");
  auto within = run(FileOperationRequest::move({*disk / "file2", *disk / "folder2"}, *disk / "inner",
                                               ConflictPolicy::ask));
  EXPECT_EQ(within->state(), OperationState::finished());
  EXPECT_EQ(readFile(*disk / "inner/file2"), "file2");
  EXPECT_EQ(contentOf(*disk / "inner/folder2"), folder2);
  EXPECT_FALSE(fs::exists(*disk / "file2"));
  EXPECT_FALSE(fs::exists(*disk / "folder2"));
  // And back out of it, renamed in place on the way.
  auto out = run(FileOperationRequest::move({*disk / "inner/folder2"}, disk->path(), ConflictPolicy::ask));
  EXPECT_EQ(out->state(), OperationState::finished());
  EXPECT_EQ(contentOf(*disk / "folder2"), folder2);
  auto renamed = files.moveItem(*disk / "folder2", *disk / "renamed");
  EXPECT_EQ(renamed ? 0 : renamed.error(), GetParam().format == FuseDisk::Format::fat ? EXDEV : 0);
  // The Trash takes a folder only where renaming it keeps it whole.
  const fs::path kept = fs::exists(*disk / "renamed") ? *disk / "renamed" : *disk / "folder2";
  auto trashed = files.trashItem(kept);
  if (GetParam().format == FuseDisk::Format::fat) {
    EXPECT_FALSE(trashed);
    EXPECT_EQ(contentOf(kept), folder2);
  } else {
    ASSERT_TRUE(trashed) << trashed.error();
    EXPECT_EQ(contentOf(*trashed), folder2);
  }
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

// An existing item replaced when asked, by each road that replaces: a copy onto the disk, a move
// within it and a move onto it, a folder on either side (a folder onto a folder merges). Neither
// disk can swap two names: the old item goes aside under a hidden name and the new one takes its
// name. Seen at each call where a kill would stop it, the old item is whole, under its name or
// aside. On FAT, whose server empties a folder it renames, no folder is renamed: the replacement
// is refused and nothing moves.
TEST_P(PluggedDiskTest, AnExistingItemIsReplacedWhenAskedAndIsWholeAtEveryStep) {
  struct Case {
    const char* name;
    bool sourceIsFolder;
    bool targetIsFolder;
    bool onTheDisk;  // the source: moved within the disk
    bool move;
  };
  const Case cases[] = {
      {"file onto folder, copied", false, true, false, false},
      {"folder onto file, copied", true, false, false, false},
      {"file onto folder, moved within", false, true, true, true},
      {"folder onto file, moved onto the disk", true, false, false, true},
  };
  const bool renamesFolders = GetParam().format == FuseDisk::Format::exfat;
  int round = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string tag = std::to_string(++round);
    const fs::path target = *disk / ("t" + tag);
    const fs::path sources = each.onTheDisk ? *disk / ("from" + tag) : dir / ("from" + tag);
    const fs::path source = sources / target.filename();
    if (each.targetIsFolder) {
      writeOn(target / "a", "old a");
      writeOn(target / "sub/b", "old b");
    } else {
      writeOn(target, "old");
    }
    if (each.sourceIsFolder) {
      writeOn(source / "n", "new n");
    } else {
      writeOn(source, "new");
    }
    const std::string old = contentOf(target);
    const std::string replacement = contentOf(source);
    // Each call of the walk is a point where a kill could stop it: the old item is whole at each.
    std::vector<std::string> lost;
    int seenAside = 0;
    files.beforeCall = [&](const std::string& call, const fs::path& path) {
      if (call != "moveItem" && call != "removeItem") return;
      if (contentOf(target) == old) return;
      bool aside = false;
      for (const auto& name : testing::namesIn(target.parent_path())) {
        aside = aside || (name.starts_with(".sorvex-") && contentOf(target.parent_path() / name) == old);
      }
      if (aside) {
        ++seenAside;
      } else {
        std::string found;
        for (const auto& name : testing::namesIn(target.parent_path()))
          found += name + "{" + contentOf(target.parent_path() / name) + "} ";
        lost.push_back(call + " " + path.string() + ": " + found);
      }
    };
    auto request = each.move ? FileOperationRequest::move({source}, disk->path(), ConflictPolicy::overwrite)
                             : testing::copyRequest({source}, disk->path(), ConflictPolicy::overwrite);
    auto operation = run(std::move(request));
    files.beforeCall = nullptr;
    EXPECT_EQ(lost, std::vector<std::string>{});
    EXPECT_EQ(hiddenIn(disk->path()), std::vector<fs::path>{});
    if (renamesFolders) {
      EXPECT_EQ(operation->state(), OperationState::finished()) << operation->state().message();
      EXPECT_GT(seenAside, 0);
      EXPECT_EQ(contentOf(target), replacement);
      EXPECT_EQ(fs::exists(source), !each.move);
    } else {
      EXPECT_FALSE(operation->errors().empty());
      EXPECT_EQ(contentOf(target), old);
      EXPECT_EQ(contentOf(source), replacement);
    }
  }
}

// Each step of the swap failing: the old item comes back (or, should its name be taken meanwhile,
// stays aside, the report naming where), and an item that took the name just before it went aside
// is left in place, not replaced.
TEST_P(PluggedDiskTest, AFailedStepOfAReplacementPutsTheOldItemBack) {
  if (GetParam().format != FuseDisk::Format::exfat) GTEST_SKIP() << "FAT renames no folder";
  const fs::path target = *disk / "t";
  auto prepare = [&] {
    fs::remove_all(target);
    writeOn(target / "a", "old a");
    writeOn(*disk / "from/t", "new");
  };
  const std::string old = "folder:a=old a;";
  const std::string replacement = "file:new";
  enum class Step { aside, in, inAndBack, takenBeforeAside };
  for (Step step : {Step::aside, Step::in, Step::inAndBack, Step::takenBeforeAside}) {
    SCOPED_TRACE(static_cast<int>(step));
    prepare();
    int moves = 0;
    files.beforeCall = [&](const std::string& call, const fs::path& path) {
      if (call != "moveItem") return;
      ++moves;
      const bool aside = path == target;
      if (step == Step::aside && aside) files.fail("moveItem", EIO);
      if ((step == Step::in || step == Step::inAndBack) && moves == 2) files.fail("moveItem", EIO);
      if (step == Step::inAndBack && moves == 3) files.fail("moveItem", ENOSPC);
      if (step == Step::takenBeforeAside && aside) {
        fs::rename(target, *disk / "kept");
        writeOn(target / "theirs", "theirs");
      }
    };
    auto operation = run(FileOperationRequest::move({*disk / "from/t"}, disk->path(), ConflictPolicy::overwrite));
    files.beforeCall = nullptr;
    EXPECT_FALSE(operation->errors().empty());
    EXPECT_EQ(contentOf(*disk / "from/t"), replacement);
    if (step == Step::takenBeforeAside) {
      EXPECT_EQ(contentOf(target), "folder:theirs=theirs;");
      EXPECT_EQ(contentOf(*disk / "kept"), old);
      fs::remove_all(*disk / "kept");
    } else if (step == Step::inAndBack) {
      // Still aside, and the report says where.
      EXPECT_FALSE(fs::exists(target));
      auto hidden = hiddenIn(disk->path());
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_EQ(contentOf(hidden[0]), old);
      bool said = false;
      for (const auto& error : operation->errors()) said = said || error.underlying.path == hidden[0];
      EXPECT_TRUE(said);
      fs::remove_all(hidden[0]);
    } else {
      EXPECT_EQ(contentOf(target), old);
    }
    EXPECT_EQ(hiddenIn(disk->path()), std::vector<fs::path>{});
  }
}

// Copies SOURCE into INTO over what is there, killed (SIGKILL) before the new item takes its name
// (CUT "new") or before the old one, set aside, goes (CUT "old"); in a program of its own.
int cutReplacement() {
  const bool beforeTheNew = testing::separateValue("CUT") == "new";
  testing::ScriptedFileManager manager;
  manager.beforeCall = [&](const std::string& call, const fs::path& path) {
    const std::string name = path.filename().string();
    if (beforeTheNew && call == "moveItem" && name.starts_with(".sorvex-copy-")) std::raise(SIGKILL);
    if (!beforeTheNew && call == "removeItem" && name.starts_with(".sorvex-aside-")) std::raise(SIGKILL);
  };
  auto operation = FileOperation::make(testing::copyRequest({fs::path(testing::separateValue("SOURCE"))},
                                                            testing::separateValue("INTO"), ConflictPolicy::overwrite));
  OperationRunner(operation, manager).run();
  return 0;
}

[[maybe_unused]] const bool kCutReplacementRegistered = testing::registerSeparateWork("cut-replacement", cutReplacement);

// A replacement killed with the old item aside, before or after the new one took its name: the
// next replacement in that folder puts the old item back where the new one never came, and lets it
// go where the new one did, once the killed run has ended.
TEST_P(PluggedDiskTest, WhatAKilledReplacementLeftAsideIsPutBackOrLetGoByTheNextRun) {
  if (GetParam().format != FuseDisk::Format::exfat) GTEST_SKIP() << "FAT renames no folder";
  enum class Cut { beforeTheNewTakesTheName, beforeTheOldGoes };
  for (Cut cut : {Cut::beforeTheNewTakesTheName, Cut::beforeTheOldGoes}) {
    SCOPED_TRACE(static_cast<int>(cut));
    const fs::path target = *disk / "t";
    fs::remove_all(target);
    writeOn(target / "a", "old a");
    dir.write("src/t", "new");
    const std::string old = contentOf(target);
    testing::SeparateWorker replacer({{"SOURCE", (dir / "src/t").string()},
                                      {"INTO", disk->path().string()},
                                      {"CUT", cut == Cut::beforeTheNewTakesTheName ? "new" : "old"}},
                                     testing::Mounts::shared, "cut-replacement");
    ASSERT_TRUE(replacer.started());
    replacer.wait();
    // Hidden items holding the old one.
    auto aside = [&] {
      std::vector<fs::path> found;
      for (const auto& each : hiddenIn(disk->path())) {
        if (contentOf(each) == old) found.push_back(each);
      }
      return found;
    };
    ASSERT_EQ(aside().size(), 1u) << "the kill did not land between the steps";
    // Another replacement in the same folder.
    writeOn(*disk / "u/b", "old b");
    dir.write("src/u", "new u");
    auto next = run(testing::copyRequest({dir / "src/u"}, disk->path(), ConflictPolicy::overwrite));
    EXPECT_EQ(next->state(), OperationState::finished()) << next->state().message();
    EXPECT_EQ(readFile(*disk / "u"), "new u");
    EXPECT_EQ(aside(), std::vector<fs::path>{});
    EXPECT_EQ(contentOf(target), cut == Cut::beforeTheNewTakesTheName ? old : "file:new");
    fs::remove_all(target);
    fs::remove_all(*disk / "u");
    for (const auto& each : hiddenIn(disk->path())) fs::remove_all(each);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, PluggedDiskTest,
                         ::testing::Values(DiskCase{"exFAT", FuseDisk::Format::exfat},
                                           DiskCase{"FAT", FuseDisk::Format::fat}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvex
