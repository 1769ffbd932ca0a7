/*
 * Checks what an agent can read of the file system: windows of a file as text, folder listings and
 * searches. Reading returns its result directly, while list and search deliver theirs to a
 * callback, so the helpers run the main queue until it has arrived. Each test builds its own
 * temporary folder and compares exact texts, byte counts and flags. The timeout test replaces the
 * shared clock with one it moves by hand, so the time limit does not depend on the machine's
 * speed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "SorvexCore/Agent/AgentFileAccess.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// A failed read is reported with its message and gives an empty chunk, so the caller's remaining
// checks still run.
AgentTextChunk read(const fs::path& path, std::int64_t offset, std::int64_t maxBytes) {
  auto chunk = AgentFileAccess::readText(path.string(), offset, maxBytes);
  EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().message);
  return chunk.value_or(AgentTextChunk{});
}

TEST(AgentFileAccessTest, WindowsAreClampedToTheFile) {
  testing::TempDir dir;
  auto ten = dir.write("ten", "0123456789");
  // An offset past the end moves back to the size, 10, and gives an empty window that counts as
  // the end of the file.
  EXPECT_EQ(read(ten, 100, 5), (AgentTextChunk{ten.string(), 10, 0, 10, "", false, true}));
  // A negative offset starts at 0; it does not count from the end.
  EXPECT_EQ(read(ten, -10, 3), (AgentTextChunk{ten.string(), 0, 3, 10, "012", false, false}));
  // A window of no bytes is raised to one, so a caller reading in steps always moves forward.
  EXPECT_EQ(read(ten, 4, 0).bytesRead, 1);
  EXPECT_EQ(read(ten, 4, 100), (AgentTextChunk{ten.string(), 4, 6, 10, "456789", false, true}));

  auto big = dir.write("big", std::string(300000, 'a'));
  // The request is lowered to maxReadBytes, which is less than the file's 300,000 bytes, so the
  // end is not reached.
  EXPECT_EQ(read(big, 0, 10000000).bytesRead, AgentFileAccess::maxReadBytes);
  EXPECT_EQ(read(big, 0, 1000000).eof, false);
}

TEST(AgentFileAccessTest, WindowsNeverSplitACharacter) {
  testing::TempDir dir;
  // "ab€cd": the euro sign is three bytes, at offsets 2 to 4.
  auto file = dir.write("euro", "ab\xE2\x82\xAC" "cd");
  // Four bytes take in "ab" and two of the euro sign's three. Those two are left for the next
  // window, so bytesRead is 2, not 4.
  auto first = read(file, 0, 4);
  EXPECT_EQ(first.bytesRead, 2);
  EXPECT_EQ(first.text, "ab");
  EXPECT_FALSE(first.eof);
  // Adding bytesRead to the offset gives 2, where the euro sign begins, so windows read one after
  // another neither lose nor repeat bytes.
  auto next = read(file, first.offset + first.bytesRead, 4);
  // The literal is split because "c" is a hex digit and would otherwise become part of the escape
  // before it.
  EXPECT_EQ(next.text, "\xE2\x82\xAC" "c");
  EXPECT_EQ(next.bytesRead, 4);

  // Starting inside the character: its continuation bytes are counted but not shown.
  auto inside = read(file, 3, 10);
  EXPECT_EQ(inside.text, "cd");
  // Two continuation bytes and "cd" make four. Offset 3 plus 4 is the file's size of 7, so the
  // count still leads to the end.
  EXPECT_EQ(inside.bytesRead, 4);
  EXPECT_TRUE(inside.eof);

  // The last window is not shortened; its cut character makes it Latin-1.
  auto cut = dir.write("cut", "ab\xE2\x82");
  auto last = read(cut, 0, 100);
  EXPECT_EQ(last.bytesRead, 4);
  // In Latin-1 each byte is a character of its own: E2 becomes C3 A2 and 82 becomes C2 82. The
  // text is thus six bytes long, while bytesRead counts the four in the file.
  EXPECT_EQ(last.text, "ab\xC3\xA2\xC2\x82");
  EXPECT_FALSE(last.looksBinary);
}

// The tail is how many bytes at the end belong to a character that has begun but is not complete.
// It is 0 after a whole character, and also for stray continuation bytes or F8, which waiting for
// more bytes would not complete. Empty input has no answer.
TEST(AgentFileAccessTest, TailOfAnUnfinishedCharacter) {
  struct Case {
    std::string bytes;
    std::optional<std::int64_t> tail;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},       {"a", 0},          {"\xC3", 1},          {"\xC3\xA9", 0},
      {"\xE2\x82", 2},          {"\xE2", 1},       {"\xE2\x82\xAC", 0},  {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},  {"\x80\x80\x80\x80", 0}, {"\xF8", 0},   {"\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentFileAccess::incompleteUTF8Tail(c.bytes), c.tail) << c.bytes.size();
}

TEST(AgentFileAccessTest, BinaryDetection) {
  auto withControls = [](int count) {
    std::string bytes(100, 'a');
    // Puts control bytes at 0, 10, 20 and so on, so in 100 bytes the count is also the percentage.
    for (int i = 0; i < count; ++i) bytes[static_cast<std::size_t>(i) * 10] = '\x01';
    return bytes;
  };
  // Five in a hundred is still text, six is binary.
  EXPECT_FALSE(AgentFileAccess::decode(withControls(5)).second);
  EXPECT_TRUE(AgentFileAccess::decode(withControls(6)).second);
  // A single zero byte is enough, whatever the share of control bytes.
  EXPECT_TRUE(AgentFileAccess::decode(std::string("a\0b", 3)).second);
  // Tab, newline, form feed, carriage return and escape are ordinary in text and do not count,
  // even when there is nothing else.
  EXPECT_FALSE(AgentFileAccess::decode("\t\n\f\r\x1B\t\n\f\r\x1B").second);
  EXPECT_EQ(AgentFileAccess::decode(""), std::pair(std::string(), false));
  // Invalid UTF-8 that looks binary is shown with replacement characters.
  EXPECT_EQ(AgentFileAccess::decode(std::string("\xFF\0", 2)), std::pair(std::string("\xEF\xBF\xBD\0", 4), true));
  // Invalid UTF-8 that does not look binary is taken as Latin-1, where E9 is "é".
  EXPECT_EQ(AgentFileAccess::decode("caf\xE9"), std::pair(std::string("caf\xC3\xA9"), false));

  // A file read whole is shown and judged as its bytes are decoded.
  testing::TempDir dir;
  for (const auto& bytes : {withControls(5), withControls(6), std::string("a\0b", 3), std::string("caf\xC3\xA9 \x01"),
                            std::string("caf\xE9"), std::string("\xFF\0", 2)}) {
    // 1000 bytes is more than any of these files holds, so the window covers the whole file and no
    // character is cut at its end.
    auto chunk = AgentFileAccess::readText(dir.write("file", bytes).string(), 0, 1000);
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(std::pair(chunk->text, chunk->looksBinary), AgentFileAccess::decode(bytes)) << bytes;
  }
}

TEST(AgentFileAccessTest, WhatCannotBeRead) {
  testing::TempDir dir;
  auto folder = dir.mkdir("folder");
  auto message = [](const fs::path& path) {
    auto chunk = AgentFileAccess::readText(path.string(), 0, 10);
    return chunk ? std::string("(read)") : chunk.error().message;
  };
  EXPECT_EQ(message(folder), folder.string() + " is a directory; use list_panel to list it");
  EXPECT_EQ(message(dir / "missing"), "No such file: " + (dir / "missing").string());
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the kind of
  // file must be found out without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(message(dir / "fifo"), (dir / "fifo").string() + " is not a regular file; read_text reads only regular files");
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  // The link is followed to judge the file, but the message names the path that was asked for.
  EXPECT_EQ(message(dir / "to-fifo"),
            (dir / "to-fifo").string() + " is not a regular file; read_text reads only regular files");
  // This device never ends, so it must be refused by its kind, not by its size.
  EXPECT_EQ(message("/dev/zero"), "/dev/zero is not a regular file; read_text reads only regular files");
}

// The outer optional is empty until the callback has run; the inner expected then tells a listing
// from an error.
struct Listed {
  std::optional<std::expected<AgentDirectoryListing, DirectoryListerError>> result;
  bool onMain = false;
};

Listed list(const fs::path& path, std::int64_t maxEntries, bool showHidden) {
  Listed listed;
  AgentFileAccess::list(path.string(), maxEntries, showHidden, [&](auto result) {
    listed.onMain = isMainThread();
    listed.result = std::move(result);
  });
  // The callback arrives through the main queue, which moves only while the test runs it.
  EXPECT_TRUE(runMainUntil([&] { return listed.result.has_value(); }, testing::kPatience));
  return listed;
}

TEST(AgentFileAccessTest, ListingOrderAndCounts) {
  testing::TempDir dir;
  for (auto name : {"file10", "file2", ".hidden", "B"}) dir.write(name);
  dir.mkdir("zdir");
  auto listed = list(dir.path(), 10, false);
  ASSERT_TRUE(listed.result && *listed.result);
  EXPECT_TRUE(listed.onMain);
  const auto& listing = **listed.result;
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) {
    names.push_back(entry.name);
    EXPECT_FALSE(entry.isMarked);
  }
  // Folders come first, names starting with a dot are left out, and numbers compare by value, so
  // file2 comes before file10.
  EXPECT_EQ(names, (std::vector<std::string>{"zdir", "B", "file2", "file10"}));
  EXPECT_EQ(listing.totalEntries, 4);
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(listing.path, dir.path().string());

  // With room for no entries the count is still complete: the four visible ones and .hidden.
  auto none = list(dir.path(), 0, true);
  EXPECT_TRUE((*none.result)->entries.empty());
  EXPECT_EQ((*none.result)->totalEntries, 5);
  EXPECT_TRUE((*none.result)->truncated);

  auto missing = list(dir / "missing", 10, false);
  ASSERT_TRUE(missing.result && !*missing.result);
  EXPECT_EQ(missing.result->error().kind, DirectoryListerError::Kind::cannotOpen);
  // A failure also comes through the callback on the main thread.
  EXPECT_TRUE(missing.onMain);
}

TEST(AgentFileAccessTest, AHugeFolderStopsAtTheCollectLimit) {
  testing::TempDir dir;
  auto folder = dir.mkdir("many");
  testing::writeNumberedFiles(folder, "", 60000);
  auto listed = list(folder, 3, false);
  ASSERT_TRUE(listed.result && *listed.result);
  const auto& listing = **listed.result;
  // Reading may go somewhat past the limit before it stops, so the total has a lower and an upper
  // bound here, not an exact value.
  EXPECT_GE(listing.totalEntries, AgentFileAccess::listingCollectLimit);
  EXPECT_LT(listing.totalEntries, 60000);  // reading stopped early
  EXPECT_EQ(listing.entries.size(), 3u);
  EXPECT_TRUE(listing.truncated);
}

struct Searched {
  std::optional<std::expected<AgentSearchResult, FileSearchError>> result;
};

// Without a text this is a search by name with an empty mask; the tests change the fields they are
// about.
AgentSearchRequest request(const fs::path& root) {
  return AgentSearchRequest{root.string(), "", std::nullopt, false, false, false, 200, 60, SearchScope::subfolders,
                            std::nullopt, std::nullopt, 5};
}

Searched search(const AgentSearchRequest& request) {
  Searched searched;
  AgentFileAccess::search(request, [&](auto result) { searched.result = std::move(result); });
  EXPECT_TRUE(runMainUntil([&] { return searched.result.has_value(); }, testing::kPatience));
  return searched;
}

TEST(AgentFileAccessTest, SearchLimitsAndHits) {
  testing::TempDir dir;
  dir.write("a.txt", "one needle\nneedle two\n");
  dir.write("sub/b.txt", "nothing");
  dir.write("sub/c.txt", "needle");
  auto byName = search(request(dir.path()));
  ASSERT_TRUE(byName.result && *byName.result);
  // The four are a.txt, sub, sub/b.txt and sub/c.txt.
  EXPECT_EQ((*byName.result)->matches.size(), 4u);  // folders match a name search
  EXPECT_TRUE((*byName.result)->hits.empty());

  auto limited = request(dir.path());
  // Zero is raised to one result, and the rest is reported as truncated.
  limited.maxResults = 0;
  auto one = search(limited);
  EXPECT_EQ((*one.result)->matches.size(), 1u);
  EXPECT_TRUE((*one.result)->truncated);

  auto content = request(dir.path());
  content.text = "needle";
  // Both lines of a.txt match, so one hit is kept and the file is listed in moreHits. The single
  // hit in sub/c.txt fits and is not.
  content.maxHitsPerFile = 1;
  auto found = search(content);
  ASSERT_TRUE(found.result && *found.result);
  const auto& result = **found.result;
  EXPECT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(result.hits.at((dir / "a.txt").string()).size(), 1u);
  EXPECT_TRUE(result.moreHits.contains((dir / "a.txt").string()));
  EXPECT_FALSE(result.moreHits.contains((dir / "sub/c.txt").string()));

  auto folderOnly = request(dir.path());
  folderOnly.scope = SearchScope::folder;
  // Without descending, a.txt and the folder sub itself are what remains.
  EXPECT_EQ((*search(folderOnly).result)->matches.size(), 2u);

  auto invalid = request(dir.path());
  // An unclosed group does not compile; the error comes through the callback like any other
  // result.
  invalid.text = "(";
  invalid.regex = true;
  auto failed = search(invalid);
  ASSERT_TRUE(failed.result && !*failed.result);
  EXPECT_EQ(failed.result->error().kind, FileSearchError::Kind::invalidRegex);
}

TEST(AgentFileAccessTest, AFifoDoesNotStallAContentSearch) {
  testing::TempDir dir;
  dir.write("a.txt", "needle");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  auto content = request(dir.path());
  content.text = "needle";
  auto found = search(content);
  ASSERT_TRUE(found.result && *found.result);
  // The search must pass over the FIFO and finish; waiting for its content would use up the test's
  // patience.
  EXPECT_EQ((*found.result)->matches.size(), 1u);
}

TEST(AgentFileAccessTest, ATimedOutSearchSucceedsWithWhatItFound) {
  testing::TempDir dir;
  dir.write("found.txt", "x");
  // A long run of "a" before a final "b" makes the nested repetition try an enormous number of
  // ways to split the run, since none of them reaches the end.
  std::string runaway(1 << 20, 'a');
  runaway.back() = 'b';
  dir.write("slow.txt", runaway);
  auto clock = std::make_shared<ManualClock>();
  // Set before the search begins, so its start and its time limit are both taken from this clock.
  Clock::setShared(clock);
  // An expression that never finishes on that file holds the search until its time runs out.
  auto slow = request(dir.path());
  slow.text = "(a+)+$";
  slow.regex = true;
  slow.caseSensitive = true;
  slow.timeout = 0;  // counts as one second
  Searched searched;
  AgentFileAccess::search(slow, [&](auto result) { searched.result = std::move(result); });
  // Just under the one second that a timeout of 0 is raised to, so no result may have come yet.
  clock->advance(0.9);
  testing::drainMain();
  EXPECT_FALSE(searched.result.has_value());
  clock->advance(0.2);
  ASSERT_TRUE(runMainUntil([&] { return searched.result.has_value(); }, 60));
  // The clock is shared by the whole process, so it is put back before the checks that could end
  // the test early.
  Clock::setShared(nullptr);
  ASSERT_TRUE(*searched.result);
  EXPECT_TRUE((*searched.result)->timedOut);
  // Running out of time is reported separately from reaching the result limit.
  EXPECT_FALSE((*searched.result)->truncated);
  // Measured on the manual clock: 0.9 + 0.2.
  EXPECT_DOUBLE_EQ((*searched.result)->elapsed, 1.1);
}

}  // namespace
}  // namespace sorvex
