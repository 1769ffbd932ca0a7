/*
 * Runs whole searches over real folders, links, FIFOs and mounts, and checks what comes back:
 * matches, progress, completion and their order. Most tests go through startSearch, whose
 * callbacks record into a shared Events on one serial queue, and then finish, which waits until
 * nothing more can arrive; only then is Events read without its lock. Reader factories let a test
 * refuse, degrade or pause the reading of a folder. Fixtures that replace shared state, such as
 * the clock, the index state or the Spotlight backend, reset it in TearDown.
 */
#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Search/FileSearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "SearchTestSupport.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Search/ContentMatcher.h"
#include "SorvexCore/Search/SearchPlanner.h"
#include "SorvexCore/Search/SpotlightSearch.h"
#include "Support/MainQueue.h"
#include "Support/ProcFiles.h"
#include "Support/ScopedEnv.h"
#include "Support/SeparateRun.h"
#include "Support/StarNames.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::plainQuery;
using testing::TempDir;
using Names = std::set<std::string>;

// Everything a search handed back, in arrival order: "M<count>", "P" and "C".
struct Events {
  // Guards the fields below while callbacks still run. Tests read them directly once finish has
  // drained the queue.
  std::mutex lock;
  std::vector<std::string> order;
  std::vector<FileSearchMatch> matches;
  std::vector<FileSearchProgress> progress;
  // Empty until the completion arrives; after that it holds either the final progress or the
  // error.
  std::optional<std::expected<FileSearchProgress, FileSearchError>> result;
  // Counted rather than flagged, so that a second completion shows up.
  int completions = 0;
  DispatchSemaphore done{0};

  // Paths are made relative by their text alone, so a file reached through a link keeps the link's
  // name, as in "up/a.txt". The set hides duplicates: a test that cares about them has to look at
  // `matches`.
  Names relative(const fs::path& root) {
    std::lock_guard guard(lock);
    Names names;
    for (const auto& match : matches) names.insert(match.item.url().lexically_relative(root).native());
    return names;
  }
};

// The callbacks share `events`, so it outlives the search. `search` is the reference that finish
// gives up.
struct Started {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<FileSearch> search;
};

// One serial queue for every search begun by startSearch: callbacks never overlap, and the order
// they are recorded in is the order they were delivered in.
std::shared_ptr<DispatchQueue> callbackQueue() {
  static auto queue = DispatchQueue::makeSerial("test.search.callbacks");
  return queue;
}

// Starts a search whose callbacks write to the returned Events. `onProgress` may act on the
// running search, for instance cancel it; `cancelFirst` cancels before start is called.
Started startSearch(FileSearchQuery query, FileSearch::ReaderFactory factory = {},
              std::function<void(FileSearch&, const FileSearchProgress&)> onProgress = {}, bool cancelFirst = false) {
  Started started;
  started.search = FileSearch::make(std::move(query), std::move(factory));
  if (cancelFirst) started.search->cancel();
  // The progress callback gets only a weak reference. A strong one would let the search own itself
  // through its callback, and finish would wait in vain for the count to fall.
  std::weak_ptr<FileSearch> weak = started.search;
  auto events = started.events;
  started.search->start(
      *callbackQueue(),
      FileSearch::OnMatches([events](std::vector<FileSearchMatch> matches) {
        std::lock_guard guard(events->lock);
        events->order.push_back("M" + std::to_string(matches.size()));
        events->matches.insert(events->matches.end(), matches.begin(), matches.end());
      }),
      [events, weak, onProgress](FileSearchProgress progress) {
        {
          std::lock_guard guard(events->lock);
          events->order.push_back("P");
          events->progress.push_back(progress);
        }
        // Called after the lock is released, so the hook can take it or make other threads go on
        // without a deadlock.
        if (auto search = weak.lock(); search && onProgress) onProgress(*search, progress);
      },
      [events](std::expected<FileSearchProgress, FileSearchError> result) {
        {
          std::lock_guard guard(events->lock);
          events->order.push_back("C");
          events->result = result;
          ++events->completions;
        }
        // Signalled last: whoever wakes finds the result and the count already written.
        events->done.signal();
      });
  return started;
}

// Waits for the completion, then for the search to let go of itself, then drains the callbacks:
// whatever was going to arrive has arrived.
// `kept` counts the references the test itself keeps.
std::shared_ptr<Events> finish(Started started, long kept = 0) {
  // The wait is bounded, so a search that never completes fails the test instead of hanging it.
  EXPECT_TRUE(started.events->done.wait(120)) << "no completion";
  // Watches the reference count without adding to it.
  std::weak_ptr<FileSearch> weak = started.search;
  started.search.reset();
  // With `kept` at 1 the test holds its own pointer to ask the search something afterwards, so the
  // count settles at 1 and not at 0.
  EXPECT_TRUE(runMainUntil([&] { return weak.use_count() == kept; }, testing::kPatience));
  // An empty block on the serial queue runs after every callback queued before it.
  callbackQueue()->sync([] {});
  // Checked after the drain, so a late second completion would be counted too.
  EXPECT_EQ(started.events->completions, 1);
  return started.events;
}

std::shared_ptr<Events> runSearch(FileSearchQuery query, FileSearch::ReaderFactory factory = {}) {
  return finish(startSearch(std::move(query), std::move(factory)));
}

// Sets the modification time in whole seconds and leaves the access time alone. A link is stamped
// itself, not its target. A failed ASSERT leaves only this helper; the calling test goes on.
void setModified(const fs::path& path, double unixSeconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Fails to open the chosen folders and reads every other one with the system reader.
class RefusingReader : public DirectoryReader {
 public:
  RefusingReader(std::unique_ptr<DirectoryReader> inner, std::set<fs::path> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  // A refused folder never reaches the inner reader; the caller sees the error a folder without
  // read permission gives. Paths are compared as they are spelled, so `refused` must use the
  // spelling the search uses.
  std::expected<void, int> open(const fs::path& folder) override {
    if (refused_.contains(folder)) return std::unexpected(EACCES);
    return inner_->open(folder);
  }
  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override {
    return inner_->read(buffer, entries);
  }
  std::expected<FileStatus, int> status(const char* name) override { return inner_->status(name); }
  bool isDirectoryFollowingLinks(const char* name) override { return inner_->isDirectoryFollowingLinks(name); }
  std::expected<std::vector<FallbackDirectoryEntry>, int> contents() override { return inner_->contents(); }

 private:
  std::unique_ptr<DirectoryReader> inner_;
  std::set<fs::path> refused_;
};

// Whole seconds, so the date rows can put a bound exactly on a file's time.
constexpr double kOld = 1'000'000'000;
constexpr double kNew = 2'000'000'000;

// A small tree with one example of each thing a search may skip: hidden names, ".git",
// "node_modules" and a package folder. The expected sets, sizes and counts in the tests below are
// worked out from it, so a new entry here changes them.
class FileSearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lengths matter: "a.txt" has 5 bytes, "b.log" 0, "sub/c.txt" 2, "sub/deeper/d.txt" 10 and
    // "node_modules/n.txt" 1.
    for (const auto& [name, contents] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "hello"},
             {"b.log", ""},
             {"sub/c.txt", "hi"},
             {"sub/deeper/d.txt", "0123456789"},
             {".hidden/h.txt", "hello"},
             {".dot.txt", "hello"},
             {".git/g.txt", "hello"},
             {"node_modules/n.txt", "x"},
             {"pkg.app/inside.txt", "hello"},
         }) {
      // Stamped after writing, since writing sets the time anew.
      setModified(dir.write(name, contents), kOld);
    }
    dir.mkdir("empty");
    // The only file with the new time, which lets the date rows tell it from the rest.
    setModified(dir / "a.txt", kNew);
  }
  Names names(FileSearchQuery query) { return runSearch(std::move(query))->relative(dir.path()); }

  TempDir dir;
};

TEST_F(FileSearchTree, CriteriaTable) {
  // What a plain query finds: hidden names are left out and so is the inside of "pkg.app", while
  // "node_modules" is walked unless a row says otherwise.
  const Names files = {"a.txt", "b.log", "sub/c.txt", "sub/deeper/d.txt", "node_modules/n.txt"};
  // "pkg.app" is listed as a folder even though the walk does not enter it.
  const Names folders = {"sub", "sub/deeper", "node_modules", "pkg.app", "empty"};
  auto with = [](Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Row {
    std::string name;
    std::function<void(FileSearchQuery&)> change;
    Names expected;
  };
  // Each row changes one fresh query. Blanks around masks are ignored, letter case too, and a
  // semicolon separates exclude masks: "SUB ; *.log" drops "b.log" and everything below "sub".
  // Size and date bounds are inclusive, so a minimum of 5 keeps the five-byte "a.txt" and a
  // maximum of 2 keeps "sub/c.txt".
  const std::vector<Row> rows = {
      {"everything", [](auto&) {}, files},
      {"mask *", [](auto& q) { q.nameMask = "*"; }, files},
      {"mask *.* with blanks", [](auto& q) { q.nameMask = " \t*.*  "; }, files},
      {"mask of blanks", [](auto& q) { q.nameMask = "   "; }, files},
      {"mask", [](auto& q) { q.nameMask = "  *.TXT "; }, {"a.txt", "sub/c.txt", "sub/deeper/d.txt", "node_modules/n.txt"}},
      {"tag terms restrict nothing", [](auto& q) { q.nameMask = "tag:red"; }, files},
      {"scope folder", [](auto& q) { q.scope = SearchScope::folder; }, {"a.txt", "b.log"}},
      {"no subfolders", [](auto& q) { q.includeSubdirectories = false; }, {"a.txt", "b.log"}},
      {"hidden", [](auto& q) { q.includeHidden = true; },
       with(files, {".dot.txt", ".hidden/h.txt", ".git/g.txt"})},
      {"hidden, .git considered not entered",
       [](auto& q) {
         // With hidden names on and Git folders skipped, ".git" itself is still a match, but
         // "g.txt" inside it is not.
         q.includeHidden = true;
         q.skipGitFolders = true;
         q.includeDirectories = true;
       },
       with(with(files, folders), {".dot.txt", ".hidden", ".hidden/h.txt", ".git"})},
      {"hidden folder not matched while hidden is off", [](auto& q) { q.includeDirectories = true; },
       with(files, folders)},
      {"node_modules", [](auto& q) { q.skipNodeModules = true; }, {"a.txt", "b.log", "sub/c.txt", "sub/deeper/d.txt"}},
      {"packages", [](auto& q) { q.searchPackages = true; }, with(files, {"pkg.app/inside.txt"})},
      {"directories and a size bound", [](auto& q) {
         // All five files are below 1000 bytes, so only the folders could be missing: a size bound
         // rules them out even when folders are asked for.
         q.includeDirectories = true;
         q.maxSize = 1000;
       }, files},
      {"directories and content", [](auto& q) {
         // Folders have no content to match. Of the files that are reached, only "hello" and "hi"
         // hold an "h".
         q.includeDirectories = true;
         q.contentText = "h";
       }, {"a.txt", "sub/c.txt"}},
      {"minSize edge", [](auto& q) { q.minSize = 5; }, {"a.txt", "sub/deeper/d.txt"}},
      {"maxSize edge", [](auto& q) { q.maxSize = 2; }, {"b.log", "sub/c.txt", "node_modules/n.txt"}},
      {"both size edges", [](auto& q) {
         // Equal bounds leave exactly the size they name: 5 bytes, "a.txt".
         q.minSize = 5;
         q.maxSize = 5;
       }, {"a.txt"}},
      {"modifiedAfter edge", [](auto& q) { q.modifiedAfter = dateFromSecondsSince1970(kNew); }, {"a.txt"}},
      {"modifiedBefore edge", [](auto& q) { q.modifiedBefore = dateFromSecondsSince1970(kOld); },
       {"b.log", "sub/c.txt", "sub/deeper/d.txt", "node_modules/n.txt"}},
      {"exclude a folder", [](auto& q) { q.excludeMasks = "SUB ; *.log"; }, {"a.txt", "node_modules/n.txt"}},
      {"exclude of blanks", [](auto& q) { q.excludeMasks = "  "; }, files},
      {"content", [](auto& q) { q.contentText = "hello"; }, {"a.txt"}},
      {"content regex", [](auto& q) {
         // The anchors need a line made of digits alone, which only "0123456789" is.
         q.contentText = "^[0-9]+$";
         q.contentIsRegex = true;
       }, {"sub/deeper/d.txt"}},
  };
  for (const auto& row : rows) {
    // Built anew for each row, so no change carries over to the next.
    auto query = plainQuery(dir.path());
    row.change(query);
    EXPECT_EQ(names(query), row.expected) << row.name;
  }
}

TEST(FileSearchTest, NameAndExcludeMasksTakeEveryStarAsAWildcard) {
  TempDir dir;
  for (const auto& name : testing::kStarNames) dir.write(name);
  // The set hands the names back in order, so the expected lists only need sorting to be
  // comparable.
  auto found = [&](FileSearchQuery query) {
    const Names names = runSearch(std::move(query))->relative(dir.path());
    return std::vector<std::string>(names.begin(), names.end());
  };
  auto sorted = [](std::vector<std::string> names) {
    std::ranges::sort(names);
    return names;
  };
  // Each mask is used twice: as a name mask it must find its selection, and as an exclude mask it
  // must leave exactly the other names.
  for (const auto& c : testing::kStarMasks) {
    EXPECT_EQ(found(plainQuery(dir.path(), c.mask)), sorted(c.selects)) << c.mask;
    auto query = plainQuery(dir.path());
    query.excludeMasks = c.mask;
    EXPECT_EQ(found(query), sorted(testing::starNamesLeftBy(c.selects))) << c.mask;
  }
}

TEST_F(FileSearchTree, ExcludingEverythingListsOnlyTheRoots) {
  // In "x;*" one mask of the list matches everything, which is enough to exclude everything.
  for (const std::string mask : {"*", "*.*", "x;*"}) {
    auto query = plainQuery(dir.path());
    query.excludeMasks = mask;
    auto events = runSearch(query);
    ASSERT_TRUE(events->result->has_value());
    const FileSearchProgress& progress = **events->result;
    EXPECT_EQ(progress.matches, 0);
    // Excluded folders are not entered, so the root is the only folder read.
    EXPECT_EQ(progress.scannedDirectories, 1);
    // The root's own entries count although they are excluded: two plain files, ".dot.txt" and the
    // folders "sub", ".hidden", ".git", "node_modules", "pkg.app" and "empty".
    EXPECT_EQ(progress.scannedItems, 9);
    EXPECT_EQ(progress.engine, "Folder by folder");
    EXPECT_FALSE(progress.note.has_value());
  }
}

TEST_F(FileSearchTree, ContentMatchesCarryTheirHits) {
  auto query = plainQuery(dir.path());
  // Upper case on purpose: a query ignores case unless told otherwise, so "LL" is found in
  // "hello".
  query.contentText = "LL";
  auto events = runSearch(query);
  ASSERT_EQ(events->matches.size(), 1u);
  const FileSearchMatch& match = events->matches[0];
  ASSERT_EQ(match.hits.size(), 1u);
  EXPECT_EQ(match.hits[0].text, "hello");
  EXPECT_FALSE(match.spotlightOnly);
  const FileSearchProgress& progress = **events->result;
  EXPECT_EQ(progress.hits, 1);
  // Every file that is reached counts as searched, the empty "b.log" included, whether or not it
  // matches.
  EXPECT_EQ(progress.filesSearched, 5);
  EXPECT_EQ(progress.bytesSearched, 5 + 0 + 2 + 10 + 1);
}

TEST_F(FileSearchTree, AnUnreadableFolderIsRecordedAndTheSearchSucceeds) {
  const fs::path refused = dir / "sub";
  // The factory is asked for a reader per folder, so wrapping each one is enough to make "sub"
  // alone fail.
  auto started = startSearch(plainQuery(dir.path()), [&](const OpenFolder& folder) -> std::unique_ptr<DirectoryReader> {
    return std::make_unique<RefusingReader>(folder.reader(), std::set<fs::path>{refused});
  });
  // A reference of the test's own, needed to ask for the unreadable folders later; finish is told
  // of it with the 1.
  auto search = started.search;
  auto events = finish(std::move(started), 1);
  ASSERT_TRUE(events->result->has_value());
  EXPECT_EQ(events->relative(dir.path()), (Names{"a.txt", "b.log", "node_modules/n.txt"}));
  EXPECT_EQ(search->unreadableDirectories(), std::vector<fs::path>{refused});
  // The root, "sub", "node_modules" and "empty". The refused folder counts as well, "sub/deeper"
  // below it is never reached and "pkg.app" is not entered.
  EXPECT_EQ((*events->result)->scannedDirectories, 4);
}

// Reads with the system reader, but gives no type hints or refuses bulk reads, as some file
// systems do.
class DegradedReader : public RefusingReader {
 public:
  enum class Mode { noTypeHints, noBulkReads };
  // The refused set is empty, so opening a folder works as usual and only reading differs.
  DegradedReader(std::unique_ptr<DirectoryReader> inner, Mode mode) : RefusingReader(std::move(inner), {}), mode_(mode) {}
  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override {
    // Every bulk read fails, which leaves contents() as the way to list the folder.
    if (mode_ == Mode::noBulkReads) return std::unexpected(EINVAL);
    auto read = RefusingReader::read(buffer, entries);
    // Overwrites the types after the inner reader has filled the entries. DT_UNKNOWN is what a
    // file system reports when it does not know, so the type has to be found by asking for the
    // entry's status.
    for (auto& entry : entries) entry.type = DT_UNKNOWN;
    return read;
  }

 private:
  Mode mode_;
};

TEST_F(FileSearchTree, EveryWayOfReadingAFolderFindsTheSameRecords) {
  // Relative targets, resolved from the folder the link lies in.
  fs::create_directory_symlink("sub", dir / "link-to-sub");
  fs::create_symlink("a.txt", dir / "link-to-a");
  auto query = plainQuery(dir.path());
  query.includeDirectories = true;
  query.followSymlinks = true;
  auto records = [&](FileSearch::ReaderFactory factory) {
    // Path, folder or not, link or not, size, and whether a modification time is known: whatever
    // could differ if one way of reading learned less than another.
    std::set<std::tuple<std::string, bool, bool, std::optional<std::int64_t>, bool>> found;
    auto events = runSearch(query, std::move(factory));
    for (const auto& match : events->matches) {
      const FileItem& item = match.item;
      found.insert({item.url().lexically_relative(dir.path()).native(), item.isDirectory(), item.isSymlink(),
                    item.size(), item.modified().has_value()});
    }
    return found;
  };
  // An empty factory means the system reader, the measure for the two degraded ones.
  const auto plain = records({});
  // A followed link to a folder is both folder and link and, like a real folder, has no size.
  EXPECT_TRUE(plain.contains({"link-to-sub", true, true, std::nullopt, true}));
  EXPECT_TRUE(plain.contains({"link-to-a", false, true, 5, true}));
  EXPECT_TRUE(plain.contains({"sub/deeper", true, false, std::nullopt, true}));
  for (auto mode : {DegradedReader::Mode::noTypeHints, DegradedReader::Mode::noBulkReads}) {
    // The whole sets are compared, so a record that is missing, extra or different in one field
    // fails.
    EXPECT_EQ(records([&](const OpenFolder& folder) -> std::unique_ptr<DirectoryReader> {
                return std::make_unique<DegradedReader>(folder.reader(), mode);
              }),
              plain)
        << static_cast<int>(mode);
  }
}

TEST(FileSearchTest, MissingRootsAndBadPatternsEndBeforePlanning) {
  TempDir dir;
  auto file = dir.write("plain.txt", "x");
  struct Row {
    FileSearchQuery query;
    std::string description;
  };
  auto badRegex = plainQuery(dir.path());
  badRegex.contentText = "(";
  badRegex.contentIsRegex = true;
  // The message must quote the pattern as typed, "(", also when whole words are asked for.
  badRegex.wholeWord = true;
  const std::vector<Row> rows = {
      {plainQuery(dir / "missing"), "Folder not found: " + (dir / "missing").native()},
      {plainQuery(file), "Folder not found: " + file.native()},
      {badRegex, "Invalid regular expression: ("},
  };
  // The second row names a regular file: a root that exists but is no folder is reported like a
  // missing one.
  for (const auto& row : rows) {
    auto started = startSearch(row.query);
    auto search = started.search;
    auto events = finish(std::move(started), 1);
    // The completion comes alone, with neither a progress report nor a batch before it.
    EXPECT_EQ(events->order, std::vector<std::string>{"C"});
    ASSERT_FALSE(events->result->has_value());
    EXPECT_EQ(events->result->error().description(), row.description);
    EXPECT_FALSE(search->plan().has_value());
  }
}

TEST(FileSearchTest, AFileWhoseSizeSaysNothingIsSearchedToItsEnd) {
  // The name of a mapping listed at the end of "smaps", so it is found only if the file is read
  // that far.
  const std::string last = testing::lastMappingOfThisProcess();
  ASSERT_FALSE(last.empty());
  // Files in /proc report a size of 0 although reading them yields data. A search that trusted the
  // size would read nothing.
  auto query = plainQuery("/proc/self", "smaps");
  // Keeps the walk out of the folders below /proc/self.
  query.includeSubdirectories = false;
  query.contentText = last;
  auto events = runSearch(query);
  ASSERT_TRUE(events->result && events->result->has_value());
  ASSERT_EQ(events->matches.size(), 1u);
  const auto& match = events->matches[0];
  EXPECT_EQ(match.item.name(), "smaps");
  ASSERT_FALSE(match.hits.empty());
  // The last hit must lie beyond the first 8192 bytes, so one short read at the beginning would
  // not pass.
  EXPECT_GT(match.hits.back().byteOffset, 8192);
  EXPECT_NE(match.hits.back().text.find(last), std::string::npos);
}

// The search reads in windows of a mebibyte; a line feed as the last byte of the first one.
TEST(FileSearchTest, ALineFeedThatEndsAReadWindowIsFoundWithItsWholeSnippet) {
  TempDir dir;
  // The x's fill all but one byte of the window. The line feed takes index defaultWindow - 1, its
  // last byte, and "foo" begins the next window, so the match straddles the two.
  const std::string data = std::string(ContentMatcher::defaultWindow - 1, 'x') + "\nfoo bar\n" + std::string(600, 'y');
  const fs::path file = dir.write("big.txt", data);
  auto query = plainQuery(dir.path());
  query.contentText = "\nfoo";
  query.caseSensitive = true;
  auto events = runSearch(query);
  ASSERT_EQ(events->matches.size(), 1u);
  ASSERT_EQ(events->matches[0].hits.size(), 1u);
  const ContentHit& hit = events->matches[0].hits[0];
  EXPECT_EQ(hit.line, 1);
  EXPECT_EQ(hit.byteOffset, ContentMatcher::defaultWindow - 1);
  // The snippet keeps 160 of the x's before the match, shows the line feed as a middle dot and
  // runs to the end of "foo bar".
  EXPECT_EQ(hit.text, std::string(160, 'x') + "\u00B7foo bar");
  // Counted in characters, not bytes: the dot is one character but two bytes in UTF-8, so the dot
  // and "foo" span 160 to 164.
  EXPECT_EQ(hit.ranges, (HitRanges{{160, 164}}));
  // The x's before those 160 were cut off, so the text does not begin where its line does.
  EXPECT_TRUE(hit.textStartsMidLine);
}

TEST(FileSearchTest, NamesThatAreNotUTF8) {
  TempDir dir;
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, yet Linux allows them in names.
  const fs::path folder = dir.path() / "d\xff";
  const fs::path file = folder / "f\xfe.txt";
  fs::create_directories(folder);
  dir.write("d\xff/f\xfe.txt", "a needle here");
  for (bool content : {false, true}) {
    // The question mark has to match the one undecodable byte.
    auto query = plainQuery(dir.path(), "f?.TXT");
    if (content) query.contentText = "needle";
    auto events = runSearch(query);
    ASSERT_EQ(events->matches.size(), 1u) << content;
    // The path keeps the raw bytes, without which the file could not be opened again. Only the
    // name meant for display has the replacement character.
    EXPECT_EQ(events->matches[0].item.url().native(), file.native());
    EXPECT_EQ(events->matches[0].item.name(), "f\uFFFD.txt");
    EXPECT_EQ(events->matches[0].hits.size(), content ? 1u : 0u);
  }
}

TEST(FileSearchTest, SymbolicLinks) {
  TempDir dir;
  dir.write("a.txt", "x");
  // Leads back to the root, so following it without a check would never end.
  fs::create_directory_symlink(dir.path(), dir / "up");
  // "x" and "y" point at each other, so neither can be resolved.
  fs::create_symlink(dir / "y", dir / "x");
  fs::create_symlink(dir / "x", dir / "y");
  auto query = plainQuery(dir.path(), "*.txt");
  EXPECT_EQ(runSearch(query)->relative(dir.path()), (Names{"a.txt"}));
  query.followSymlinks = true;
  // The loop is entered once: "up/a.txt" is found, "up/up/a.txt" is not.
  EXPECT_EQ(runSearch(query)->relative(dir.path()), (Names{"a.txt", "up/a.txt"}));
  // With the mask gone, "x" and "y" are candidates for a content search too. They give no match
  // and do not stop the search.
  query.contentText = "x";
  query.nameMask = "";
  EXPECT_EQ(runSearch(query)->relative(dir.path()), (Names{"a.txt", "up/a.txt"}));
}

TEST(FileSearchTest, ContentSearchReadsOnlyRegularFiles) {
  TempDir dir;
  dir.write("a.txt", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Reading this device never reaches an end, so a search that opened it would not finish.
  fs::create_symlink("/dev/zero", dir / "zero");
  auto query = plainQuery(dir.path());
  query.contentText = "x";
  // Links are followed and binary files allowed, so neither of those settings can be what keeps
  // the device and the FIFO out: it has to be the file type.
  query.followSymlinks = true;
  query.searchBinaries = true;
  auto events = runSearch(query);
  EXPECT_EQ(events->relative(dir.path()), (Names{"a.txt"}));
  // Neither the FIFO nor the device is even opened.
  EXPECT_EQ((*events->result)->filesSearched, 1);
  // The one byte of "a.txt"; nothing was read from anywhere else.
  EXPECT_EQ((*events->result)->bytesSearched, 1);
}

// Opening a FIFO for reading would release its writer and drop what it writes.
TEST(FileSearchTest, AFifoWithABlockedWriterStaysBlockedWithItsData) {
  TempDir dir;
  dir.write("a.txt", "needle");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(fifo, dir / "link");
  // The shell opens the FIFO for writing and blocks there until someone opens it for reading. A
  // search that did so would let it go on.
  const pid_t writer = ChildWatch::shared().start([] { return ::fork(); });
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::execl("/bin/sh", "sh", "-c", "echo needle > \"$0\"", fifo.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ends and collects the writer on every way out of the test, also when an ASSERT returns early
  // while it is still blocked.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ChildWatch::shared().wait(pid);
    }
  } reap{writer};

  // Without following, the FIFO itself is the risk; with following, "link" leads to it a second
  // time.
  for (const bool follow : {false, true}) {
    auto query = plainQuery(dir.path());
    query.contentText = "needle";
    query.followSymlinks = follow;
    auto events = runSearch(query);
    EXPECT_EQ(events->relative(dir.path()), (Names{"a.txt"}));
    EXPECT_EQ((*events->result)->filesSearched, 1);
  }

  // Read and write ends both held here, so a read waits for data instead of seeing an end.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pollfd ready{fd, POLLIN, 0};
  // Allows the writer up to 20 seconds, since its open succeeds only now that a read end exists.
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "the writer's data is gone";
  // Zeroed and longer than the data, so the seven bytes read end in a null for the string
  // comparison.
  char data[16] = {};
  EXPECT_EQ(::read(fd, data, sizeof data), 7);
  EXPECT_STREQ(data, "needle\n");
  ::close(fd);
}

// A chain of `levels` folders "d" below `root`, each level also holding a file "f" and two
// folders "a" and "z" with a file "f" each; "deepest" at the bottom. Made and removed relative to
// open folders: a path per entry would cost the square of the depth.
class DeepChain {
 public:
  // Builds from the top down and holds the descriptor of the current folder only, plus one that is
  // just being opened, so the depth is limited neither by descriptors nor by path length.
  DeepChain(const fs::path& root, int levels) : root_(root) {
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto touch = [](int at, const char* name) { ::close(::openat(at, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); };
    for (int depth = 0; depth < levels; ++depth) {
      for (const char* side : {"a", "z"}) {
        ::mkdirat(folder, side, 0755);
        const int inner = ::openat(folder, side, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        touch(inner, "f");
        ::close(inner);
      }
      touch(folder, "f");
      ::mkdirat(folder, "d", 0755);
      // Opened before its parent is closed, because it is found relative to the parent.
      const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(folder);
      folder = next;
      // Two characters a level: the full path is put together once, in deepest().
      bottom_ += "/d";
    }
    touch(folder, "deepest");
    ::close(folder);
  }
  // Lifts the chain one level at a time and removes what is left shallow.
  ~DeepChain() {
    const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (;;) {
      // Without a "d" in the root nothing is left to lift, and the loop ends.
      const int top = ::openat(root, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (top < 0) break;
      // Moves the second level up beside the first. What remains in "d" is its side folders and
      // its file, so remove_all never goes deep.
      const bool deeper = ::renameat(top, "d", root, "d-next") == 0;
      ::close(top);
      fs::remove_all(root_ / "d");
      // The lifted level takes the free name "d" and the next round begins. The bottom folder has
      // no "d" inside, so the rename above fails there and the loop stops after removing it.
      if (!deeper || ::renameat(root, "d-next", root, "d") != 0) break;
    }
    ::close(root);
  }
  fs::path deepest() const { return fs::path(root_.native() + bottom_ + "/deepest"); }

 private:
  fs::path root_;
  std::string bottom_;
};

// A tree far deeper than the descriptors a process may open, with folders still to walk at every
// level: the walk keeps few folders open and reaches every entry.
TEST(FileSearchTest, ADeepTreeUnderALowDescriptorLimitIsWalkedWhole) {
  constexpr int kLevels = 1200;
  TempDir dir;
  // Declared after `dir`, so it is destroyed first, while the root it works in still exists.
  DeepChain chain(dir.path(), kLevels);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, which can be raised again afterwards. If it is below 256
  // already, it stays as it is.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto started = startSearch(plainQuery(dir.path(), "deepest"));
  const auto search = started.search;
  auto events = finish(std::move(started), 1);
  // Taken before the limit is put back. The assertions wait until after that, so a failing one
  // cannot leave the rest of the run with the low limit.
  const auto unreadable = search->unreadableDirectories();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(events->result->has_value());
  EXPECT_TRUE(unreadable.empty()) << unreadable.size() << " folders unread, first " << unreadable.front();
  // Per level "a", "z", "f", "d" and a file in each side folder; then "deepest".
  EXPECT_EQ((*events->result)->scannedItems, 6 * kLevels + 1);
  // The root, and "a", "z" and "d" for each level: 3 * 1200 + 1 = 3601.
  EXPECT_EQ((*events->result)->scannedDirectories, 3 * kLevels + 1);
  ASSERT_EQ(events->matches.size(), 1u);
  EXPECT_EQ(events->matches[0].item.url().native(), chain.deepest().native());
}

// A folder moved away and replaced while the walk is below it is not walked through on the way
// back: the walk reopens what it closed only when each folder on the way is still the one it saw.
TEST(FileSearchTest, AFolderSwappedBelowTheWalkIsNotFollowedBack) {
  constexpr int kLevels = 120;
  TempDir dir;
  fs::path level = dir.path();
  fs::path swapped;
  // Each level has a side folder "a" besides the "d" that leads on, so folders can still be
  // waiting at upper levels when the walk reaches the bottom.
  for (int depth = 0; depth < kLevels; ++depth) {
    fs::create_directory(level / "a");
    std::ofstream(level / "a" / "f");
    level /= "d";
    fs::create_directory(level);
    // At depth 10 the path has eleven "d"s; 109 of the 120 levels lie below it.
    if (depth == 10) swapped = level;
  }
  fs::path standIn = dir.mkdir("stand-in");
  for (int depth = 11; depth < kLevels; ++depth) {
    fs::create_directory(standIn / "a");
    std::ofstream(standIn / "a" / "decoy");
    standIn /= "d";
    fs::create_directory(standIn);
  }
  // The folder's identity rather than its path tells the factory when the walk has arrived at the
  // bottom.
  const auto bottom = OpenFolder::open(level)->identity();
  ASSERT_TRUE(bottom);
  bool swappedIn = false;
  FileSearch::ReaderFactory factory = [&](const OpenFolder& folder) {
    // The swap is made once, at the moment the deepest folder is about to be read, when everything
    // above it has already been passed.
    if (!swappedIn && folder.identity() == bottom) {
      swappedIn = true;
      fs::rename(swapped, dir / "moved");
      fs::rename(dir / "stand-in", swapped);
    }
    return folder.reader();
  };
  auto query = plainQuery(dir.path());
  query.excludeMasks = "stand-in";
  auto events = runSearch(query, factory);
  // Without the swap the check for decoys would pass and prove nothing.
  EXPECT_TRUE(swappedIn);
  for (const auto& match : events->matches) EXPECT_NE(match.item.name(), "decoy") << match.item.url();
  EXPECT_TRUE(events->result->has_value());
}

// Installs a manual clock that no test here advances. No time passes for a search, so batches
// depend on the number of matches alone and the exact order of events can be checked.
class StandingClock : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setShared(std::make_shared<ManualClock>()); }
  void TearDown() override { Clock::setShared(nullptr); }
};

TEST_F(StandingClock, MatchesArriveInBatchesOfTwoHundred) {
  TempDir dir;
  for (int i = 0; i < 450; ++i) dir.write("f" + std::to_string(i), "m");
  auto query = plainQuery(dir.path());
  query.contentText = "m";
  auto events = runSearch(query);
  // 450 matches make two full batches and a rest of 50. Each batch is followed by a progress
  // report, and the completion comes last.
  EXPECT_EQ(events->order, (std::vector<std::string>{"M200", "P", "M200", "P", "M50", "P", "C"}));
  EXPECT_EQ(events->progress.back().matches, 450);
  EXPECT_EQ((*events->result)->hits, 450);
  EXPECT_EQ(events->progress.front().elapsed, 0);

  // The item-only form hands over the same batches.
  std::atomic<int> items{0};
  DispatchSemaphore done(0);
  auto search = FileSearch::make(query);
  search->start(
      *callbackQueue(), FileSearch::OnBatch([&](std::vector<FileItem> batch) { items += static_cast<int>(batch.size()); }),
      [](FileSearchProgress) {}, [&](auto) { done.signal(); });
  ASSERT_TRUE(done.wait(120));
  EXPECT_EQ(items.load(), 450);
}

TEST_F(StandingClock, CancellingBeforeStart) {
  TempDir dir;
  dir.write("a.txt", "x");
  auto events = finish(startSearch(plainQuery(dir.path()), {}, {}, true));
  // Even a search cancelled before it starts reports progress once and completes once.
  EXPECT_EQ(events->order, (std::vector<std::string>{"P", "C"}));
  EXPECT_EQ(events->progress[0].scannedDirectories, 0);
  EXPECT_EQ(events->result->error().description(), "Search cancelled.");
}

TEST_F(StandingClock, CancellingFromProgress) {
  TempDir dir;
  // Each folder holds exactly one full batch, so the first one read delivers its matches without
  // help from the second.
  for (const char* folder : {"one", "two"}) {
    for (int i = 0; i < 200; ++i) dir.write(std::string(folder) + "/f" + std::to_string(i), "m");
  }
  // The walk waits before its third folder until the cancel has been made.
  DispatchSemaphore cancelled(0);
  std::atomic<int> opened{0};
  auto factory = [&](const OpenFolder& folder) {
    // The root is opened first and then one of the two folders; the third opening is the other
    // one. Without the wait the walk could read it before the cancel is made, and a second batch
    // might appear.
    if (++opened == 3) cancelled.wait(120);
    return folder.reader();
  };
  auto query = plainQuery(dir.path());
  query.contentText = "m";
  auto events = finish(startSearch(query, factory, [&](FileSearch& search, const FileSearchProgress&) {
    // Cancel first, then signal: once the walk goes on, the cancel is already in place.
    search.cancel();
    cancelled.signal();
  }));
  // One batch with its report, then a last report and the completion. The other folder's 200 files
  // add nothing.
  EXPECT_EQ(events->order, (std::vector<std::string>{"M200", "P", "P", "C"}));
  EXPECT_EQ(events->progress.back().matches, 200);
  EXPECT_EQ(events->result->error().description(), "Search cancelled.");
}

TEST(FileSearchTest, ADroppedSearchStillCompletes) {
  TempDir dir;
  dir.write("a.txt", "x");
  auto started = startSearch(plainQuery(dir.path()));
  // The caller's only reference goes while the search may still be running, so the search has to
  // keep itself alive until it completes. The pointer that finish gets is empty, and its count is
  // 0 from the start.
  started.search.reset();
  auto events = finish(std::move(started));
  EXPECT_EQ(events->matches.size(), 1u);
}

TEST(FileSearchTest, TheWholeComputerWalksEveryLocalVolumeOnceAndNoPseudoFileSystem) {
  std::string exclude;
  DIR* top = ::opendir("/");
  ASSERT_NE(top, nullptr);
  while (dirent* entry = ::readdir(top)) {
    const std::string name = entry->d_name;
    // Left out of the exclude list on purpose: only the search itself can now keep the walk from
    // entering them.
    if (name == "." || name == ".." || name == "proc" || name == "sys") continue;
    exclude += name + ";";
  }
  ::closedir(top);
  auto query = plainQuery("/");
  query.excludeMasks = exclude;
  auto events = runSearch(query);
  ASSERT_TRUE(events->result->has_value());
  // Just the root. Entering /proc or /sys would have raised the count.
  EXPECT_EQ((*events->result)->scannedDirectories, 1);

  // Every volume's own entries are left out: what is walked is the volumes' roots.
  query.scope = SearchScope::mac;
  query.useSpotlight = true;
  query.excludeMasks = "*";
  // The plan is worked out here as well, so that the roots can be inspected and counted against
  // the walk below.
  const SearchPlan plan = SearchPlanner::resolve(query);
  ASSERT_FALSE(plan.roots.empty());
  EXPECT_EQ(plan.roots.front(), "/");
  EXPECT_TRUE(plan.stayOnVolume);
  for (const auto& root : plan.roots) {
    for (const char* system : {"/proc", "/sys", "/dev"}) {
      // The slash is added before comparing, so a name that merely begins with "/dev" is not taken
      // for something below it.
      EXPECT_FALSE(root.native() == system || root.native().starts_with(std::string(system) + "/")) << root;
    }
  }
  events = runSearch(query);
  ASSERT_TRUE(events->result->has_value());
  // With every entry excluded, each root is read and nothing below it, so the two numbers must
  // agree.
  EXPECT_EQ((*events->result)->scannedDirectories, static_cast<std::int64_t>(plan.roots.size()));
  EXPECT_EQ((*events->result)->note, "Spotlight index unavailable; searching every local volume folder by folder");
  EXPECT_EQ((*events->result)->engine, "Folder by folder");
}

// Mounts of this test's own, in the private mount namespace the test run has (skipped without
// the right to mount).
class MountedVolumes : public ::testing::Test {
 protected:
  void TearDown() override {
    // In reverse order, so that a nested mount goes before the one it lies in. MNT_DETACH takes it
    // out of the tree even while something still uses it.
    for (auto point = mounted.rbegin(); point != mounted.rend(); ++point) ::umount2(point->c_str(), MNT_DETACH);
  }
  // Makes the mount point, mounts there and remembers it for TearDown. Returns false when the
  // mount fails, and then there is nothing to undo.
  bool mount(const fs::path& point, const char* type, const char* source = "sorvex-test", unsigned long flags = 0) {
    fs::create_directories(point);
    if (::mount(source, point.c_str(), type, flags, nullptr) != 0) return false;
    mounted.push_back(point);
    return true;
  }
  TempDir dir;
  std::vector<fs::path> mounted;
};

// A link is judged by the volume it lies on: one on the volume is followed wherever it leads.
TEST_F(MountedVolumes, AVolumeSearchStaysOnItsVolumeAndJudgesLinksWhereTheyLie) {
  const fs::path volume = dir / "volume";
  // The first mount shows whether the right is there; the later ones may then be asserted.
  if (!mount(volume, "tmpfs")) GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN";
  ASSERT_TRUE(mount(volume / "nested", "tmpfs"));
  dir.write("volume/inner.txt");
  dir.write("volume/own/x.txt");
  // Written after the mounts are in place, so each file lands on the volume mounted at its path
  // and not in a folder hidden below it.
  dir.write("volume/nested/n.txt");
  dir.write("outside/o.txt");
  dir.write("outside/sub/p.txt");
  fs::create_directory_symlink(volume / "own", volume / "to-own");
  fs::create_directory_symlink(volume / "nested", volume / "to-nested");
  fs::create_directory_symlink(dir / "outside", volume / "to-outside");

  auto query = plainQuery(volume, "*.txt");
  query.scope = SearchScope::volume;
  query.followSymlinks = true;
  // "nested/n.txt" is missing because the walk would cross into another mount, yet
  // "to-nested/n.txt" is found, since that link lies on the volume. Behind "to-outside" the
  // folder's own file is found, but "sub" lies on the outer volume and is not entered.
  EXPECT_EQ(runSearch(query)->relative(volume),
            (Names{"inner.txt", "own/x.txt", "to-own/x.txt", "to-nested/n.txt", "to-outside/o.txt"}));
  // Without the tie to one volume both are entered: "nested/n.txt" and "to-outside/sub/p.txt" join
  // the list.
  query.scope = SearchScope::subfolders;
  EXPECT_EQ(runSearch(query)->relative(volume),
            (Names{"inner.txt", "own/x.txt", "to-own/x.txt", "nested/n.txt", "to-nested/n.txt", "to-outside/o.txt",
                   "to-outside/sub/p.txt"}));
}

TEST_F(MountedVolumes, TheWholeComputerTakesEveryLocalVolumeOnce) {
  const fs::path volume = dir / "volume";
  if (!mount(volume, "tmpfs")) GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN";
  ASSERT_TRUE(mount(volume / "nested", "tmpfs"));
  // Mounted at an ordinary place, so it can only be recognised by its type.
  ASSERT_TRUE(mount(dir / "kernel", "proc", "proc"));
  // Shows the same folder as `volume` a second time, so it must not become a root of its own.
  ASSERT_TRUE(mount(dir / "bound", nullptr, volume.c_str(), MS_BIND));

  auto query = plainQuery("/");
  query.scope = SearchScope::mac;
  const auto roots = SearchPlanner::resolve(query).roots;
  auto has = [&](const fs::path& path) { return std::ranges::find(roots, path) != roots.end(); };
  EXPECT_TRUE(has(volume));
  EXPECT_TRUE(has(volume / "nested"));
  EXPECT_FALSE(has(dir / "kernel"));
  EXPECT_FALSE(has(dir / "bound"));

  // In each line the third field is the device, the fourth the folder of it that is shown and the
  // fifth the place where it is shown. Repeated devices are what the cases below turn on.
  const auto table = parseMountInfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 0:6 / /sys rw - sysfs sysfs rw\n"
      "25 24 0:7 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "26 22 0:8 / /dev rw - devtmpfs udev rw\n"
      "27 26 0:9 / /dev/shm rw - tmpfs tmpfs rw\n"
      "28 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "29 22 0:10 / /mnt/share rw - nfs4 server:/export rw\n"
      "30 22 0:11 / /tmp rw - tmpfs tmpfs rw\n"
      "31 22 8:3 / /data rw - btrfs /dev/sda3 rw\n"
      "32 22 0:12 / /mnt/remote rw - fuse.sshfs user@host: rw\n"
      "33 22 8:3 / /data rw - btrfs /dev/sda3 rw\n"
      // Folders that another mount shows already: each place is walked once.
      "34 22 8:1 /srv/site /www rw - ext4 /dev/sda1 rw\n"
      "35 22 8:2 /u/shared /shared rw - ext4 /dev/sda2 rw\n"
      "36 22 8:3 / /data-again rw - btrfs /dev/sda3 rw\n"
      "37 22 8:4 /x /x-first rw - ext4 /dev/sdb1 rw\n"
      "38 22 8:4 / /disk rw - ext4 /dev/sdb1 rw\n"
      // Shown nowhere else: /home hides what / holds there, and a folder bound onto itself is
      // what its place shows.
      "39 22 8:1 /home/old /oldhome rw - ext4 /dev/sda1 rw\n"
      "40 22 8:1 /opt /opt rw - ext4 /dev/sda1 rw\n"
      "41 22 8:1 /opt/app /app rw - ext4 /dev/sda1 rw\n");
  // Network file systems are left out, and /dev/shm goes with /dev although /tmp, a tmpfs as well,
  // stays. /data is mounted twice but listed once. /disk wins over the earlier /x-first because it
  // shows the whole of 8:4, and /app is covered by /opt.
  EXPECT_EQ(SearchPlanner::localVolumes(table),
            (std::vector<fs::path>{"/", "/home", "/tmp", "/data", "/disk", "/oldhome", "/opt"}));
}

// The whole computer in a world of this test's own (a tmpfs made the root of a private mount
// namespace): a folder bound to a second place on its volume and to a place on another volume is
// walked once, and a folder that only a bind mount still shows is walked there.
TEST(FileSearchTest, TheWholeComputerWalksABindMountedFolderOnce) {
  // The ordinary run only starts this test again in a mount namespace of its own and passes on how
  // that went. Everything below runs in that second process.
  if (!testing::inSeparateRun()) {
    const auto run = testing::runSeparately(testing::Mounts::ownNamespace);
    if (run == testing::SeparateRun::unavailable) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(run, testing::SeparateRun::passed) << "the run in its own mount namespace failed (see its output)";
    return;
  }
  // Mounted over /tmp of this namespace alone, it leaves nothing behind.
  const std::string world = "/tmp";
  ASSERT_EQ(::mount("sorvex-test", world.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // "old" receives the former root, "proc" and "vol" are mounted on later, and "bound" and "seen"
  // become the targets of bind mounts.
  for (const char* folder : {"old", "proc", "tmp", "vol", "bound", "seen"}) {
    ASSERT_EQ(::mkdir((world + "/" + folder).c_str(), 0755), 0);
  }
  ASSERT_EQ(::chdir(world.c_str()), 0);
  // Called by number, as the C library has no wrapper for it. Afterwards the tmpfs is "/" and the
  // former root hangs at "/old".
  if (::syscall(SYS_pivot_root, ".", "old") != 0) GTEST_SKIP() << "pivot_root: " << std::strerror(errno);
  ASSERT_EQ(::chdir("/"), 0);
  // Takes the machine's own file systems out of this world, so only what is mounted here can be
  // found.
  ASSERT_EQ(::umount2("/old", MNT_DETACH), 0);
  // The former /proc went with the old root, and the mount table is read through it.
  ASSERT_EQ(::mount("proc", "/proc", "proc", 0, nullptr), 0);

  ASSERT_EQ(::mount("sorvex-test", "/vol", "tmpfs", 0, "size=1m"), 0);
  for (const char* folder : {"/vol/shared", "/vol/again", "/vol/deep"}) ASSERT_EQ(::mkdir(folder, 0755), 0);
  std::ofstream("/vol/shared/needle.txt") << "x";
  std::ofstream("/vol/deep/needle.txt") << "x";
  ASSERT_EQ(::mount("/vol/shared", "/vol/again", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount("/vol/shared", "/bound", nullptr, MS_BIND, nullptr), 0);
  // Bound before the next mount hides "/vol/deep". From then on "/seen" is the only place that
  // still shows the needle in it.
  ASSERT_EQ(::mount("/vol/deep", "/seen", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount("sorvex-test", "/vol/deep", "tmpfs", 0, "size=1m"), 0);

  auto query = plainQuery("/", "needle.txt");
  query.scope = SearchScope::mac;
  auto events = runSearch(query);
  ASSERT_TRUE(events->result && events->result->has_value());
  // A list and not a set, so a file found twice would be seen.
  std::vector<std::string> found;
  for (const auto& match : events->matches) found.push_back(match.item.url().native());
  std::ranges::sort(found);
  // The shared folder counts once, at its own place and not at "/vol/again" or "/bound". The
  // hidden one is found where the bind mount shows it.
  EXPECT_EQ(found, (std::vector<std::string>{"/seen/needle.txt", "/vol/shared/needle.txt"}));
}
// Hands every query a fixed list of paths, then ends as told.
struct FakeBackend {
  std::vector<std::string> paths;
  std::optional<FileSearchError> error;
  // Shared by all copies, so the test can read the stops made on queries that came from a copied
  // backend.
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);

  // The backend works on a copy of this struct. Paths changed later have no effect until backend()
  // is called again and its result installed.
  SpotlightBackend backend() const {
    // The query text and the folders are ignored, so whatever does not belong in the result must
    // be dropped by the search itself.
    return [*this](const std::string&, const std::vector<fs::path>&, auto onPaths, auto onEnd) {
      struct Query : SpotlightQuery {
        std::shared_ptr<std::atomic<int>> stops;
        void stop() override { ++*stops; }
      };
      auto query = std::make_unique<Query>();
      query->stops = stops;
      // Paths and end are delivered before the query is even returned, so the search has to cope
      // with an end that comes ahead of its handle.
      onPaths(paths);
      onEnd(error);
      return query;
    };
  }
};

// Makes every path look indexed, so the Spotlight way is taken on any machine. Both replacements
// are cleared afterwards; a test installs its own backend.
class SpotlightBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSearch::setIndexState([](const fs::path&) { return SpotlightIndexState::enabled; });
  }
  void TearDown() override {
    FileSearch::setIndexState(nullptr);
    SpotlightSearch::setBackend(nullptr);
  }
};

TEST_F(SpotlightBranch, ScreensTheIndexPaths) {
  TempDir dir;
  // Makes "cache" the user's cache folder, which skipLibraryCaches is to leave out.
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").native());
  for (const char* name : {"keep.txt", "node_modules/x.txt", ".hid/x.txt", "ex/x.txt", "p.app/x.txt", "cache/x.txt",
                           ".dot.txt", "empty.txt"}) {
    dir.write(name, std::string(name) == "empty.txt" ? "" : "a word");
  }
  // The length is given because the text begins with a null byte, which would otherwise end it at
  // once. The null also makes the file binary.
  dir.write("bin.dat", std::string("\0word", 5));
  FakeBackend fake;
  for (const char* name : {"keep.txt", "node_modules/x.txt", "node_modules", ".hid/x.txt", "ex/x.txt", "p.app/x.txt",
                           "cache/x.txt", ".dot.txt", "empty.txt", "bin.dat", "gone.txt"}) {
    // "gone.txt" is reported but was never written: an index may lag behind the disk.
    fake.paths.push_back((dir / name).native());
  }
  fake.paths.push_back("/proc/self/status");
  fake.paths.push_back("/Volumes/Other/keep.txt");
  SpotlightSearch::setBackend(fake.backend());

  auto query = plainQuery(dir.path());
  query.scope = SearchScope::mac;
  query.useSpotlight = true;
  // Lets the "node_modules" folder itself match, while the file inside it is still dropped.
  query.includeDirectories = true;
  query.skipNodeModules = true;
  query.skipLibraryCaches = true;
  query.excludeMasks = "ex";
  auto events = runSearch(query);
  ASSERT_TRUE(events->result->has_value());
  EXPECT_EQ((*events->result)->engine, "Spotlight");
  // Counted before screening: the 11 names in the loop and the two paths added after it.
  EXPECT_EQ((*events->result)->scannedItems, 13);
  EXPECT_EQ((*events->result)->scannedDirectories, 0);
  // Four of the thirteen remain. The others are hidden, excluded, in a package, the cache or
  // "node_modules", missing, or outside the places a search goes.
  EXPECT_EQ(events->relative(dir.path()), (Names{"keep.txt", "node_modules", "empty.txt", "bin.dat"}));

  query.contentText = "word";
  query.includeDirectories = false;
  events = runSearch(query);
  std::map<std::string, bool> spotlightOnly;
  for (const auto& match : events->matches) {
    spotlightOnly[match.item.url().lexically_relative(dir.path()).native()] = match.spotlightOnly;
  }
  // True marks a match that rests on the index alone. The word was read in "keep.txt"; the empty
  // file and the binary one could not confirm it and are kept as the index gave them.
  EXPECT_EQ(spotlightOnly, (std::map<std::string, bool>{{"keep.txt", false}, {"empty.txt", true}, {"bin.dat", true}}));
  EXPECT_EQ((*events->result)->binarySkipped, 1);
  // Two searches have run, and the counter is shared between their queries.
  EXPECT_GE(*fake.stops, 2);

  query.scope = SearchScope::volume;
  query.root = "/";
  query.contentText.reset();
  fake.paths = {"/Volumes/Other/keep.txt", (dir / "keep.txt").native()};
  // Installed again because the earlier backend still holds the old list of paths.
  SpotlightSearch::setBackend(fake.backend());
  events = runSearch(query);
  EXPECT_EQ(events->relative(dir.path()), (Names{"keep.txt"}));
}

TEST_F(SpotlightBranch, AFailedQueryCompletesWithItsNote) {
  TempDir dir;
  dir.write("a.txt", "x");
  // Delivers its one path and then fails, so a match is already there when the error comes.
  FakeBackend fake{{(dir / "a.txt").native()}, FileSearchError::spotlight("boom")};
  SpotlightSearch::setBackend(fake.backend());
  auto query = plainQuery(dir.path());
  query.scope = SearchScope::mac;
  query.useSpotlight = true;
  auto events = runSearch(query);
  ASSERT_TRUE(events->result->has_value());
  // The failure becomes a note on a successful result, and the match that came before it is kept.
  EXPECT_EQ((*events->result)->note, "Spotlight search failed: boom");
  EXPECT_EQ(events->matches.size(), 1u);

  // With no backend set the query cannot start, which also ends in a note and not in an error.
  SpotlightSearch::setBackend(nullptr);
  events = runSearch(query);
  EXPECT_EQ((*events->result)->note, "Spotlight search failed: Spotlight did not start the query");
}

// Matches wait on the caller's queue until it takes them. A bounded search stops making them at
// its bound however far behind its caller is, so what waits is never more than the caller counted:
// the caller's queue here takes nothing until the walk has ended.
TEST(FileSearchTest, ABoundedSearchMakesNoMoreThanItsBoundWhileItsCallerWaits) {
  TempDir dir;
  for (int i = 0; i < 400; ++i) dir.write("short/f" + std::to_string(i));
  std::string deep = "deep";
  // 18 folders with names of 200 characters: 18 * 201 = 3618 characters a path, so some 28 of them
  // fill 100 KiB long before the 2000 matches allowed.
  for (int level = 0; level < 18; ++level) deep += "/" + std::string(200, 'x');
  for (int i = 0; i < 200; ++i) dir.write(deep + "/f" + std::to_string(i));
  std::string lines;
  for (int line = 0; line < 20; ++line) lines += "a needle in line " + std::to_string(line) + "\n";
  for (int i = 0; i < 60; ++i) dir.write("hits/f" + std::to_string(i) + ".txt", lines);

  // One case: where to search, for what and under which bound. `found` is the most there can be,
  // and `overHeld` tells whether the bytes are expected to end the search.
  struct Shape {
    const char* name;
    std::string folder;
    std::optional<std::string> text;
    FileSearch::Bound bound;
    std::size_t found;  // without a bound
    bool overHeld;
  };
  const Shape shapes[] = {
      {"short names, bounded by count", "short", std::nullopt, {.maxMatches = 50}, 400, false},
      {"short names, bound above what there is", "short", std::nullopt, {.maxMatches = 1000, .maxBytes = 8u << 20}, 400,
       false},
      {"3.6 KB paths, bounded by bytes", "deep", std::nullopt, {.maxMatches = 2000, .maxBytes = 100u << 10}, 219, true},
      {"content hits, bounded by bytes", "hits", "needle", {.maxMatches = 2000, .maxBytes = 32u << 10}, 60, true},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    FileSearchQuery query = plainQuery(dir / shape.folder);
    query.contentText = shape.text;
    // Above the 20 hits each file has, so none is cut and each match weighs its full size.
    query.maxHitsPerFile = 100;
    query.includeDirectories = !shape.text;
    auto events = std::make_shared<Events>();
    // A queue of its own, because it is blocked on purpose and would hold up the callbacks of
    // other searches.
    auto queue = DispatchQueue::makeSerial("test.search.bounded");
    auto release = std::make_shared<DispatchSemaphore>(0);
    // Goes in ahead of every callback and holds the serial queue, so batches pile up behind it.
    // Its wait is bounded, so a failing test does not block the queue forever.
    queue->async([release] { release->wait(testing::kPatience); });
    auto search = FileSearch::make(query);
    search->setBound(shape.bound);
    search->start(
        *queue,
        FileSearch::OnMatches([events](std::vector<FileSearchMatch> matches) {
          std::lock_guard guard(events->lock);
          events->matches.insert(events->matches.end(), matches.begin(), matches.end());
        }),
        [events](FileSearchProgress progress) {
          std::lock_guard guard(events->lock);
          events->progress.push_back(progress);
        },
        [events](std::expected<FileSearchProgress, FileSearchError> result) {
          {
            std::lock_guard guard(events->lock);
            events->result = result;
          }
          events->done.signal();
        });
    // The search lets go of itself once its completion is queued: all it made waits by then.
    std::weak_ptr<FileSearch> weak = search;
    search.reset();
    const bool walked = runMainUntil([&] { return weak.expired(); }, testing::kPatience);
    // Comes before the assertion, so that the queue is let go even if the walk did not end in
    // time.
    release->signal();
    ASSERT_TRUE(walked);
    ASSERT_TRUE(events->done.wait(testing::kPatience));
    queue->sync([] {});

    // The weight is summed from what was really handed over, independently of the search's own
    // count.
    std::size_t held = 0;
    for (const auto& match : events->matches) held += match.heldBytes();
    const std::size_t count = events->matches.size();
    // A part of the bound left at 0 gives nothing to compare with and is skipped.
    if (shape.bound.maxMatches > 0) {
      EXPECT_LE(count, static_cast<std::size_t>(shape.bound.maxMatches));
    }
    if (shape.bound.maxBytes > 0) {
      EXPECT_LE(held, shape.bound.maxBytes);
    }
    EXPECT_LE(count, shape.found);
    ASSERT_FALSE(events->progress.empty());
    EXPECT_EQ(events->progress.back().overHeld, shape.overHeld);
    ASSERT_TRUE(events->result.has_value());
    // Stopped by bytes, or by a count below what there is: 50 of 400 stops, 1000 of 400 does not.
    const bool stopped = shape.overHeld || (shape.bound.maxMatches > 0 &&
                                            static_cast<std::size_t>(shape.bound.maxMatches) < shape.found);
    if (stopped) {
      ASSERT_FALSE(*events->result);
      // A search ended by its bound reports itself as cancelled, though nobody called cancel.
      EXPECT_EQ(events->result->error().kind, FileSearchError::Kind::cancelled);
      if (!shape.overHeld) {
        // When the count alone stops it, the bound is met exactly: 50 matches, not merely at most
        // 50.
        EXPECT_EQ(count, static_cast<std::size_t>(shape.bound.maxMatches));
      }
    } else {
      EXPECT_TRUE(*events->result);
      EXPECT_EQ(count, shape.found);
    }
  }
}

}  // namespace
}  // namespace sorvex
