/*
 * Exercises ChecksumTask along the path its data takes: collect turns a selection into named,
 * sized items, compute hashes them, and entries and verify read a checksum list and check the
 * files it names. Callbacks that count cancellation questions or record Progress values make the
 * number and order of calls part of what is checked. Verifying paths that could block or stream
 * without end runs under withWatchdog, which ends the process on a hang. Expected hashes come from
 * Checksum::hashData, so these tests check the task around the hashing and not the algorithms.
 */
#include "SorvexCore/Operations/ChecksumTask.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "Operations/AsciiUpper.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Item = ChecksumTask::Item;
using Progress = ChecksumTask::Progress;

// Keeps the order of the items, so comparing the names checks the sorting too.
std::vector<std::string> namesOf(const std::vector<Item>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  return names;
}

// Ends the test program when `work` has not returned in time: a hang fails instead of blocking.
template <class Work>
auto withWatchdog(Work&& work) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers work that ends before this thread starts waiting: the notification is
    // then lost, but finished is already true.
    if (!done.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return finished; })) {
      std::fprintf(stderr, "watchdog: the checksum job hangs\n");
      // The calling thread is still stuck inside work, so nothing can be unwound or joined; _Exit
      // leaves without running destructors or exit handlers.
      std::_Exit(1);
    }
  });
  // Work runs on the calling thread and must return a value, which is held until the watchdog has
  // ended.
  auto result = work();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  // The watchdog uses the mutex, the condition and the flag by reference, so it must end before
  // they go out of scope.
  watchdog.join();
  return result;
}

// A folder is walked recursively and its files sorted without regard to case and with digits
// compared as numbers: Alpha, App.app, beta, then name2 before name10. Hidden files and the
// contents of an app bundle are included.
TEST(ChecksumTaskCollect, NamesSortingAndWhatIsLeftOut) {
  TempDir dir;
  dir.write("base/sel/name10.txt", "a");
  dir.write("base/sel/name2.txt", "b");
  dir.write("base/sel/Alpha.txt", "c");
  dir.write("base/sel/beta.txt", "dd");
  dir.write("base/sel/.hidden", "e");
  dir.write("base/sel/deep/er/x.txt", "f");
  dir.write("base/sel/App.app/Contents/Info.plist", "g");
  dir.write("elsewhere/outside.txt", "h");
  dir.write("other/outside.txt", "i");
  // Links and the FIFO must not appear in the result, whether met inside the folder or, like
  // selected-link and pipe below, selected directly.
  fs::create_symlink(dir / "base/sel/beta.txt", dir / "base/sel/link.txt");
  fs::create_directory_symlink(dir / "elsewhere", dir / "base/sel/linked-folder");
  ASSERT_EQ(::mkfifo((dir / "base/sel/pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "base/sel/name2.txt", dir / "base/selected-link");

  // Sorting applies within the folder only; the entries after it keep the order of the selection.
  // The absent path is dropped without an error.
  const fs::path selection[] = {dir / "base/sel",  dir / "elsewhere/outside.txt", dir / "other/outside.txt",
                                dir / "base/selected-link", dir / "base/sel/pipe", dir / "base/absent",
                                dir / "base/./sel/../sel/beta.txt"};
  auto items = ChecksumTask::collect(selection, dir / "base", {});
  ASSERT_TRUE(items);
  // Seven items come from the folder. The two files outside the base get their bare file name,
  // even though they then share it, and beta.txt appears again because a file selected twice is
  // not merged.
  EXPECT_EQ(namesOf(*items), (std::vector<std::string>{"sel/.hidden", "sel/Alpha.txt", "sel/App.app/Contents/Info.plist",
                                                       "sel/beta.txt", "sel/deep/er/x.txt", "sel/name2.txt",
                                                       "sel/name10.txt", "outside.txt", "outside.txt", "sel/beta.txt"}));
  EXPECT_EQ((*items)[3], (Item{dir / "base/sel/beta.txt", "sel/beta.txt", 2}));
  EXPECT_EQ((*items)[7].url, dir / "elsewhere/outside.txt");
  // Only the name is normalized to sel/beta.txt; the url keeps the path as it was selected.
  EXPECT_EQ((*items)[9].url, dir / "base/./sel/../sel/beta.txt");
}

TEST(ChecksumTaskCollect, NamesThatAreNotUTF8KeepTheirBytes) {
  TempDir dir;
  // The byte 0xFF occurs in no valid UTF-8 text, so any conversion of the name would change or
  // reject it.
  dir.write("bad\xFF.bin", "x");
  const fs::path selection[] = {dir.path()};
  auto items = ChecksumTask::collect(selection, dir.path(), {});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "bad\xFF.bin");
  auto results = ChecksumTask::compute(*items, ChecksumAlgorithm::crc32, {}, {});
  ASSERT_TRUE(results);
  // The file must also still be found on disk through the collected item.
  EXPECT_EQ((*results)[0].hash, Checksum::hashData("x", ChecksumAlgorithm::crc32));
}

TEST(ChecksumTaskCollect, CancellationBeforeEachItemAndAtEvery256thEntry) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) dir.write("many/f" + std::to_string(i), "");
  const fs::path selection[] = {dir / "many"};
  int asked = 0;
  // The counter is raised before the comparison and so never equals 0: this callback counts the
  // questions and never cancels.
  auto counted = ChecksumTask::collect(selection, dir.path(), [&] { return ++asked == 0; });
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->size(), 300u);
  EXPECT_EQ(asked, 2);  // before the folder and at its 256th entry

  asked = 0;
  // Cancelling at the second question stops inside the folder; the entries found so far are
  // discarded and an error is returned.
  auto cancelled = ChecksumTask::collect(selection, dir.path(), [&] { return ++asked == 2; });
  EXPECT_EQ(cancelled, std::unexpected(ChecksumError::cancelled()));
  EXPECT_EQ(ChecksumTask::collect(selection, dir.path(), [] { return true; }),
            std::unexpected(ChecksumError::cancelled()));
}

TEST(ChecksumTaskCompute, ProgressFailuresAndTheFinalCall) {
  TempDir dir;
  // Five bytes more than 1 MiB make the file take two chunks, so progress within one file shows.
  dir.write("a", std::string(1'048'576 + 5, 'a'));
  dir.write("b", "bb");
  dir.write("gone", "ccc");
  const fs::path selection[] = {dir.path()};
  auto items = ChecksumTask::collect(selection, dir.path(), {});
  ASSERT_TRUE(items);
  // Removed after collecting, so the item and its 3 bytes still count towards the total although
  // they can no longer be read.
  fs::remove(dir / "gone");
  std::vector<Progress> seen;
  auto results = ChecksumTask::compute(*items, ChecksumAlgorithm::md5, [&](const Progress& p) { seen.push_back(p); }, {});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].hash, Checksum::hashData(std::string(1'048'576 + 5, 'a'), ChecksumAlgorithm::md5));
  EXPECT_EQ((*results)[1], (ChecksumTask::Result{"b", dir / "b", Checksum::hashData("bb", ChecksumAlgorithm::md5), {}}));
  // An unreadable file gives a result with an error and no hash; the job as a whole still
  // succeeds.
  EXPECT_EQ((*results)[2], (ChecksumTask::Result{"gone", dir / "gone", {}, "Cannot read " + (dir / "gone").native()}));

  const std::int64_t total = 1'048'576 + 5 + 2 + 3;
  // One call comes before each file, one after each chunk, and a last one when all files are done,
  // which repeats the last name. The bytes stop at 1,048,583 of 1,048,586 because the 3 bytes of
  // the missing file are never added.
  const std::vector<Progress> expected{
      {0, total, 0, 3, "a"},
      {1'048'576, total, 0, 3, "a"},
      {1'048'581, total, 0, 3, "a"},
      {1'048'581, total, 1, 3, "b"},
      {1'048'583, total, 1, 3, "b"},
      {1'048'583, total, 2, 3, "gone"},
      {1'048'583, total, 3, 3, "gone"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_LT(seen.back().fraction(), 1.0);
}

TEST(ChecksumTaskCompute, NoItemsAndFailingReads) {
  std::vector<Progress> seen;
  auto none = ChecksumTask::compute({}, ChecksumAlgorithm::sha1, [&](const Progress& p) { seen.push_back(p); }, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With nothing to do the final call still comes, once, with a default Progress.
  EXPECT_EQ(seen, std::vector<Progress>{Progress{}});
  EXPECT_EQ(seen[0].fraction(), 0.0);

  // A regular file whose reads fail: the system's text is the result's error.
  const Item failing[] = {{"/proc/self/mem", "mem", 0}};
  // Reading this file from offset 0 asks for address 0 of the process, which is not mapped, so the
  // read fails after a successful open.
  auto results = ChecksumTask::compute(failing, ChecksumAlgorithm::sha1, {}, {});
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].error, "Input/output error");
}

TEST(ChecksumTaskCompute, CancelInTheLastChunkThrows) {
  TempDir dir;
  const Item items[] = {{dir.write("a", "12"), "a", 2}, {dir.write("b", "34"), "b", 2}};
  int asked = 0;
  // Asked before a, before its read, after its chunk, before b, before its read, after its chunk.
  auto results = ChecksumTask::compute(items, ChecksumAlgorithm::sha256, {}, [&] { return ++asked == 6; });
  EXPECT_EQ(results, std::unexpected(ChecksumError::cancelled()));
  EXPECT_EQ(asked, 6);
}

TEST(ChecksumTaskProgress, FractionByBytesThenFiles) {
  // Bytes decide while their total is not zero, and the quotient is not capped: 15 of 10 gives
  // 1.5. Otherwise files decide, 1 of 4 giving 0.25, and with both totals zero the fraction is 0.
  EXPECT_EQ((Progress{5, 10, 0, 4, ""}.fraction()), 0.5);
  EXPECT_EQ((Progress{15, 10, 0, 4, ""}.fraction()), 1.5);
  EXPECT_EQ((Progress{0, 0, 1, 4, ""}.fraction()), 0.25);
  EXPECT_EQ((Progress{}.fraction()), 0.0);
}

TEST(ChecksumTaskVerify, TheFourLabels) {
  TempDir dir;
  dir.write("ok.txt", "same");
  dir.write("bad.txt", "changed");
  dir.mkdir("folder");
  dir.write("sub/deep.txt", "deep");
  std::string wide;
  for (char c : Checksum::hashData("same", ChecksumAlgorithm::crc32)) {
    // Maps each hex digit to its fullwidth form and encodes that as three UTF-8 bytes: '0' becomes
    // U+FF10, written EF BC 90, and 'a' becomes U+FF41, written EF BD 81.
    char32_t w = c <= '9' ? 0xFF10 + (c - '0') : 0xFF41 + (c - 'a');
    wide += {static_cast<char>(0xE0 | (w >> 12)), static_cast<char>(0x80 | ((w >> 6) & 0x3F)),
             static_cast<char>(0x80 | (w & 0x3F))};
  }
  // The list mixes tagged lines, bare hashes followed by a name, and a name followed by its hash.
  // The first hash is in upper case and must still match.
  std::string list = "MD5 (ok.txt) = " + testing::asciiUpper(Checksum::hashData("same", ChecksumAlgorithm::md5)) + "\n" +
                     "SHA256 (bad.txt) = " + Checksum::hashData("before", ChecksumAlgorithm::sha256) + "\n" +
                     Checksum::hashData("x", ChecksumAlgorithm::md5) + "  absent.txt\n" +
                     Checksum::hashData("x", ChecksumAlgorithm::md5) + "  folder\n" +
                     Checksum::hashData("deep", ChecksumAlgorithm::sha1) + "  sub/deep.txt\n" +
                     "ok.txt " + wide + "\n";
  fs::path listFile = dir.write("list.txt", list);
  std::vector<Progress> seen;
  auto results = ChecksumTask::verify(listFile, [&](const Progress& p) { seen.push_back(p); }, {});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 6u);
  EXPECT_EQ((*results)[0].status, ChecksumVerification::ok());
  // A failed status carries the hash computed from the file as it is now, not the one in the list.
  EXPECT_EQ((*results)[1].status, ChecksumVerification::failed(Checksum::hashData("changed", ChecksumAlgorithm::sha256)));
  EXPECT_EQ((*results)[2].status, ChecksumVerification::missing());
  // A folder at the entry's path counts as missing, not as unreadable.
  EXPECT_EQ((*results)[3].status, ChecksumVerification::missing());
  EXPECT_EQ((*results)[4].status, ChecksumVerification::ok());
  // Names in the list are resolved against the folder that holds the list.
  EXPECT_EQ((*results)[4].url, dir / "sub/deep.txt");
  // The fullwidth digits are recognized as a CRC-32 but do not compare equal to the ASCII ones, so
  // the unchanged file is reported as failed.
  EXPECT_EQ((*results)[5].status, ChecksumVerification::failed(Checksum::hashData("same", ChecksumAlgorithm::crc32)));
  EXPECT_EQ((*results)[5].entry.algorithm, ChecksumAlgorithm::crc32);
  const std::pair<ChecksumVerification, std::pair<std::string_view, bool>> labels[] = {
      {ChecksumVerification::failed("x"), {"FAILED", false}},
      {ChecksumVerification::unreadable("x"), {"Unreadable", false}},
      {ChecksumVerification::ok(), {"OK", true}},
      {ChecksumVerification::missing(), {"Missing", false}}};
  for (const auto& [status, label] : labels) {
    EXPECT_EQ(status.label(), label.first);
    EXPECT_EQ(status.isOK(), label.second);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().filesDone, 6);
  // These are the sizes of ok.txt, bad.txt, deep.txt and ok.txt again, 19 bytes: a file listed
  // twice counts twice, and missing entries add nothing, though they count among the files done.
  EXPECT_EQ(seen.back().bytesTotal, 4 + 7 + 4 + 4);
  EXPECT_EQ(seen.back().bytesDone, 4 + 7 + 4 + 4);
}

// Whatever stands at an entry's path, only a regular file is read: nothing blocks or streams.
TEST(ChecksumTaskVerify, FIFOsAndDevicesAreUnreadableAtOnce) {
  TempDir dir;
  fs::path folder = dir.mkdir("a/b/c");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // A link in a list is followed, so its target has to be checked for being a regular file.
  fs::create_symlink(folder / "pipe", folder / "to-pipe");
  std::string zero = Checksum::hashData("", ChecksumAlgorithm::md5);
  // The parent steps must reach the root from the list's folder; surplus ones stay at the root.
  fs::path list = dir.write("a/b/c/list.md5", zero + "  pipe\n" + zero + "  to-pipe\n" + zero +
                                                  "  ../../../../../../../../dev/zero\n");
  auto results = withWatchdog([&] { return ChecksumTask::verify(list, {}, {}); });
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  for (const auto& result : *results) {
    EXPECT_EQ(result.status, ChecksumVerification::unreadable("Cannot read " + result.url.native())) << result.entry.name;
    EXPECT_EQ(result.status.label(), "Unreadable");
  }

  // The list itself may be a FIFO: an error, never a wait for a writer.
  auto fromPipe = withWatchdog([&] { return ChecksumTask::verify(folder / "pipe", {}, {}); });
  ASSERT_FALSE(fromPipe);
  EXPECT_EQ(fromPipe.error().kind, ChecksumError::Kind::system);
  // The device is refused outright, even though the byte limit would have bounded the read.
  auto fromDevice = withWatchdog([&] { return ChecksumTask::entries("/dev/zero", 1 << 20); });
  EXPECT_FALSE(fromDevice);
}

TEST(ChecksumTaskVerify, ListsAreReadUpTo16MiB) {
  TempDir dir;
  dir.write("f", "");
  // Lines of 2,048 bytes (the blanks after the name are trimmed), so 16 MiB hold 8,192 whole
  // ones; the 17th MiB is never read.
  std::string line = "00000000  f" + std::string(2048 - 12, ' ') + "\n";
  ASSERT_EQ(line.size(), 2048u);
  std::string text;
  // 512 lines make 1 MiB, so this writes 17 MiB, one more than the limit.
  for (int i = 0; i < 17 * 512; ++i) text += line;
  fs::path list = dir.write("big.txt", text);
  auto entries = ChecksumTask::entries(list, ChecksumTask::listByteLimit);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 8192u);
  auto results = ChecksumTask::verify(list, {}, {});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 8192u);
  EXPECT_EQ(results->back().status, ChecksumVerification::ok());

  // The same missing list gives a plain SystemError from entries and that error wrapped in a
  // ChecksumError from verify.
  EXPECT_EQ(ChecksumTask::entries(dir / "absent.md5", 100), std::unexpected(SystemError::fromErrno(ENOENT)));
  EXPECT_EQ(ChecksumTask::verify(dir / "absent.md5", {}, {}),
            std::unexpected(ChecksumError::system(SystemError::fromErrno(ENOENT))));
  // A limit of zero reads nothing and gives an empty list, not an error.
  EXPECT_EQ(ChecksumTask::entries(list, 0), std::vector<ChecksumEntry>{});
}

TEST(ChecksumTaskVerify, CancellationAndAnEmptyList) {
  TempDir dir;
  dir.write("f", "x");
  fs::path list = dir.write("l.md5", Checksum::hashData("x", ChecksumAlgorithm::md5) + "  f\n");
  EXPECT_EQ(ChecksumTask::verify(list, {}, [] { return true; }), std::unexpected(ChecksumError::cancelled()));
  std::vector<Progress> seen;
  // The file has text but no line that parses as an entry, which gives an empty result and the
  // single default Progress, as compute does without items.
  auto none = ChecksumTask::verify(dir.write("empty.md5", "garbage\n"), [&](const Progress& p) { seen.push_back(p); }, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(seen, std::vector<Progress>{Progress{}});
}

}  // namespace
}  // namespace sorvex
