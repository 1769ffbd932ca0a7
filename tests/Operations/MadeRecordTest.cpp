#include "SorvexCore/Platform/MadeRecord.h"
#include "SorvexCore/Platform/SystemFileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
// Named, so that its helpers meet no other test file's in a unity build.
namespace made_record_test {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

FileManager& files() { return SystemFileManager::shared(); }

// Runs `change` on `item`, then sets its access and modification times back as they were: what
// `touch -r` or an editor that keeps times does.
void withTimesPutBack(const fs::path& item, const std::function<void()>& change) {
  struct stat before {};
  ASSERT_EQ(::lstat(item.c_str(), &before), 0);
  change();
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void overwrite(const fs::path& item, std::string_view bytes) {
  std::ofstream(item, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(), bytes.size());
}

CopiedObject record(const fs::path& copy, const fs::path& source) {
  auto made = files().place(copy);
  auto from = files().place(source);
  EXPECT_TRUE(made && from);
  auto recorded = recordMade(files(), *made, *from, source);
  EXPECT_TRUE(recorded) << copy;
  return recorded.value_or(CopiedObject{});
}

// The same record with change times that tell nothing, everywhere in it: each item is then judged
// by its bytes, as on a file system whose change times the kernel does not keep.
CopiedObject withoutChangeTimes(const CopiedObject& made) {
  CopiedObject copy = made;
  if (!made.record) return copy;
  auto record = std::make_shared<MadeRecord>(*made.record);
  record->changeTimeTells = false;
  for (auto& [name, item] : record->contents) item = withoutChangeTimes(item);
  copy.record = std::move(record);
  return copy;
}

bool stillMade(const fs::path& item, const CopiedObject& made) {
  auto place = files().place(item);
  EXPECT_TRUE(place);
  auto judged = isStillMade(files(), *place, made);
  EXPECT_TRUE(judged) << item << ": " << judged.error();
  return judged.value_or(false);
}

struct Case {
  const char* name;
  std::function<void(const fs::path& copy)> change;
  bool stillMade;
};

// What a user may do to a copy after it was made. Only what leaves its bytes and its identity as
// they were leaves the one made: no time put back hides a write, and a file made anew at the same
// inode is another file.
const std::vector<Case>& fileCases() {
  static const std::vector<Case> cases = {
      {"none", [](const fs::path&) {}, true},
      {"mode changed and put back",
       [](const fs::path& copy) {
         ::chmod(copy.c_str(), 0600);
         ::chmod(copy.c_str(), 0644);
       },
       true},
      {"renamed away and back",
       [](const fs::path& copy) {
         fs::rename(copy, copy.string() + ".away");
         fs::rename(copy.string() + ".away", copy);
       },
       true},
      {"written in place, same size, time put back",
       [](const fs::path& copy) { withTimesPutBack(copy, [&] { overwrite(copy, "COPIED"); }); }, false},
      {"deleted and made again, same size, time put back",
       [](const fs::path& copy) {
         withTimesPutBack(copy, [&] {
           fs::remove(copy);
           std::ofstream(copy) << "ANOTHR";
         });
       },
       false},
      {"saved over", [](const fs::path& copy) {
         std::ofstream(copy.string() + ".new") << "new";
         fs::rename(copy.string() + ".new", copy);
       },
       false},
      {"grown", [](const fs::path& copy) { std::ofstream(copy, std::ios::app) << "more"; }, false},
  };
  return cases;
}

// For each case: `copy` makes "source" and "copy" in a fresh folder, which is recorded, changed,
// and judged both as recorded and by its bytes alone.
void expectJudgements(const std::vector<Case>& cases, const std::function<void(const TempDir&)>& copy) {
  for (const auto& change : cases) {
    for (bool byBytes : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (byBytes ? ", judged by its bytes" : ""));
      TempDir dir;
      copy(dir);
      const auto made = record(dir / "copy", dir / "source");
      ASSERT_TRUE(made.record);
      change.change(dir / "copy");
      EXPECT_EQ(stillMade(dir / "copy", byBytes ? withoutChangeTimes(made) : made), change.stillMade);
    }
  }
}

TEST(MadeRecordTest, ACopiedFileIsStillTheOneMadeOnlyWhileItsBytesAndIdentityAre) {
  expectJudgements(fileCases(), [](const TempDir& dir) {
    const auto source = dir.write("source", "copied");
    ::chmod(source.c_str(), 0644);
    ASSERT_TRUE(files().copyItem(source, dir / "copy", [](std::int64_t) { return true; }));
  });
}

// By its bytes, a copy whose source is gone, or was saved over since, cannot be shown unchanged:
// it stays.
TEST(MadeRecordTest, ACopyJudgedByItsBytesNeedsItsSource) {
  TempDir dir;
  const auto source = dir.write("source", "copied");
  ASSERT_TRUE(files().copyItem(source, dir / "copy", [](std::int64_t) { return true; }));
  const auto made = withoutChangeTimes(record(dir / "copy", source));
  EXPECT_TRUE(stillMade(dir / "copy", made));
  dir.write("saved", "copied");
  fs::rename(dir / "saved", source);
  EXPECT_FALSE(stillMade(dir / "copy", made));
  fs::remove(source);
  EXPECT_FALSE(stillMade(dir / "copy", made));
}

// What a user may do inside a copied folder: anything added, or anything held that is not still
// the one made, at any depth, makes it the user's; what was removed loses the user nothing.
const std::vector<Case>& folderCases() {
  static const std::vector<Case> cases = {
      {"none", [](const fs::path&) {}, true},
      {"a file removed", [](const fs::path& copy) { fs::remove(copy / "a.txt"); }, true},
      {"a folder emptied", [](const fs::path& copy) { fs::remove(copy / "deep/deeper/c.txt"); }, true},
      {"a file edited in place, time put back",
       [](const fs::path& copy) { withTimesPutBack(copy / "a.txt", [&] { overwrite(copy / "a.txt", "A"); }); },
       false},
      {"a deep file edited in place, time put back",
       [](const fs::path& copy) {
         withTimesPutBack(copy / "deep/deeper/c.txt", [&] { overwrite(copy / "deep/deeper/c.txt", "C"); });
       },
       false},
      {"a file saved over",
       [](const fs::path& copy) {
         std::ofstream(copy / "b.new") << "b";
         fs::rename(copy / "b.new", copy / "b.txt");
       },
       false},
      {"a file added", [](const fs::path& copy) { std::ofstream(copy / "mine.txt") << "mine"; }, false},
      {"a folder added deep", [](const fs::path& copy) { fs::create_directory(copy / "deep/deeper/mine"); }, false},
      {"a folder made anew", [](const fs::path& copy) {
         fs::rename(copy / "deep", copy / "deep.old");
         fs::create_directories(copy / "deep/deeper");
         fs::remove_all(copy / "deep.old");
       },
       false},
  };
  return cases;
}

TEST(MadeRecordTest, ACopiedFolderIsStillTheOneMadeOnlyWhileAllItHoldsIs) {
  expectJudgements(folderCases(), [](const TempDir& dir) {
    for (auto [name, bytes] : {std::pair{"a.txt", "a"}, {"b.txt", "b"}, {"deep/deeper/c.txt", "c"}}) {
      dir.write(std::string("source/") + name, bytes);
    }
    fs::copy(dir / "source", dir / "copy", fs::copy_options::recursive);
  });
}

// Taking a copied folder back takes it whole while it is the one made; one the user changed stays
// whole, and nothing of it reaches the Trash.
TEST(MadeRecordTest, TrashingACopiedFolderTakesItOnlyWhileItIsTheOneMade) {
  TempDir dir;
  testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  dir.write("source/a.txt", "a");
  for (auto name : {"kept", "taken"}) fs::copy(dir / "source", dir / name, fs::copy_options::recursive);
  const auto kept = record(dir / "kept", dir / "source");
  const auto taken = record(dir / "taken", dir / "source");
  std::ofstream(dir / "kept/mine.txt") << "mine";
  auto left = files().trashCopied(dir / "kept", kept);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
  EXPECT_EQ(readFile(dir / "kept/mine.txt"), "mine");
  EXPECT_EQ(readFile(dir / "kept/a.txt"), "a");
  auto gone = files().trashCopied(dir / "taken", taken);
  ASSERT_TRUE(gone && gone->has_value());
  EXPECT_EQ(readFile(**gone / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(dir / "taken"));
  EXPECT_FALSE(fs::exists(dir / "data/Trash/files/kept"));
}

}  // namespace made_record_test
}  // namespace sorvex
