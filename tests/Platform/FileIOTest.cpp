#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/FileIO.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/LockedFile.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "Support/FileMode.h"
#include "Support/LockTestFileSystem.h"
#include "Support/MarkedProcess.h"
#include "Support/SeparateRun.h"
#include "Support/TempDir.h"
#include "Support/ThreadCount.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

using testing::modeOf;

std::vector<std::string> entries(const fs::path& folder) { return testing::namesIn(folder); }

TEST(WriteFileAtomically, NewFileGetsTheGivenModeAndNoTemporaryRemains) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "settings.json", "{}\n"));
  EXPECT_EQ(testing::readFile(dir / "settings.json"), "{}\n");
  EXPECT_EQ(modeOf(dir / "settings.json"), 0644u);
  ASSERT_TRUE(writeFileAtomically(dir / "mcp.json", "x", 0600));
  EXPECT_EQ(modeOf(dir / "mcp.json"), 0600u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"mcp.json", "settings.json"}));
}

TEST(WriteFileAtomically, ExistingFileKeepsItsModeAndGetsTheNewContents) {
  testing::TempDir dir;
  auto file = dir.write("config.json", "old contents that are longer");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(writeFileAtomically(file, "new", 0644));
  EXPECT_EQ(testing::readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0600u);
  ::chmod(file.c_str(), 0751);
  ASSERT_TRUE(writeFileAtomically(file, ""));
  EXPECT_EQ(testing::readFile(file), "");
  EXPECT_EQ(modeOf(file), 0751u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteFileAtomically, SymlinkedFileIsWrittenAtItsTarget) {
  testing::TempDir dir;
  auto target = dir.write("dotfiles/real.json", "old");
  ::chmod(target.c_str(), 0600);
  fs::create_directory_symlink(dir / "dotfiles", dir / "linkdir");
  fs::create_symlink("dotfiles/real.json", dir / "first");
  fs::create_symlink(dir / "first", dir / "second");  // a chain, one link absolute
  ASSERT_TRUE(writeFileAtomically(dir / "second", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "second"));
  EXPECT_TRUE(fs::is_symlink(dir / "first"));
  EXPECT_EQ(testing::readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  ASSERT_TRUE(writeFileAtomically(dir / "linkdir/real.json", "via folder link"));
  EXPECT_EQ(testing::readFile(target), "via folder link");

  // A dangling link names the file to create.
  fs::create_symlink("created.json", dir / "dangling");
  ASSERT_TRUE(writeFileAtomically(dir / "dangling", "made", 0600));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(testing::readFile(dir / "created.json"), "made");
  EXPECT_EQ(modeOf(dir / "created.json"), 0600u);

  fs::create_symlink("loop", dir / "loop");
  auto looped = writeFileAtomically(dir / "loop", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, ELOOP);
}

TEST(ReplaceFileAtomically, ALinkIsReplacedAndItsTargetNeverWritten) {
  testing::TempDir dir;
  auto outside = dir.write("outside/secret", "untouched");
  ::chmod(outside.c_str(), 0600);
  dir.mkdir("shared");
  fs::create_symlink(outside, dir / "shared/list.sha256");
  fs::create_symlink("nowhere", dir / "shared/dangling.md5");
  ASSERT_TRUE(replaceFileAtomically(dir / "shared/list.sha256", "new list\n"));
  EXPECT_FALSE(fs::is_symlink(dir / "shared/list.sha256"));
  EXPECT_EQ(testing::readFile(dir / "shared/list.sha256"), "new list\n");
  EXPECT_EQ(modeOf(dir / "shared/list.sha256"), 0644u);
  EXPECT_EQ(testing::readFile(outside), "untouched");
  EXPECT_EQ(modeOf(outside), 0600u);
  ASSERT_TRUE(replaceFileAtomically(dir / "shared/dangling.md5", "made"));
  EXPECT_FALSE(fs::is_symlink(dir / "shared/dangling.md5"));
  EXPECT_FALSE(fs::exists(dir / "shared/nowhere"));

  // A plain file is replaced as by the writer that follows links: its mode stays.
  auto file = dir.write("shared/old.sfv", "old");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(replaceFileAtomically(file, "new"));
  EXPECT_EQ(testing::readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(entries(dir / "shared"), (std::vector<std::string>{"dangling.md5", "list.sha256", "old.sfv"}));

  // Folders, pipes and a NUL are refused, and nothing is left behind.
  ::mkfifo((dir / "shared/pipe").c_str(), 0644);
  EXPECT_EQ(replaceFileAtomically(dir / "shared/pipe", "x").error().code, EINVAL);
  EXPECT_EQ(replaceFileAtomically(dir / "outside", "x").error().code, EISDIR);
  EXPECT_EQ(replaceFileAtomically(std::string("/tmp/a\0b", 8), "x").error().code, EINVAL);
  EXPECT_EQ(entries(dir / "shared"), (std::vector<std::string>{"dangling.md5", "list.sha256", "old.sfv", "pipe"}));
}

TEST(WriteFileAtomically, FailuresLeaveTheOldStateIntact) {
  testing::TempDir dir;
  auto missingFolder = writeFileAtomically(dir / "missing/file.json", "x");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().code, ENOENT);
  EXPECT_EQ(missingFolder.error().message, "No such file or directory");

  dir.mkdir("folder");
  dir.write("folder/inside", "kept");
  auto folder = writeFileAtomically(dir / "folder", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_EQ(testing::readFile(dir / "folder/inside"), "kept");

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = writeFileAtomically(dir / "pipe", "x");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().code, EINVAL);

  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "pipe"}));
}

TEST(WriteFileAtomically, AFailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  // Tests run as root, so permissions cannot make the write fail; a file size limit can.
  testing::TempDir dir;
  auto file = dir.write("settings.json", "precious");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = writeFileAtomically(file, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EFBIG);
  EXPECT_EQ(testing::readFile(file), "precious");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomically, LongNamesAndRawBytes) {
  testing::TempDir dir;
  std::string longName(255, 'n');
  ASSERT_TRUE(writeFileAtomically(dir / longName, "long"));
  EXPECT_EQ(testing::readFile(dir / longName), "long");
  std::string rawName = "caf\xe9\xff.json";  // not UTF-8: the bytes are the name
  ASSERT_TRUE(writeFileAtomically(dir / rawName, std::string("a\0b", 3)));
  EXPECT_EQ(testing::readFile(dir / rawName), std::string("a\0b", 3));
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// A mark of a process that has ended: this one's pid with another start time.
std::string deadMark() {
  OwnerMark mark = OwnerMark::current();
  ++mark.started;
  return mark.text();
}

// Temporaries that saves cut short left beside their target go with the next save of it: only
// regular files of ours under the exact name such a save uses, whose names say that the process
// that made them has ended. A file a person named like one stays, and so does a live save's
// (here one of another process, whose lock is not held: the name decides, not a lock).
TEST(WriteFileAtomically, LeftoverTemporariesOfTheTargetAreRemoved) {
  testing::TempDir dir;
  testing::MarkedProcess writer;
  ASSERT_FALSE(writer.mark().empty());
  const std::string prefix = ".t.json.sorvex-";
  const std::string dead = deadMark();
  OwnerMark earlierBoot = OwnerMark::current();
  ++earlierBoot.boot;
  OwnerMark elsewhere = OwnerMark::current();
  ++elsewhere.machine;
  auto plant = [&](const std::string& name) { return dir.write(name, "left"); };
  const std::vector<std::string> leftovers = {prefix + dead + "-AbC123", prefix + earlierBoot.text() + "-zz9ZZ9"};
  for (const auto& name : leftovers) plant(name);
  std::vector<std::string> kept = {
      prefix + "backup", prefix + "AbC123", prefix + writer.mark() + "-Live01", prefix + elsewhere.text() + "-Far001",
      prefix + dead + "-AbC12", prefix + dead + "-AbC1234", prefix + dead + "-Ab-123", prefix + dead + "AbC123",
      ".t.json." + dead + "-AbC123", ".u.json.sorvex-" + dead + "-AbC123",
      "t.json.sorvex-" + dead + "-AbC123"};
  for (const auto& name : kept) plant(name);
  fs::create_symlink("target", dir / (prefix + dead + "-Link01"));
  dir.write("target", "linked");
  ASSERT_EQ(::mkfifo((dir / (prefix + dead + "-Fifo01")).c_str(), 0600), 0);
  kept.insert(kept.end(), {prefix + dead + "-Link01", "target", prefix + dead + "-Fifo01"});
  if (::geteuid() == 0) {
    auto foreign = plant(prefix + dead + "-Other1");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(prefix + dead + "-Other1");
  }

  ASSERT_TRUE(writeFileAtomically(dir / "t.json", "new"));
  kept.push_back("t.json");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(dir.path()), kept);
  EXPECT_EQ(testing::readFile(dir / "t.json"), "new");
  EXPECT_EQ(testing::readFile(dir / (prefix + "backup")), "left");
  EXPECT_EQ(testing::readFile(dir / "target"), "linked");

  // Once its writer has ended, the next save takes it.
  writer.end();
  ASSERT_TRUE(replaceFileAtomically(dir / "t.json", "newer"));
  EXPECT_FALSE(fs::exists(dir / (prefix + writer.mark() + "-Live01")));
  EXPECT_TRUE(fs::exists(dir / (prefix + "backup")));
}

// The same for new files made under a free name: a person's ".sorvex-new.abcdef" stays.
TEST(CreateFileAtomically, OnlyLeftoversOfEndedWritersAreRemoved) {
  testing::TempDir dir;
  const std::string dead = deadMark();
  dir.write(".sorvex-new.abcdef", "mine");
  dir.write(".sorvex-new." + dead + "-AbC123", "left");
  auto made = createFileAtomically(dir.path(), "data", 0600, [](unsigned) { return std::string("file"); });
  ASSERT_TRUE(made);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".sorvex-new.abcdef", "file"}));
  auto kept = keepBeside(dir / "file", ".old");
  ASSERT_TRUE(kept);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".sorvex-new.abcdef", "file", "file.old"}));
}

// Saves killed at arbitrary points leave at most temporaries, which the next save removes; the
// file always holds one whole version. The saves run in fork children of a program of the test's
// own that holds one thread, so that no other thread can hold a lock at a fork; a fresh program
// for each of the 12 would cost each an exec.
TEST(WriteFileAtomically, SavesKilledMidWayLeaveNothingTheNextSaveKeeps) {
  if (!testing::inSeparateRun()) {
    EXPECT_EQ(testing::runSeparately(), testing::SeparateRun::passed) << "failed in a program of its own";
    return;
  }
  testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  ASSERT_TRUE(writeFileAtomically(file, "version 0"));
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 12; ++run) {
    ASSERT_EQ(testing::threadCount(), 1u);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = ChildWatch::shared().start([] { return ::fork(); });
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int version = 1;; ++version) {
        (void)writeFileAtomically(file, "version " + std::to_string(version));
        if (::write(pipe[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe[1]);
    // Killed after a random number of whole saves, somewhere inside the next one.
    const int saves = std::uniform_int_distribution<int>(1, 4)(random);
    char byte;
    for (int seen = 0; seen < saves; ++seen) ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ChildWatch::shared().wait(child);
    ::close(pipe[0]);
    EXPECT_TRUE(testing::readFile(file).starts_with("version ")) << testing::readFile(file);
  }
  ASSERT_TRUE(writeFileAtomically(file, "last"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(testing::readFile(file), "last");
}

// Each damaged file is kept under a name of its own; one that cannot be read moves aside whole.
TEST(KeepBeside, EveryCallKeepsItsOwnCopyAndReplacesNothing) {
  testing::TempDir dir;
  auto file = dir.write("settings.json", "first");
  ::chmod(file.c_str(), 0640);
  auto kept = keepBeside(file, ".corrupt");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, dir / "settings.json.corrupt");
  dir.write("settings.json", "second");
  kept = keepBeside(file, ".corrupt");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir / "settings.json.corrupt-2");
  EXPECT_EQ(testing::readFile(dir / "settings.json.corrupt"), "first");
  EXPECT_EQ(testing::readFile(dir / "settings.json.corrupt-2"), "second");
  EXPECT_EQ(modeOf(dir / "settings.json.corrupt-2"), 0640u);
  EXPECT_EQ(testing::readFile(file), "second");

  // Too large to read: the file itself moves to the next free name.
  dir.write("settings.json", "third, too long");
  kept = keepBeside(file, ".corrupt", 4);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir / "settings.json.corrupt-3");
  EXPECT_EQ(testing::readFile(*kept), "third, too long");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(keepBeside(file, ".corrupt").error().code, ENOENT);

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(keepBeside(file, ".corrupt").error().code, EINVAL);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"settings.json", "settings.json.corrupt",
                                                           "settings.json.corrupt-2", "settings.json.corrupt-3"}));
}

TEST(ReadWholeFile, ReadsContentsUpToTheLimit) {
  testing::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& byte : big) byte = static_cast<char>(random());
  auto file = dir.write("big.bin", big);
  auto read = readWholeFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  EXPECT_EQ(readWholeFile(file, big.size()).value_or("failed"), big);
  auto tooBig = readWholeFile(file, big.size() - 1);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().code, EFBIG);

  auto empty = dir.write("empty", "");
  EXPECT_EQ(readWholeFile(empty, 0).value_or("failed"), "");
}

TEST(ReadWholeFile, FilesWithoutASizeAndErrors) {
  // /proc files report size 0 yet have contents; the limit still holds.
  auto status = readWholeFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  auto limited = readWholeFile("/proc/self/status", 10);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, EFBIG);

  testing::TempDir dir;
  EXPECT_EQ(readWholeFile(dir / "missing").error().code, ENOENT);
  EXPECT_EQ(readWholeFile(dir.path()).error().code, EISDIR);
  dir.write("target", "through link");
  fs::create_symlink("target", dir / "link");
  EXPECT_EQ(readWholeFile(dir / "link").value_or("failed"), "through link");
}

// A FIFO without a writer would block an ordinary open forever; a device would stream without end.
TEST(ReadWholeFile, ReadsOnlyRegularFilesAndNeverBlocks) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device");
  for (const char* name : {"fifo", "device"}) {
    auto read = readWholeFile(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().code, EINVAL);
    EXPECT_EQ(read.error().message, "Not a regular file");
  }
  EXPECT_EQ(readWholeFile("/dev/null").error().code, EINVAL);
}

std::string readAll(ContentFile& file, std::size_t chunk) {
  std::string contents;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto got = file.read(buffer);
    EXPECT_TRUE(got);
    if (!got || *got == 0) return contents;
    contents.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(ContentFile, ReadsRegularFilesThroughLinks) {
  testing::TempDir dir;
  auto file = dir.write("data", "0123456789");
  fs::create_symlink(file, dir / "link");
  for (const auto& path : {file, dir / "link"}) {
    auto opened = ContentFile::open(path);
    ASSERT_TRUE(opened) << path;
    EXPECT_EQ(opened->size(), 10);
    EXPECT_EQ(readAll(*opened, 4), "0123456789");
  }
}

// Nothing but a regular file is opened, so a FIFO without a writer cannot block and a device
// cannot stream without end.
TEST(ContentFile, RefusesEverythingButRegularFiles) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "to-pipe");
  EXPECT_EQ(ContentFile::open(dir / "pipe").error().code, EINVAL);
  EXPECT_EQ(ContentFile::open(dir / "to-pipe").error().code, EINVAL);
  EXPECT_EQ(ContentFile::open("/dev/zero").error().code, EINVAL);
  EXPECT_EQ(ContentFile::open(dir.path()).error().code, EISDIR);
  EXPECT_EQ(ContentFile::open(dir / "absent").error(), SystemError::fromErrno(ENOENT));
  EXPECT_EQ(ContentFile::open(std::string("a\0b", 3)).error().code, EINVAL);
}

}  // namespace
}  // namespace sorvex

namespace sorvex {
namespace {

TEST(IsSameFile, NamesOfOneFile) {
  testing::TempDir dir;
  const auto file = dir.write("a", "x");
  const auto other = dir.write("b", "x");
  std::filesystem::create_symlink(file, dir / "link");
  std::filesystem::create_hard_link(file, dir / "hard");
  EXPECT_TRUE(isSameFile(file, file));
  EXPECT_TRUE(isSameFile(file, dir / "link"));
  EXPECT_TRUE(isSameFile(dir / "hard", file));
  EXPECT_TRUE(isSameFile(dir / "." / "a", file));
  EXPECT_FALSE(isSameFile(file, other));
  EXPECT_FALSE(isSameFile(file, dir / "missing"));
  EXPECT_FALSE(isSameFile(dir / "missing", dir / "missing"));
  EXPECT_FALSE(isSameFile(std::string("a\0b", 3), file));
}

TEST(RemoveFile, FilesAndLinksButNoFolders) {
  testing::TempDir dir;
  const auto file = dir.write("a", "x");
  std::filesystem::create_symlink(file, dir / "link");
  ASSERT_TRUE(removeFile(dir / "link"));
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(removeFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(removeFile(file).error().code, ENOENT);
  EXPECT_EQ(removeFile(dir.mkdir("folder")).error().code, EISDIR);
  EXPECT_EQ(removeFile(std::string("a\0b", 3)).error().code, EINVAL);
}

// Whether two open files of one path may both hold an exclusive lock; the error of the first
// lock when it fails.
struct LockBehaviour {
  int error = 0;
  bool both = false;
};
LockBehaviour lockBehaviourAt(const fs::path& file) {
  LockBehaviour seen;
  const int first = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int second = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (::flock(first, LOCK_EX | LOCK_NB) != 0) {
    seen.error = errno;
  } else {
    seen.both = ::flock(second, LOCK_EX | LOCK_NB) == 0;
  }
  ::close(first);
  ::close(second);
  ::unlink(file.c_str());
  return seen;
}

// On a file system that refuses locks every whole-file write works as anywhere else, and a
// locked file is made and opened without its lock.
TEST(WriteFileAtomically, WorksWhereLocksAreRefused) {
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::refused);
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  ASSERT_EQ(lockBehaviourAt(mounted / "probe").error, ENOLCK);

  const fs::path file = mounted / "settings.json";
  ASSERT_TRUE(writeFileAtomically(file, "one", 0600));
  ASSERT_TRUE(writeFileAtomically(file, "two"));
  ASSERT_TRUE(replaceFileAtomically(mounted / "other.json", "three"));
  auto made = createFileAtomically(mounted.path(), "four", 0644, [](unsigned) { return std::string("new"); });
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(keepBeside(file, ".corrupt"));
  EXPECT_EQ(testing::readFile(file), "two");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entries(mounted.path()),
            (std::vector<std::string>{"new", "other.json", "settings.json", "settings.json.corrupt"}));

  auto locked = LockedFile::create(mounted.path(), "record", "text");
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_FALSE(locked->holdsLock());
  auto opened = LockedFile::tryOpen(mounted / "record");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->holdsLock());
  EXPECT_EQ(opened->read().value_or(""), "text");
}

// Where every lock is granted to everyone, another write's sweep still leaves a live writer's
// temporary alone, and still takes one whose writer has ended.
TEST(WriteFileAtomically, ALiveWritersTemporaryStaysWhereLocksLockNothing) {
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::granted);
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  const LockBehaviour locks = lockBehaviourAt(mounted / "probe");
  ASSERT_EQ(locks.error, 0);
  ASSERT_TRUE(locks.both);

  testing::MarkedProcess writer;
  ASSERT_FALSE(writer.mark().empty());
  const std::string live = ".t.json.sorvex-" + writer.mark() + "-Live01";
  const std::string left = ".t.json.sorvex-" + deadMark() + "-Left01";
  ASSERT_TRUE(writeFileAtomically(mounted / live, "half"));
  ASSERT_TRUE(writeFileAtomically(mounted / left, "half"));
  ASSERT_TRUE(writeFileAtomically(mounted / "t.json", "saved"));
  EXPECT_EQ(entries(mounted.path()), (std::vector<std::string>{live, "t.json"}));
  writer.end();
  ASSERT_TRUE(writeFileAtomically(mounted / "t.json", "again"));
  EXPECT_EQ(entries(mounted.path()), (std::vector<std::string>{"t.json"}));
}

}  // namespace
}  // namespace sorvex
