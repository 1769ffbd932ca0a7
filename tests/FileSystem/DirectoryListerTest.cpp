/*
 * Checks DirectoryLister against real temporary folders and, where it matters, against plain
 * system calls. The calls listAll and enumerate return their result to the caller, while list
 * delivers chunks and a completion on the main queue, which the tests must run with runMainUntil
 * before they look at anything. Readers derived from SystemDirectoryReader are passed in to fail a
 * chosen read, shrink or hold reads, or note buffer sizes and threads, with the real reading still
 * done underneath. What list delivers is gathered in a Delivery that the callbacks hold by
 * reference, so it has to outlive its listing.
 */
#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/FileSystem/DirectoryLister.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/MachineInfo.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "Support/SeparateRun.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void makeFiles(const fs::path& folder, int count) { testing::writeNumberedFiles(folder, "file-", count); }

// Keeps the chunk boundaries as the lister emits them, for tests that care about more than the
// flat list. No token is passed, so the listing cannot be cancelled.
std::vector<std::vector<FileItem>> enumerateChunks(const fs::path& folder, DirectoryLister::Options options = {}) {
  std::vector<std::vector<FileItem>> chunks;
  auto result = DirectoryLister::enumerate(folder, options, nullptr, [&](std::vector<FileItem> chunk) {
    chunks.push_back(std::move(chunk));
  });
  // Streamed values are evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(result.has_value()) << result.error().description();
  return chunks;
}

// Matches the display name, in which invalid bytes have been replaced, not the raw file name. The
// pointer leads into the given vector and dies with it or when it reallocates; null means there is
// no such entry.
const FileItem* find(const std::vector<FileItem>& items, std::string_view name) {
  auto found = std::find_if(items.begin(), items.end(), [&](const FileItem& item) { return item.name() == name; });
  return found == items.end() ? nullptr : &*found;
}

// An unset completion means the listing has not ended. Once set, it holds either an error or the
// number of records, which is why the tests dereference it twice.
struct Delivery {
  std::vector<std::vector<FileItem>> chunks;
  std::optional<std::expected<std::int64_t, DirectoryListerError>> completion;
};

// The callbacks capture the delivery by reference and run later on the main queue, so the caller
// keeps it alive until the completion has come or the token is cancelled.
std::shared_ptr<ListingToken> startListing(const fs::path& folder, Delivery& delivery, DirectoryLister::Options options = {},
                                           DirectoryLister::ReaderFactory makeReader = {}) {
  return DirectoryLister::list(
      folder, options, DispatchQueue::main(), [&](std::vector<FileItem> chunk) { delivery.chunks.push_back(std::move(chunk)); },
      [&](std::expected<std::int64_t, DirectoryListerError> result) { delivery.completion = std::move(result); },
      std::move(makeReader));
}

// The system reader with one chosen bulk read failing, and a record of the buffer sizes used.
class FailingReader : public SystemDirectoryReader {
 public:
  // Reads are counted from 1, and the counter goes up before it is compared. With failingRead 0 no
  // read fails, and the class merely records buffer sizes.
  FailingReader(int failingRead, int error) : failingRead_(failingRead), error_(error) {}

  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override {
    bufferSizes.push_back(buffer.size());
    // Only the one chosen read fails; a later one would go to the system again. The size was noted
    // beforehand, so the failing read is on record too.
    if (++reads_ == failingRead_) return std::unexpected(error_);
    return SystemDirectoryReader::read(buffer, entries);
  }

  std::vector<std::size_t> bufferSizes;

 private:
  int failingRead_;
  int error_;
  int reads_ = 0;
};

TEST(DirectoryListerTest, ParentRecordComesFirstExceptAtTheRoot) {
  TempDir dir;
  dir.write("a.txt", "x");
  auto chunks = enumerateChunks(dir.path());
  ASSERT_FALSE(chunks.empty());
  const FileItem& first = chunks.front().front();
  EXPECT_EQ(first.name(), "..");
  EXPECT_EQ(first.kind(), FileKind::parent);
  EXPECT_EQ(first.url(), dir.path().parent_path());

  // The root has no folder above it, so its listing has no ".." record, and "." does not appear
  // either.
  auto root = DirectoryLister::listAll("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(find(*root, ".."), nullptr);
  EXPECT_EQ(find(*root, "."), nullptr);
}

TEST(DirectoryListerTest, EmptyFolderGivesOneChunk) {
  TempDir dir;
  auto chunks = enumerateChunks(dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 1u);
  EXPECT_EQ(chunks[0][0].name(), "..");

  // Without the parent record an empty folder still gives one chunk, an empty one, so a consumer
  // hears from the listing even when there is nothing in it.
  auto bare = enumerateChunks(dir.path(), {.includeParent = false});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].empty());

  Delivery delivery;
  startListing(dir.path(), delivery);
  ASSERT_TRUE(runMainUntil([&] { return delivery.completion.has_value(); }, testing::kPatience));
  ASSERT_TRUE(delivery.completion->has_value());
  // The count in the completion includes the ".." record.
  EXPECT_EQ(**delivery.completion, 1);
}

TEST(DirectoryListerTest, RecordsDescribeTheEntries) {
  TempDir dir;
  fs::path file = dir.write("notes.txt", "hello");
  ::chmod(file.c_str(), 0640);
  fs::path tool = dir.write("tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  dir.mkdir("Folder.withdot");
  dir.mkdir("Thing.app");
  dir.write(".hidden", "");
  fs::create_symlink(dir / "Folder.withdot", dir / "link.to.folder");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  fs::path foreign = dir.write("foreign", "");
  // Giving a file to another owner takes root rights, so this test has to run as root; the owner
  // "root" expected below rests on that as well.
  ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);

  auto items = DirectoryLister::listAll(dir.path());
  ASSERT_TRUE(items.has_value());
  // Eight entries were made, and ".." is the ninth record.
  EXPECT_EQ(items->size(), 9u);

  const FileItem* notes = find(*items, "notes.txt");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->url(), dir / "notes.txt");
  EXPECT_EQ(notes->baseName(), "notes");
  EXPECT_EQ(notes->ext(), "txt");
  EXPECT_EQ(notes->kind(), FileKind::text);
  EXPECT_EQ(notes->size(), 5);
  EXPECT_EQ(notes->permissions(), 0640);
  EXPECT_EQ(notes->owner(), "root");
  EXPECT_FALSE(notes->isHidden());
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  ASSERT_TRUE(notes->modified().has_value());
  // The time must agree to the nanosecond, so a reading that keeps only seconds would fail here.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(notes->modified()->time_since_epoch()).count(),
            st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);

  const FileItem* executable = find(*items, "tool");
  ASSERT_NE(executable, nullptr);
  EXPECT_TRUE(executable->isExecutable());
  EXPECT_EQ(executable->kind(), FileKind::executable);

  // A dot in an ordinary folder's name starts no extension, and a folder has no size. Its search
  // permission bits do not make it executable either.
  const FileItem* folder = find(*items, "Folder.withdot");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->kind(), FileKind::directory);
  EXPECT_EQ(folder->baseName(), "Folder.withdot");
  EXPECT_EQ(folder->ext(), "");
  EXPECT_FALSE(folder->size().has_value());
  EXPECT_FALSE(folder->isExecutable());

  // A folder ending in "app" is a package: it keeps its extension and has the kind of an
  // executable, unlike the plain folder above.
  const FileItem* package = find(*items, "Thing.app");
  ASSERT_NE(package, nullptr);
  EXPECT_TRUE(package->isPackage());
  EXPECT_EQ(package->kind(), FileKind::executable);
  EXPECT_EQ(package->ext(), "app");

  // A link to a folder answers as a directory and has no size, yet its kind remains symlink. Its
  // name is left whole like a folder's, so "link.to.folder" has no extension.
  const FileItem* link = find(*items, "link.to.folder");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->isSymlink());
  EXPECT_TRUE(link->isDirectory());
  EXPECT_EQ(link->kind(), FileKind::symlink);
  EXPECT_FALSE(link->size().has_value());
  EXPECT_EQ(link->baseName(), "link.to.folder");
  EXPECT_EQ(link->ext(), "");

  // The target does not exist, so the link cannot count as a directory, but the entry must still
  // be listed.
  const FileItem* dangling = find(*items, "dangling.txt");
  ASSERT_NE(dangling, nullptr);
  EXPECT_TRUE(dangling->isSymlink());
  EXPECT_FALSE(dangling->isDirectory());
  EXPECT_EQ(dangling->kind(), FileKind::symlink);

  const FileItem* hidden = find(*items, ".hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->isHidden());

  // With no user name for this id, the owner falls back to the number written as text.
  const FileItem* stranger = find(*items, "foreign");
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(stranger->owner(), "54321");

  auto anonymous = DirectoryLister::listAll(dir.path(), {.resolveOwner = false});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_TRUE(std::all_of(anonymous->begin(), anonymous->end(), [](const FileItem& item) { return !item.owner(); }));
}

TEST(DirectoryListerTest, NamesAreBytes) {
  TempDir dir;
  const std::string invalid = "bad\xff\xfe name.txt";
  const std::string lineFeed = "two\nlines";
  const std::string backslash = "back\\slash";
  for (const auto& name : {invalid, lineFeed, backslash}) dir.write(name, "content of " + name);

  auto items = DirectoryLister::listAll(dir.path());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 4u);

  // Each of the two invalid bytes shows as one replacement character (EF BF BD), while the
  // location keeps the original bytes. Opening the file through url() works only because of that.
  const FileItem* bad = find(*items, "bad\xEF\xBF\xBD\xEF\xBF\xBD name.txt");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->url().filename().native(), invalid);
  EXPECT_EQ(bad->ext(), "txt");
  EXPECT_EQ(testing::readFile(bad->url()), "content of " + invalid);

  for (const auto& name : {lineFeed, backslash}) {
    const FileItem* item = find(*items, name);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_EQ(testing::readFile(item->url()), "content of " + name);
  }
}

// The display texts come from the sanitized name, the location keeps the raw bytes, and the key
// is the display name's, for every shape of name a listing splits.
TEST(DirectoryListerTest, NamesSplitIntoTheirPartsAndKeys) {
  struct Case {
    std::string raw;
    bool folder;
    std::string name;
    std::string baseName;
    std::string ext;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The extension follows the last dot, with exceptions: a leading dot starts none, nor does a
  // trailing one, a part with a space in it, or one of 13 characters, while 12 still count.
  // Splitting works on the sanitized name, so an extension can consist of replacement characters.
  // Of the two plainly named folders only "Bundle.app" is split.
  const std::vector<Case> cases = {
      {"plain", false, "plain", "plain", ""},
      {"A rather long name of a file.txt", false, "A rather long name of a file.txt", "A rather long name of a file", "txt"},
      {"archive.tar.gz", false, "archive.tar.gz", "archive.tar", "gz"},
      {".profile", false, ".profile", ".profile", ""},
      {".hidden.conf", false, ".hidden.conf", ".hidden", "conf"},
      {"trailing.", false, "trailing.", "trailing.", ""},
      {"spaced.e x", false, "spaced.e x", "spaced.e x", ""},
      {"long.abcdefghijklm", false, "long.abcdefghijklm", "long.abcdefghijklm", ""},
      {"long.abcdefghijkl", false, "long.abcdefghijkl", "long", "abcdefghijkl"},
      {"bad\xff.txt", false, "bad" + fffd + ".txt", "bad" + fffd, "txt"},
      {"a long and bad \xfe\xff name.md", false, "a long and bad " + fffd + fffd + " name.md",
       "a long and bad " + fffd + fffd + " name", "md"},
      {"ext.\xff\xfe", false, "ext." + fffd + fffd, "ext", fffd + fffd},
      {"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.pdf", false, "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.pdf",
       "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9", "pdf"},
      {"Folder.withdot", true, "Folder.withdot", "Folder.withdot", ""},
      {"Bundle.app", true, "Bundle.app", "Bundle", "app"},
      {"\xff long bundle name.app", true, fffd + " long bundle name.app", fffd + " long bundle name", "app"},
  };
  TempDir dir;
  for (const auto& item : cases) item.folder ? dir.mkdir(item.raw) : dir.write(item.raw, "x");

  // Both settings are run, so that leaving out the owner is shown not to disturb the names, keys
  // and flags.
  for (const auto& options : {DirectoryLister::Options{}, DirectoryLister::Options{.resolveOwner = false}}) {
    auto items = DirectoryLister::listAll(dir.path(), options);
    ASSERT_TRUE(items.has_value());
    for (const auto& expected : cases) {
      const FileItem* item = find(*items, expected.name);
      ASSERT_NE(item, nullptr) << expected.raw;
      EXPECT_EQ(item->urlText(), (dir / expected.raw).native());
      EXPECT_EQ(item->baseName(), expected.baseName) << expected.raw;
      EXPECT_EQ(item->ext(), expected.ext) << expected.raw;
      // The key must come from the display name; one made from the raw bytes would differ for the
      // names with invalid bytes.
      EXPECT_EQ(item->sortKey(), Sorter::naturalKey(expected.name)) << expected.raw;
      EXPECT_EQ(item->isHidden(), expected.name.starts_with('.')) << expected.raw;
      EXPECT_EQ(item->isPackage(), expected.folder && !expected.ext.empty()) << expected.raw;
      EXPECT_EQ(item->owner(), options.resolveOwner ? std::optional<std::string>("root") : std::nullopt);
      auto status = fileStatus(dir / expected.raw);
      ASSERT_TRUE(status.has_value());
      const auto owner = item->owner() ? std::optional<std::string>(*item->owner()) : std::nullopt;
      // A record built singly from a status must equal the listed one in full, or an entry
      // refreshed on its own would differ from its listing. There are no links among the cases, so
      // the entry's own type says whether it is a folder.
      EXPECT_EQ(DirectoryLister::item(dir.path(), expected.raw, *status, expected.folder, owner), *item)
          << expected.raw;
    }
  }
}

TEST(DirectoryListerTest, LargeFolderArrivesInSeveralChunks) {
  TempDir dir;
  makeFiles(dir.path(), 50000);
  Delivery delivery;
  std::size_t deliveredBeforeFirstChunkEnded = 0;
  startListing(dir.path(), delivery);
  ASSERT_TRUE(runMainUntil([&] { return delivery.completion.has_value(); }, testing::kPatience));
  ASSERT_TRUE(delivery.completion->has_value());
  std::size_t total = 0;
  for (const auto& chunk : delivery.chunks) total += chunk.size();
  deliveredBeforeFirstChunkEnded = delivery.chunks.front().size();

  EXPECT_EQ(total, 50001u);
  EXPECT_EQ(static_cast<std::size_t>(**delivery.completion), total);
  EXPECT_GE(delivery.chunks.size(), 3u);
  // A first chunk of less than half the records shows that delivery began with a part of the
  // folder, not with nearly everything at once.
  EXPECT_LT(deliveredBeforeFirstChunkEnded, total / 2);
  EXPECT_EQ(delivery.chunks.front().front().name(), "..");
}

// The names each bulk read of `folder` gives with a buffer of `bufferSize` bytes, "." and ".."
// left out: the chunks a listing must deliver, read without it.
std::vector<std::vector<std::string>> namesPerRead(const fs::path& folder, std::size_t bufferSize) {
  SystemDirectoryReader reader;
  EXPECT_TRUE(reader.open(folder).has_value());
  std::vector<std::byte> buffer(bufferSize);
  std::vector<std::vector<std::string>> reads;
  for (;;) {
    RawDirectoryEntries entries;
    auto read = reader.read(buffer, entries);
    EXPECT_TRUE(read.has_value());
    // Zero entries mark the end of the folder. A failed read ends the loop too, after the
    // expectation above has reported it.
    if (!read || *read == 0) return reads;
    // The list is added before the names are filtered, so a read that gave only "." and ".."
    // leaves an empty list, which the caller has to remove.
    auto& names = reads.emplace_back();
    for (const auto& entry : entries) {
      if (entry.view() != "." && entry.view() != "..") names.emplace_back(entry.view());
    }
  }
}

// What a plain lstat (and a stat for a link) of the entry says a record must hold.
void expectRecordOfEntry(const FileItem& item, const fs::path& folder) {
  const std::string raw = item.url().filename().native();
  SCOPED_TRACE(raw);
  EXPECT_EQ(item.url().parent_path(), folder);
  struct stat own;
  ASSERT_EQ(::lstat(item.url().c_str(), &own), 0);
  struct stat target;
  // The order of the conditions matters: target is filled by stat, so its mode may be looked at
  // only after stat has returned 0. A dangling link fails there and does not lead to a folder.
  const bool leadsToFolder =
      S_ISDIR(own.st_mode) || (S_ISLNK(own.st_mode) && ::stat(item.url().c_str(), &target) == 0 && S_ISDIR(target.st_mode));
  EXPECT_EQ(item.isSymlink(), S_ISLNK(own.st_mode));
  EXPECT_EQ(item.isDirectory(), leadsToFolder);
  // For a link that does not lead to a folder, the size is that of the link itself, as lstat gives
  // it, and not the size of the target.
  EXPECT_EQ(item.size(), leadsToFolder ? std::nullopt : std::optional<std::int64_t>(own.st_size));
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(item.permissions(), own.st_mode & 07777);
  // On Linux a link's own mode is 0777, so a link to a file, even a dangling one, counts as
  // executable by this rule.
  EXPECT_EQ(item.isExecutable(), !leadsToFolder && (own.st_mode & 0111) != 0);
  EXPECT_EQ(item.isHidden(), raw.starts_with('.'));
  ASSERT_TRUE(item.modified().has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(item.modified()->time_since_epoch()).count(),
            own.st_mtim.tv_sec * 1'000'000'000LL + own.st_mtim.tv_nsec);
  const struct passwd* user = ::getpwuid(own.st_uid);
  EXPECT_EQ(item.owner(), user ? std::string(user->pw_name) : std::to_string(own.st_uid));
  // Names that are not UTF-8 are shown with replacement characters, so only valid ones can be
  // compared with the raw name.
  if (unicode::isValidUTF8(raw)) {
    EXPECT_EQ(item.name(), raw);
  }
}

// Every record of a folder of odd entries, large enough that its statuses are read in many
// pieces, against a plain reading of each entry, and every chunk against one bulk read, at
// several buffer sizes.
TEST(DirectoryListerTest, ChunksAndRecordsMatchAPlainReading) {
  TempDir dir;
  // Each name is 53 bytes long, so the 1600 names alone come to 84,800 bytes. That is more than a
  // 65,536-byte buffer holds, which forces at least two reads at the smallest size.
  for (int index = 0; index < 1600; ++index) {
    char name[64];
    std::snprintf(name, sizeof name, "a file with a name long enough to fill reads %04d.txt", index);
    // Sizes run from 0 to 4 and every third file is executable, so a status attached to the wrong
    // entry is likely to show up.
    dir.write(name, std::string(static_cast<std::size_t>(index % 5), 'x'));
    if (index % 3 == 0) ::chmod((dir / name).c_str(), 0750);
  }
  dir.write("bad\xff\xfe name.txt", "x");
  // 251 letters and ".txt" make 255 bytes, the longest name that common Linux file systems take.
  dir.write(std::string(251, 'n') + ".txt", "xy");
  dir.write("two\nlines", "");
  dir.write(".hidden", "");
  dir.mkdir("Folder");
  dir.mkdir("Thing.app");
  fs::create_symlink(dir / "Folder", dir / "link to folder");
  fs::create_symlink(dir / ".hidden", dir / "link to file");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A device where the system lets us make one.
  (void)::mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3));
  fs::path foreign = dir.write("foreign", "");
  ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);

  // 1 MiB leaves room for the status slots beside the buffer in one block, but not for the
  // entries of a read; the last two leave no room for the slots either.
  for (const std::int64_t bufferSize : {std::int64_t{1000}, std::int64_t{65536}, std::int64_t{100000}, std::int64_t{524288},
                                        std::int64_t{1} << 20, std::int64_t{1900000}, std::int64_t{4} << 20}) {
    SCOPED_TRACE(bufferSize);
    // The lister raises smaller buffers to 65,536 bytes, so the reference reading must use the
    // raised size as well, or its chunks would be cut in other places.
    auto reads = namesPerRead(dir.path(), static_cast<std::size_t>(std::max<std::int64_t>(bufferSize, 65536)));
    ASSERT_GE(reads.size(), bufferSize <= 65536 ? 2u : 1u);
    auto chunks = enumerateChunks(dir.path(), {.bufferSize = bufferSize});
    std::vector<std::vector<std::string>> chunkNames;
    for (const auto& chunk : chunks) {
      auto& names = chunkNames.emplace_back();
      // The raw file name is taken from the location, since display names would hide invalid
      // bytes. The parent's location ends in that folder's own name, so the record is written as
      // ".." by hand.
      for (const auto& item : chunk) names.push_back(item.isParent() ? ".." : item.url().filename().native());
    }
    // The first read's chunk begins with ".."; a later read that yields no record is no chunk.
    reads.front().insert(reads.front().begin(), "..");
    std::erase_if(reads, [](const auto& names) { return names.empty(); });
    EXPECT_EQ(chunkNames, reads);
    for (const auto& chunk : chunks) {
      for (const auto& item : chunk) {
        // The parent record lies outside the folder and would fail the check that an entry's
        // location is directly inside it.
        if (!item.isParent()) expectRecordOfEntry(item, dir.path());
      }
    }
  }
}

// A large listing's records, made on the lister's thread and let go on the caller's, against the
// same folder read in small pieces; a few kept records, and copies of them, outlive the rest.
TEST(DirectoryListerTest, RecordsOfALargeListingOutliveItAndEachOther) {
  TempDir dir;
  // Long and short names are mixed because strings may store short text in place and long text
  // elsewhere. The long-named files hold three bytes and the short-named ones none, which the size
  // check on the other thread uses.
  testing::writeNumberedFiles(dir.path(), "a name longer than a string keeps in its own bytes ", 6000, "xyz");
  testing::writeNumberedFiles(dir.path(), "s", 2000);
  Delivery delivery;
  startListing(dir.path(), delivery);
  ASSERT_TRUE(runMainUntil([&] { return delivery.completion.has_value(); }, testing::kPatience));
  ASSERT_TRUE(delivery.completion->has_value());
  std::vector<FileItem> listed;
  // The records are copied out and the delivered chunks then dropped, so from here on the copies
  // must stand without the originals.
  for (auto& chunk : delivery.chunks) listed.insert(listed.end(), chunk.begin(), chunk.end());
  delivery.chunks.clear();
  ASSERT_EQ(listed.size(), 8001u);

  // Reads of a few hundred entries each: records of the ordinary heap.
  auto pieces = DirectoryLister::listAll(dir.path(), {.bufferSize = 65536});
  ASSERT_TRUE(pieces.has_value());
  auto byURL = [](const FileItem& a, const FileItem& b) { return a.urlText() < b.urlText(); };
  std::sort(listed.begin(), listed.end(), byURL);
  std::sort(pieces->begin(), pieces->end(), byURL);
  // The same records must come out whatever the buffer size. Both lists were sorted first, so the
  // order in which the entries arrived plays no part.
  EXPECT_TRUE(std::equal(listed.begin(), listed.end(), pieces->begin(), pieces->end()));
  pieces->clear();

  std::vector<FileItem> kept;
  // In URL order the ".." record comes first, because its location is the beginning of all the
  // others, so starting at 1 skips it. Steps of 997 from there pick nine records: 1, 998 and so on
  // up to 7977, with seven long names and two short ones.
  for (std::size_t index = 1; index < listed.size(); index += 997) kept.push_back(listed[index]);
  std::vector<FileItem> sized;
  // Copies with a changed size are made while the originals live; they are checked last, when
  // everything they came from is gone.
  for (const auto& item : kept) sized.push_back(item.withSize(123));
  listed.clear();
  FileItem elsewhere = kept.back();
  kept.pop_back();
  // One record is moved into another thread and read there while others of the same listing remain
  // in use here. The last one kept has a short name, so its size is 0.
  std::thread([item = std::move(elsewhere)] { EXPECT_EQ(item.size(), item.name().starts_with("s") ? 0 : 3); }).join();
  for (const auto& item : kept) {
    expectRecordOfEntry(item, dir.path());
    // Loading the entry afresh gives a record with no tie to the listing, so texts damaged when
    // the other records were let go would differ from it.
    auto loaded = FileItem::load(item.url());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(item.name(), loaded->name());
    EXPECT_EQ(item.baseName(), loaded->baseName());
    EXPECT_EQ(item.ext(), loaded->ext());
    EXPECT_EQ(item.sortKey(), loaded->sortKey());
    EXPECT_EQ(item.kind(), loaded->kind());
  }
  kept.clear();
  // Only these copies are left now, and their names and locations must still be readable along
  // with the new size.
  for (const auto& item : sized) {
    EXPECT_EQ(item.size(), 123);
    EXPECT_TRUE(item.name().starts_with("a name longer") || item.name().starts_with("s")) << item.name();
    EXPECT_EQ(item.url().parent_path(), dir.path());
  }
}

// How far the reads ran ahead of the consumer.
struct ReadAhead {
  std::atomic<int> reads = 0;
  std::atomic<int> taken = 0;    // chunks the consumer has taken
  std::atomic<int> most = 0;     // the most reads made beyond the chunks taken
};

// Bulk reads of a few entries each, noting how far they ran ahead.
class SmallReadsReader : public SystemDirectoryReader {
 public:
  explicit SmallReadsReader(ReadAhead& ahead) : ahead_(ahead) {}

  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override {
    // This read is counted before the chunks taken are subtracted, so the figure includes the read
    // about to be made. For instance, the fourth read with no chunk taken gives 4.
    ahead_.most = std::max(ahead_.most.load(), ++ahead_.reads - ahead_.taken.load());
    // Only the first 256 bytes of the buffer are passed on, so 200 files need many reads however
    // large the lister's buffer is.
    return SystemDirectoryReader::read(buffer.first(256), entries);
  }

 private:
  ReadAhead& ahead_;
};

// Listings held in their first bulk read until the gate opens, each keeping a core busy.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Goes up with each read that reaches the gate and is not lowered again, so while the gate is
  // closed it equals the number of listings held.
  int waiting = 0;
  bool open = false;
};

class GatedReader : public SystemDirectoryReader {
 public:
  explicit GatedReader(ReadGate& gate) : gate_(gate) {}

  // The block around the lock ends before the real read, so the mutex is not held during it. The
  // wait is bounded, so a gate that stays shut cannot hang the run; once it is open, later reads
  // pass straight through.
  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override {
    {
      std::unique_lock lock(gate_.mutex);
      ++gate_.waiting;
      gate_.changed.notify_all();
      gate_.changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return gate_.open; });
    }
    return SystemDirectoryReader::read(buffer, entries);
  }

 private:
  ReadGate& gate_;
};

// The threads that read statuses.
class StatusThreadsReader : public SystemDirectoryReader {
 public:
  // Notes the calling thread and then reads the status as usual. Several threads may call this at
  // once, hence the mutex, which is let go before the read so that the reads do not queue up
  // behind each other.
  std::expected<FileStatus, int> laneStatus(const char* name, unsigned lane) override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    return SystemDirectoryReader::laneStatus(name, lane);
  }

  // Returns a copy made under the lock, so the caller can look at it freely.
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

TEST(DirectoryListerTest, HelpersTakeOnlyCoresThatNoOtherListingUses) {
  TempDir dir;
  makeFiles(dir.path(), 3000);
  const int cores = static_cast<int>(machineInfo::usableProcessorCount());
  ReadGate gate;
  // Sized once and not resized afterwards, because each running listing holds a reference to its
  // own element.
  std::vector<Delivery> held(static_cast<std::size_t>(cores));
  // The held listings end before their deliveries go, whatever the test finds.
  struct Release {
    ReadGate& gate;
    std::vector<Delivery>& held;
    // Runs on every way out of the test, a failed ASSERT included. It opens the gate under the
    // mutex, so no reader can miss the change between its check and its sleep, then runs the main
    // queue until every held listing has completed. As the last declared of the three, release is
    // destroyed before held and gate, which the listings still use.
    ~Release() {
      {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
      }
      gate.changed.notify_all();
      EXPECT_TRUE(runMainUntil([&] { return std::ranges::all_of(held, [](auto& one) { return one.completion.has_value(); }); },
                               testing::kPatience));
    }
  } release{gate, held};
  for (auto& delivery : held) {
    startListing(dir.path(), delivery, {}, [&gate] { return std::make_unique<GatedReader>(gate); });
  }
  {
    std::unique_lock lock(gate.mutex);
    // Waits until each held listing sits in its first read; before that some cores could still be
    // free and the result below would depend on chance.
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience),
                                      [&] { return gate.waiting == cores; }));
  }
  // Every core has a listing: this one reads all its statuses on its own thread.
  StatusThreadsReader reader;
  std::size_t listed = 0;
  auto result = DirectoryLister::enumerate(dir.path(), {.includeParent = false}, nullptr,
                                           [&](std::vector<FileItem> chunk) { listed += chunk.size(); }, reader);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(listed, 3000u);
  // The set holds exactly this thread: statuses were read here, and no helper read one.
  EXPECT_EQ(reader.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(DirectoryListerTest, ABusyConsumerHoldsTheReadingBack) {
  // Two chunks wait at most, beside the one being handled and the one being read.
  constexpr int readsAllowed = 4;
  TempDir dir;
  makeFiles(dir.path(), 200);
  ReadAhead ahead;
  std::size_t names = 0;
  std::optional<std::expected<std::int64_t, DirectoryListerError>> completion;
  DirectoryLister::list(
      dir.path(), {.includeParent = false}, DispatchQueue::main(),
      [&](std::vector<FileItem> chunk) {
        // Slow on its first chunk until the reader has made every read it may: one free to run
        // ahead is far past them by then. The bound only guards a reader that never gets there.
        for (int waited = 0; ahead.taken.load() == 0 && ahead.reads.load() < readsAllowed && waited < 30'000; ++waited) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Raised only after the wait, so the first chunk counts as not yet taken while the reader
        // runs ahead.
        ++ahead.taken;
        names += chunk.size();
      },
      [&](auto result) { completion = std::move(result); },
      [&ahead] { return std::make_unique<SmallReadsReader>(ahead); });
  ASSERT_TRUE(runMainUntil([&] { return completion.has_value(); }, testing::kPatience));
  ASSERT_TRUE(completion->has_value());
  EXPECT_EQ(**completion, 200);
  EXPECT_EQ(names, 200u);
  // Far more reads than may run ahead were needed, so the limit checked below really came into
  // play.
  EXPECT_GT(ahead.reads.load(), 10);
  EXPECT_LE(ahead.most.load(), readsAllowed);
}

TEST(DirectoryListerTest, ErrorsCarryTheirTexts) {
  TempDir dir;
  fs::path missing = dir / "missing";
  // The path is given as "missing/./", yet the error must carry the tidied location without the
  // dot and the trailing slash.
  auto failed = DirectoryLister::listAll(missing / "." / "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DirectoryListerError::Kind::cannotOpen);
  EXPECT_EQ(failed.error().url, missing);
  EXPECT_EQ(failed.error().description(), "Cannot open " + missing.native() + ": No such file or directory");

  fs::path file = dir.write("file");
  auto notFolder = DirectoryLister::listAll(file);
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_EQ(notFolder.error().description(), "Cannot open " + file.native() + ": Not a directory");

  EXPECT_EQ(DirectoryListerError::cancelled().description(), "Listing cancelled.");
  EXPECT_EQ(DirectoryListerError::readFailed("/x", EIO).description(), "Cannot read /x: Input/output error");

  Delivery delivery;
  startListing(missing, delivery);
  ASSERT_TRUE(runMainUntil([&] { return delivery.completion.has_value(); }, testing::kPatience));
  // A folder that cannot be opened gives no chunk, not even one with the parent record; the
  // completion alone carries the error.
  EXPECT_TRUE(delivery.chunks.empty());
  ASSERT_FALSE(delivery.completion->has_value());
  EXPECT_EQ(delivery.completion->error().kind, DirectoryListerError::Kind::cannotOpen);
}

TEST(DirectoryListerTest, CancelledTokens) {
  TempDir dir;
  makeFiles(dir.path(), 10);
  ListingToken cancelled;
  cancelled.cancel();
  int emitted = 0;
  // With a token cancelled beforehand, enumerate returns the cancelled error and emits nothing,
  // though the folder itself could be opened.
  auto result = DirectoryLister::enumerate(dir.path(), {}, &cancelled, [&](std::vector<FileItem>) { ++emitted; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DirectoryListerError::cancelled());
  EXPECT_EQ(emitted, 0);

  // Opening comes first.
  auto unopenable = DirectoryLister::enumerate(dir / "missing", {}, &cancelled, [&](std::vector<FileItem>) {});
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().kind, DirectoryListerError::Kind::cannotOpen);

  // Cancelled on the delivery queue before anything was delivered: nothing at all arrives.
  Delivery delivery;
  auto token = startListing(dir.path(), delivery);
  // The main queue has not been run since the listing began, so nothing can have been handed over
  // before this cancel.
  token->cancel();
  std::atomic<bool> drained = false;
  // The marker travels the same road as the listing, over the lister's queue and then the main
  // one. The further 0.2 seconds give a late delivery time to show itself.
  DirectoryLister::queue().async([&] { DispatchQueue::main().async([&] { drained = true; }); });
  runMainUntil([&] { return drained.load(); }, testing::kPatience);
  runMainUntil([] { return false; }, 0.2);
  EXPECT_TRUE(delivery.chunks.empty());
  // A cancelled list stays silent and calls no completion, unlike enumerate, which returns an
  // error. Code that waits for the completion must not do so after cancelling.
  EXPECT_FALSE(delivery.completion.has_value());
}

TEST(DirectoryListerTest, RefusedBulkReadFallsBackToTheWholeFolderListing) {
  TempDir dir;
  makeFiles(dir.path(), 5000);
  dir.mkdir("sub");
  // The very first bulk read is refused with EINVAL, before any chunk has gone out, which is what
  // lets the lister change to another way of reading.
  FailingReader reader(1, EINVAL);
  std::vector<std::vector<FileItem>> chunks;
  auto result = DirectoryLister::enumerate(dir.path(), {}, nullptr, [&](std::vector<FileItem> c) { chunks.push_back(std::move(c)); },
                                           reader);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  // 5000 files, "sub" and ".." make 5002 records, sent as 2048, 2048 and 906.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 2048u);
  EXPECT_EQ(chunks[1].size(), 2048u);
  EXPECT_EQ(chunks[2].size(), 5002u - 4096u);
  EXPECT_EQ(chunks[0][0].name(), "..");
  for (const auto& chunk : chunks) {
    for (const auto& item : chunk) {
      // Records from the fallback carry neither permissions nor an owner, even though the options
      // did not switch the owner off.
      EXPECT_FALSE(item.permissions().has_value());
      EXPECT_FALSE(item.owner().has_value());
    }
  }
  // The entries come in no promised order, so the folder may be in any of the three chunks.
  const FileItem* sub = find(chunks[2], "sub");
  if (!sub) sub = find(chunks[0], "sub");
  if (!sub) sub = find(chunks[1], "sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->kind(), FileKind::directory);

  // The same through `list`, and for ENOTSUP.
  Delivery delivery;
  startListing(dir.path(), delivery, {}, [] { return std::make_unique<FailingReader>(1, EOPNOTSUPP); });
  ASSERT_TRUE(runMainUntil([&] { return delivery.completion.has_value(); }, testing::kPatience));
  ASSERT_TRUE(delivery.completion->has_value());
  EXPECT_EQ(**delivery.completion, 5002);
}

TEST(DirectoryListerTest, FailureOnTheSecondReadEndsAfterTheFirstChunk) {
  TempDir dir;
  makeFiles(dir.path(), 5000);
  // EINVAL leads to the fallback only on the first read. On the second it is a plain failure like
  // EIO, since listing the whole folder now would repeat the entries already delivered.
  for (int error : {EIO, EINVAL}) {
    Delivery delivery;
    startListing(dir.path(), delivery, {.bufferSize = 1000}, [error] { return std::make_unique<FailingReader>(2, error); });
    ASSERT_TRUE(runMainUntil([&] { return delivery.completion.has_value(); }, testing::kPatience));
    // The chunk read before the failure is still delivered, and the completion then carries the
    // error instead of a count.
    ASSERT_EQ(delivery.chunks.size(), 1u);
    EXPECT_EQ(delivery.chunks[0][0].name(), "..");
    ASSERT_FALSE(delivery.completion->has_value());
    EXPECT_EQ(delivery.completion->error().kind, DirectoryListerError::Kind::readFailed);
    EXPECT_EQ(delivery.completion->error().description(),
              "Cannot read " + dir.path().native() + ": " + (error == EIO ? "Input/output error" : "Invalid argument"));
  }
}

TEST(DirectoryListerTest, SmallBuffersAreRaised) {
  TempDir dir;
  makeFiles(dir.path(), 3);
  FailingReader reader(0, 0);
  auto result = DirectoryLister::enumerate(dir.path(), {.bufferSize = 1000}, nullptr, [](std::vector<FileItem>) {}, reader);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(reader.bufferSizes.empty());
  // 65,536 bytes is the lower limit: the 1000 asked for never reaches the reader.
  EXPECT_EQ(reader.bufferSizes.front(), 65536u);
}

TEST(DirectoryListerTest, HugeBuffersAreCapped) {
  TempDir dir;
  makeFiles(dir.path(), 3);
  FailingReader reader(0, 0);
  auto result = DirectoryLister::enumerate(dir.path(), {.bufferSize = std::int64_t{1} << 40}, nullptr,
                                           [](std::vector<FileItem>) {}, reader);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(reader.bufferSizes.empty());
  // The request is for 2 to the 40th bytes, a tebibyte, and the reader must see no more than
  // 16,777,216.
  EXPECT_EQ(reader.bufferSizes.front(), 16u * 1024 * 1024);
}

// Root reads every folder, so the listing runs in a program of its own that has given up root for
// "nobody" (a fork child would run the lister's allocations and threads in a copy of a threaded
// program). This one makes the folder and removes it; the other lists it.
TEST(DirectoryListerTest, EntriesOfAFolderThatIsNotSearchableKeepDefaultValues) {
  constexpr const char* kFolderVariable = "SORVEX_TEST_LOCKED_FOLDER";
  // The same test body runs twice. The first program prepares the folder and starts the second,
  // which skips this block and does the listing.
  if (!testing::inSeparateRun()) {
    TempDir dir;
    // The temporary folder itself must let other users through, or "nobody" could not reach the
    // locked folder inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::path locked = dir.mkdir("locked");
    makeFiles(locked, 3);
    // Read permission without search permission: the names can be read, but no status can be had
    // for the entries.
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    testing::ScopedEnv folder{kFolderVariable, locked.string()};
    // Each case leaves the function, since FAIL and GTEST_SKIP return as well, so the first
    // program never gets to the code that gives up its rights.
    switch (testing::runSeparately()) {
      case testing::SeparateRun::passed: return;
      case testing::SeparateRun::failed: FAIL() << "failed in a program of its own";
      case testing::SeparateRun::unavailable: GTEST_SKIP() << "no separate run here";
    }
  }
  const char* locked = std::getenv(kFolderVariable);
  ASSERT_NE(locked, nullptr);
  // The group has to change first: once the user id is no longer root, setgid would be refused.
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  auto items = DirectoryLister::listAll(locked, {.includeParent = false, .resolveOwner = false});
  ASSERT_TRUE(items.has_value()) << items.error().description();
  std::vector<std::string> lines;
  for (const auto& item : *items) {
    // Each value that is set adds a word to the line, so a bare name in the expected list means
    // that size, date and permissions are all unset.
    lines.push_back(item.name() + (item.size() ? " sized" : "") + (item.modified() ? " dated" : "") +
                    (item.permissions() ? " moded" : ""));
  }
  // Put together before the sorting, so a failure message shows the lines in the order of the
  // listing.
  const std::string report = std::accumulate(lines.begin(), lines.end(), std::string(),
                                             [](std::string all, const std::string& line) { return all + line + "\n"; });
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"file-0", "file-1", "file-2"})) << report;
}

TEST(DirectoryListerTest, StreamYieldsTheChunksThenEnds) {
  TempDir dir;
  makeFiles(dir.path(), 20);
  auto stream = DirectoryLister::stream(dir.path());
  std::size_t total = 0;
  // An empty optional ends the stream; a chunk or an error arrives as the value inside it.
  while (auto chunk = stream.next()) {
    ASSERT_TRUE(chunk->has_value());
    total += (*chunk)->size();
  }
  EXPECT_EQ(total, 21u);

  auto failing = DirectoryLister::stream(dir / "missing");
  auto first = failing.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind, DirectoryListerError::Kind::cannotOpen);
  // The error is the stream's last item: it is given once, and the next call reports the end.
  EXPECT_FALSE(failing.next().has_value());
}

}  // namespace
}  // namespace sorvex
