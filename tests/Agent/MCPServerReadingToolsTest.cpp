/*
 * Calls the tools through the server, with the fixture's call for the full answer, result for its
 * structured content and failure for the text of a refusal. One group of tests checks answers,
 * defaults and clamping. Another checks memory: MCPServer::workBytes gives the figure a request is
 * counted for, and searches, listings and panel snapshots must stay within it or be refused. For
 * that, NamedChain and showInBothPanels build folders with paths of several kilobytes and put them
 * in the panels. The last tests swap in a host that records requests and completes them at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "AgentToolFixture.h"
#include "SorvexCore/Agent/AgentFileAccess.h"
#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolArguments.h"
#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Commands/CommandOrigin.h"
#include "Support/ProcFiles.h"
#include "Support/StarNames.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MCPServerReadingToolsTest : public testing::AgentToolFixture {};

TEST_F(MCPServerReadingToolsTest, ReadTextWindowsAndHeaders) {
  // Two letters, a three-byte dash and six letters. The literal is split after \x93 because the c
  // that follows is a hex digit and would be read as part of the escape.
  auto file = dir.write("home/notes.txt", "ab\xE2\x80\x93" "cdefgh");  // 11 bytes
  // Four bytes from 0 would end inside the dash, which takes bytes 2 to 4, so the window stops
  // before it: 2 bytes read, next offset 2.
  auto first = call("read_text", {{"path", "notes.txt"}, {"max_bytes", 4}});
  EXPECT_EQ(first["structuredContent"], json({{"path", file.string()}, {"offset", 0}, {"bytes_read", 2},
                                               {"next_offset", 2}, {"file_size", 11}, {"eof", false},
                                               {"binary", false}, {"text", "ab"}}));
  // The end of the range in the heading is exclusive, the same number at which reading goes on.
  EXPECT_EQ(first["content"][0]["text"], file.string() + " bytes 0\u20132 of 11, continue at offset 2\n\nab");
  auto rest = result("read_text", {{"path", "notes.txt"}, {"offset", 2}});
  EXPECT_EQ(rest["text"], "\xE2\x80\x93" "cdefgh");
  // An offset past the end is held at the size, 11, and gives an empty window that is a success
  // and not an error.
  EXPECT_EQ(call("read_text", {{"path", "notes.txt"}, {"offset", 100}})["content"][0]["text"],
            file.string() + " bytes 11\u201311 of 11 (end of file)\n\n");
  // The offset is raised to 0 and the size to 1, so a single byte is read.
  EXPECT_EQ(result("read_text", {{"path", "notes.txt"}, {"offset", -10}, {"max_bytes", 0}})["bytes_read"], 1);

  // The length is needed: built from the pointer alone, the string would end at its leading NUL
  // and be empty.
  dir.write("home/blob", std::string("\0\1\2", 3));
  std::string blob = call("read_text", {{"path", "blob"}})["content"][0]["text"];
  EXPECT_EQ(blob.substr(0, blob.find('\n')), h("blob") + " bytes 0\u20133 of 3 (end of file), looks BINARY");
  EXPECT_EQ(failure("read_text", {{"path", "missing"}}), "No such file: " + h("missing"));
}

// Numbers as an agent writes them, parsed from the request line: beyond 64 bits they are held at
// the range's end and then clamped by the tool, never taken for absent.
TEST_F(MCPServerReadingToolsTest, NumbersBeyondTheRangeAreClampedNotIgnored) {
  // Ten one-byte characters, so that the offsets and counts below can be read off directly.
  auto file = dir.write("home/ten.txt", "0123456789");
  struct Case {
    // Kept as JSON text, so that the numbers go through the parser as those of a real request do.
    std::string arguments;
    std::int64_t offset;
    std::int64_t bytesRead;
  };
  // 9223372036854775808 is 2^63, one past the largest 64-bit signed integer. 18446744073709551621
  // is 2^64 + 5, which would give offset 5 if it wrapped round; held at the range's end it is then
  // cut to the file's size, 10. Fractions are cut, 3.9 to 3 and 2.9 to 2. An object or an array is
  // no number and counts as absent, so the whole file is read from 0.
  const Case cases[] = {
      {R"("offset": 1e300)", 10, 0},
      {R"("offset": 9223372036854775808)", 10, 0},
      {R"("offset": 18446744073709551621)", 10, 0},
      {R"("offset": -1e300)", 0, 10},
      {R"("max_bytes": -1e300)", 0, 1},
      {R"("max_bytes": 1e300)", 0, 10},
      {R"("offset": 3.9, "max_bytes": 2.9)", 3, 2},
      {R"("offset": {}, "max_bytes": [4])", 0, 10},
  };
  for (const auto& c : cases) {
    auto arguments = json::parse(R"({"path": "ten.txt", )" + c.arguments + "}");
    auto chunk = result("read_text", arguments);
    EXPECT_EQ(chunk["offset"], c.offset) << c.arguments;
    EXPECT_EQ(chunk["bytes_read"], c.bytesRead) << c.arguments;
  }
  // Clamped to no entries at all; the call after it shows that the folder does have some, and that
  // an absent limit is something else than a tiny one.
  EXPECT_TRUE(result("get_state", json::parse(R"({"max_entries": -1e300})"))["left"]["entries"].empty());
  EXPECT_FALSE(result("get_state")["left"]["entries"].empty());
}

TEST_F(MCPServerReadingToolsTest, TheDefaultReaderAnswersOnTheMainQueue) {
  // Also tells whether the completion has run: it stays empty until then, and the wait below looks
  // at that.
  std::optional<bool> onMain;
  std::string message;
  // Asks the host itself, without the server between, so the thread seen is the one on which the
  // host completes.
  host->readText(h("missing"), 0, 10, AgentFence(), [&](std::expected<AgentTextChunk, ScriptHostError> chunk) {
    onMain = isMainThread();
    if (!chunk) message = chunk.error().message;
  });
  ASSERT_TRUE(runMainUntil([&] { return onMain.has_value(); }, testing::kPatience));
  EXPECT_TRUE(*onMain);
  EXPECT_EQ(message, "No such file: " + h("missing"));
}

TEST_F(MCPServerReadingToolsTest, ReadTextWalksAWholeFile) {
  std::string contents;
  // Characters of two and three bytes in each line, so that a window's end can fall inside one.
  // The file has 408,890 bytes, and at 100,001 a window it takes at least five calls.
  for (int i = 0; i < 20000; ++i) contents += "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n";
  auto file = dir.write("home/long.txt", contents);
  std::string collected;
  std::int64_t offset = 0;
  for (bool eof = false; !eof;) {
    auto chunk = result("read_text", {{"path", file.string()}, {"offset", offset}, {"max_bytes", 100001}});
    collected += chunk["text"].get<std::string>();
    // Taken from the answer and not added up from max_bytes, since a window that would cut a
    // character ends earlier. A wrong offset would lose or repeat bytes in the text collected.
    offset = chunk["next_offset"];
    eof = chunk["eof"];
  }
  EXPECT_EQ(collected, contents);
}

TEST_F(MCPServerReadingToolsTest, SearchFiles) {
  dir.write("home/a.txt", "needle " + std::string(394, 'x'));  // a line of 401 characters
  dir.write("home/sub/b.txt", "needle " + std::string(393, 'y'));  // exactly 400
  // Scope names are taken in any case, and RECURSIVE is another word for subfolders, the name the
  // answer uses.
  auto found = result("search_files", {{"text", "needle"}, {"scope", "RECURSIVE"}});
  EXPECT_EQ(found["root"], home.string());
  EXPECT_EQ(found["scope"], "subfolders");
  EXPECT_EQ(found["count"], 2);
  EXPECT_EQ(found["timed_out"], false);
  for (const auto& match : found["matches"]) {
    std::string text = match["hits"][0]["text"];
    // Told apart by name, as the order of the matches is not part of the check.
    if (match["name"] == "a.txt") {
      // The limit is 400 characters: 7 of "needle " and 393 x, then an ellipsis for the one left
      // out. The line of exactly 400 stays as it is.
      EXPECT_EQ(text, "needle " + std::string(393, 'x') + "\u2026");
    } else {
      EXPECT_EQ(text, "needle " + std::string(393, 'y'));
    }
    EXPECT_EQ(match["more_hits"], false);
  }
  // The plain folder scope does not go down, so sub/b.txt is left out.
  EXPECT_EQ(result("search_files", {{"mask", "*.txt"}, {"scope", "folder"}})["count"], 1);
  EXPECT_EQ(failure("search_files", {{"scope", "Everywhere"}}),
            "Unknown scope \"Everywhere\". Use folder, subfolders, volume, mac or both.");
  EXPECT_EQ(failure("search_files", {{"text", "("}, {"regex", true}}), "Invalid regular expression: (");
  // A search by mask alone has no hits key, rather than an empty list of them.
  EXPECT_FALSE(result("search_files", {{"mask", "b.txt"}})["matches"][0].contains("hits"));
}

// A chain of folders each named `name`, made and removed through descriptors so that its paths
// may pass PATH_MAX, with `files` empty files in the deepest.
class NamedChain {
 public:
  NamedChain(const std::filesystem::path& root, const std::string& name, int depth, int files) : name_(name) {
    // The root comes first and is not the chain's own: the destructor closes it but does not
    // remove it.
    folders_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth; ++i) {
      ::mkdirat(folders_.back(), name.c_str(), 0755);
      // Each folder is opened relative to the one before, so a call sees only one short name,
      // however long the whole path has become.
      folders_.push_back(::openat(folders_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    for (int i = 0; i < files; ++i) {
      ::close(::openat(folders_.back(), ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    files_ = files;
  }
  // Files go first and then the folders from the deepest up, since only an empty folder can be
  // removed. Each removal goes through the parent's descriptor, so a parent is closed after its
  // child is gone.
  ~NamedChain() {
    for (int i = 0; i < files_; ++i) ::unlinkat(folders_.back(), ("f" + std::to_string(i)).c_str(), 0);
    for (std::size_t i = folders_.size() - 1; i > 0; --i) {
      ::close(folders_[i]);
      ::unlinkat(folders_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(folders_.front());
  }
  // A copy would close the same descriptors and remove the same folders a second time.
  NamedChain(const NamedChain&) = delete;
  NamedChain& operator=(const NamedChain&) = delete;

 private:
  std::string name_;
  // Open descriptors from the root to the deepest folder, one more than the chain's depth.
  std::vector<int> folders_;
  int files_ = 0;
};

// Both panels show the folder `depth` folders named `name` below `root`, each through a descriptor
// as an application's panel lists it (so a path past PATH_MAX is listed too); gives its path.
fs::path showInBothPanels(testing::TestAgentHost& host, const fs::path& root, const std::string& name, int depth) {
  // Put together as text and not opened, so it may be longer than any system call would take.
  fs::path folder = root;
  for (int i = 0; i < depth; ++i) folder /= name;
  // Each panel walks down by itself and so gets its own descriptor, which is not closed here once
  // OpenedFolder has it.
  for (auto* panel : {&host.left, &host.right}) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
      // The next folder is opened before the current one is closed, because openat starts from it.
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    // One check is enough for the whole walk: after a failed step the descriptor is -1, and each
    // further openat from it fails too.
    EXPECT_GE(fd, 0);
    panel->cwd = folder;
    panel->opened = std::make_shared<const testing::TestAgentHost::OpenedFolder>(folder, fd);
  }
  return folder;
}

// 2,000 files below 18 folders named by 200 ESC bytes (paths of 3.7 KB): the search counts each
// match as it makes it, so what it holds stays within what its request was counted for, and a
// search that would hold more than its bound stops there and is refused, never answered in part.
TEST_F(MCPServerReadingToolsTest, SearchFilesHoldsNoMoreThanItWasCountedFor) {
  const auto root = dir.path() / "deep";
  std::filesystem::create_directories(root);
  // Each of the 18 levels adds 201 bytes, 3,618 in all, which keeps the paths below the 4,096 of
  // PATH_MAX. In JSON an ESC byte is written as six characters, so these names also grow in an
  // answer.
  NamedChain chain(root, std::string(200, '\x1b'), 18, 2000);
  const json arguments = {{"in", root.string()}, {"mask", "*"}, {"max_results", 2000}};
  // Computed from the same arguments as the call, so this is the very figure the server counts the
  // request for.
  const std::size_t share = MCPServer::workBytes("search_files", MCPToolArguments(arguments));
  const json found = result("search_files", arguments);
  EXPECT_EQ(found["count"], 2000);

  // The full share must be enough for all matches and a quarter of it too little; together they
  // show that the bound is what stops the search.
  const struct {
    std::size_t bound;
    bool whole;
  } cases[] = {{share, true}, {share / 4, false}};
  for (const auto& c : cases) {
    AgentSearchRequest request{.root = root.string(), .mask = "*", .maxResults = 2000, .timeout = 60,
                               .maxHeldBytes = c.bound};
    // The optional tells that the completion has come; the expected inside it tells whether the
    // search failed.
    std::optional<std::expected<AgentSearchResult, FileSearchError>> searched;
    AgentFileAccess::search(request, [&](auto result) { searched = std::move(result); });
    ASSERT_TRUE(runMainUntil([&] { return searched.has_value(); }, testing::kPatience));
    ASSERT_TRUE(*searched);
    const AgentSearchResult& got = **searched;
    std::size_t held = 0;
    for (const auto& entry : got.matches) held += AgentFileAccess::matchBytes(entry, nullptr, false);
    // Holds for the stopped search as well: the match that would pass the bound is not kept.
    EXPECT_LE(held, c.bound) << c.bound;
    EXPECT_EQ(got.overHeld, !c.whole) << c.bound;
    if (c.whole) {
      EXPECT_EQ(got.matches.size(), 2000u);
    } else {
      // At this level a stopped search still hands over what it had, with overHeld set. Turning
      // that into a refusal is left to the caller.
      EXPECT_GT(got.matches.size(), 0u);
      EXPECT_LT(got.matches.size(), 2000u);
    }
    EXPECT_EQ(got.truncated, c.whole) << "the limit of 2,000 is reached only by the whole search";
  }
}

// 7,000 files in a folder 18 folders of 200 ESC bytes deep: each record the listing collects holds
// its 3.6 KB location, far more than a short path's, so all of them pass what list_panel was counted
// for. The listing counts each record as it keeps it and is refused whole, never answered in part;
// with room enough, the same folder is listed whole.
TEST_F(MCPServerReadingToolsTest, ListPanelHoldsNoMoreThanItWasCountedFor) {
  const auto root = dir.path() / "deep";
  std::filesystem::create_directories(root);
  const std::string name(200, '\x1b');
  constexpr int kFiles = 7000;
  NamedChain chain(root, name, 18, kFiles);
  std::filesystem::path folder = root;
  for (int i = 0; i < 18; ++i) folder /= name;
  // Only one entry is asked for, yet the listing collects a record of each file, so a small
  // max_entries does not make the work small.
  const json arguments = {{"path", folder.string()}, {"max_entries", 1}};
  const std::size_t share = MCPServer::workBytes("list_panel", MCPToolArguments(arguments));
  // The shift gives whole MiB, as the message does; what the message says after the figure is not
  // compared.
  const std::string refusal = "The folder's entries would take more than " + std::to_string(share >> 20) + " MiB";
  EXPECT_EQ(failure("list_panel", arguments).substr(0, refusal.size()), refusal);

  // The need of the 7,000 records lies between one and four shares, so the same folder is refused
  // at the first and listed at the last.
  const struct {
    std::size_t bound;
    bool whole;
  } cases[] = {{share, false}, {share / 4, false}, {4 * share, true}};
  for (const auto& c : cases) {
    std::optional<std::expected<AgentDirectoryListing, DirectoryListerError>> listed;
    AgentFileAccess::list(folder.string(), 1, false, [&](auto result) { listed = std::move(result); }, c.bound);
    ASSERT_TRUE(runMainUntil([&] { return listed.has_value(); }, testing::kPatience));
    ASSERT_TRUE(*listed);
    const AgentDirectoryListing& got = **listed;
    EXPECT_EQ(got.overHeld, !c.whole) << c.bound;
    if (c.whole) {
      EXPECT_EQ(got.totalEntries, kFiles);
      ASSERT_EQ(got.entries.size(), 1u);
      // The one entry comes from the sorted whole, f0, while totalEntries still counts all 7,000.
      EXPECT_EQ(got.entries[0].name, "f0");
      EXPECT_TRUE(got.truncated);
    } else {
      // Unlike a stopped search, a stopped listing gives no entries at all. Truncated stays false,
      // as it speaks of max_entries and not of the memory bound.
      EXPECT_TRUE(got.entries.empty()) << c.bound;
      EXPECT_FALSE(got.truncated);
    }
  }
}

// The panel snapshots (get_state, list_panel without a path, change_directory's answer, the panel
// and state resources) keep the entries the host makes within what their request was counted for:
// the host counts each entry as it makes it and stops past the figure, and the call is refused.
TEST_F(MCPServerReadingToolsTest, SnapshotsHoldNoMoreThanTheyWereCountedFor) {
  // Between the two limits used below: 100 cuts a panel's entries short, 200 shows all 150.
  constexpr int kFiles = 150;
  const std::string name(200, '\x1b');
  // A level adds 201 bytes to the path: 18 levels make 3,618, below PATH_MAX, and 26 make 5,226,
  // above it.
  const struct Shape {
    const char* label;
    int depth;  // folders of `name` above the files (0: a plain folder)
  } shapes[] = {{"many small entries", 0}, {"long paths", 18}, {"paths past PATH_MAX", 26}};
  // Counted over all shapes and calls, and compared at the end, so that a figure grown too
  // generous is noticed as well as one too small.
  std::size_t refusals = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.label);
    const auto root = dir.mkdir(std::string("home/shape") + std::to_string(shape.depth));
    NamedChain chain(root, name, shape.depth, kFiles);
    const fs::path folder = showInBothPanels(*host, root, name, shape.depth);
    const struct Call {
      const char* tool;
      json arguments;
      // The limit for each panel that the tool asks the host for with these arguments; it is 200
      // where no max_entries is given.
      std::int64_t entries;
    } calls[] = {{"get_state", {{"max_entries", 100}}, 100},
                 {"get_state", json::object(), 200},
                 {"list_panel", {{"max_entries", 100}}, 100},
                 {"change_directory", {{"path", folder.string()}}, 200}};
    for (const auto& c : calls) {
      // Cut to 40 characters, because the path in change_directory's arguments runs to kilobytes.
      SCOPED_TRACE(c.tool + (" " + c.arguments.dump()).substr(0, 40));
      const std::size_t share = MCPServer::workBytes(c.tool, MCPToolArguments(c.arguments));
      // Taken without a bound, as the measure for the bounded snapshots below.
      const AgentAppState whole = host->appState(c.entries);
      // The sum over both panels, since the figure covers the two together and not each of them.
      std::size_t all = 0;
      for (const auto* panel : {&whole.left, &whole.right}) {
        for (const auto& entry : panel->entries) all += AgentPanelViews::heldBytes(entry);
      }
      // What the host keeps for the call's figure, and for a quarter of it.
      for (const std::size_t bound : {share, share / 4}) {
        const AgentAppState state = host->appState(c.entries, bound);
        std::size_t kept = 0;
        for (const auto* panel : {&state.left, &state.right}) {
          for (const auto& entry : panel->entries) kept += AgentPanelViews::heldBytes(entry);
        }
        EXPECT_LE(kept, bound);
        // The flag must be set exactly when the whole would pass the bound, so neither a needless
        // refusal nor a silent cut gets through.
        EXPECT_EQ(state.overHeld, all > bound) << all << " " << bound;
        if (!state.overHeld) {
          // A snapshot within its bound is the same as one made without: counting must not change
          // what is told.
          EXPECT_EQ(state, whole);
        }
      }
      // A folder past PATH_MAX cannot be gone to by its path.
      if (shape.depth == 26 && std::string_view(c.tool) == "change_directory") continue;
      const json answer = call(c.tool, c.arguments);
      EXPECT_EQ(answer.value("isError", false), all > share) << answer.dump().substr(0, 300);
      if (all > share) {
        ++refusals;
        const std::string whole = MCPServer::overHeldRefusal("The panels' entries and marked paths", share, "answer", "");
        // Only the part up to the figure is compared; the cut falls just before the words that
        // follow it.
        const std::string refusal = whole.substr(0, whole.find(" the most"));
        EXPECT_EQ(refusal, "The panels' entries and marked paths would take more than 1000 KiB of memory,");
        EXPECT_EQ(answer["content"][0].value("text", "").substr(0, refusal.size()), refusal);
      }
    }
    // The state resource, counted at what it may hold as a request, answers its state.
    std::optional<std::string> reply;
    const json read = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "resources/read"}, {"params", {{"uri", "sorvex://state"}}}};
    // An empty reply becomes an empty string, so that the wait ends also when the server answers
    // nothing.
    server->handle(read.dump(), session, [&reply](std::optional<std::string> bytes) { reply = std::move(bytes).value_or(""); });
    ASSERT_TRUE(runMainUntil([&] { return reply.has_value(); }, testing::kPatience));
    const json text = json::parse(json::parse(*reply)["result"]["contents"][0]["text"].get<std::string>());
    // A refused resource is no protocol error: it would show as an "error" key inside the text.
    EXPECT_FALSE(text.contains("error")) << text.dump().substr(0, 300);
    // The panels let go of the deep folder and go home before the chain removes it at the end of
    // this round.
    host->left.opened.reset();
    host->right.opened.reset();
    host->left.cwd = home;
    host->right.cwd = home;
  }
  // Entries past PATH_MAX hold more than a snapshot counts one for: those with 100 a panel are refused.
  EXPECT_EQ(refusals, 2u);
}

// Every snapshot counts its marked paths with its entries: a panel's every name may be marked,
// whatever max_entries says. Past the figure the host makes no more of them and the tool or
// resource is refused; the call's own snapshot keeps its paths within its figure and its counts
// whole.
TEST_F(MCPServerReadingToolsTest, SnapshotsCountTheirMarkedPaths) {
  const std::string name(200, '\x1b');
  const struct Shape {
    const char* label;
    int depth;
    int files;  // every one marked in both panels
  } shapes[] = {{"many marked short names", 0, 2500}, {"marked long paths", 18, 2500}};
  const struct Read {
    const char* tool;  // or a resource's URI
    json arguments;
    std::int64_t entries;
    // Paths are held against a figure that grows with the entries asked for, so asking for fewer
    // leaves less room: get_state with 0 is refused even for short names, while with 100 it has
    // room for them.
    bool refusedFor[2];  // by shape
  } reads[] = {{"get_state", {{"max_entries", 0}}, 0, {true, true}},
               {"get_state", {{"max_entries", 100}}, 100, {false, true}},
               {"list_panel", {{"max_entries", 1}}, 1, {true, true}},
               {"sorvex://state", json::object(), MCPServer::resourceEntries, {false, true}},
               {"sorvex://panel/left", json::object(), MCPServer::resourceEntries, {false, true}}};
  for (std::size_t s = 0; s < std::size(shapes); ++s) {
    const Shape& shape = shapes[s];
    SCOPED_TRACE(shape.label);
    const auto root = dir.mkdir(std::string("home/marks") + std::to_string(s));
    NamedChain chain(root, name, shape.depth, shape.files);
    const fs::path folder = showInBothPanels(*host, root, name, shape.depth);
    std::vector<std::string> paths;
    for (int i = 0; i < shape.files; ++i) paths.push_back((folder / ("f" + std::to_string(i))).string());
    // Sorted as text, where f10 comes before f2. The answer's paths are sorted the same way before
    // they are compared, so their order is not checked.
    std::ranges::sort(paths);
    for (auto* panel : {&host->left, &host->right}) panel->marked = {paths.begin(), paths.end()};
    // Adds up entries and marked paths of both panels, and checks on the way that the count of
    // marked files is whole even where the paths were cut.
    auto held = [&shape](const AgentAppState& state) {
      std::size_t bytes = 0;
      for (const auto* panel : {&state.left, &state.right}) {
        for (const auto& entry : panel->entries) bytes += AgentPanelViews::heldBytes(entry);
        for (const auto& path : panel->marked.paths) bytes += AgentPanelViews::markedBytes(path);
        EXPECT_EQ(panel->marked.files, shape.files);
      }
      return bytes;
    };
    // The call's own snapshot, with no entries.
    const AgentAppState frame = host->appState(0, MCPServer::snapshotBytes);
    EXPECT_LE(held(frame), MCPServer::snapshotBytes);
    // No entries were asked for, so the marked paths alone, 2,500 in each panel, pass the figure,
    // with short names too.
    EXPECT_TRUE(frame.overHeld);
    for (const auto& r : reads) {
      SCOPED_TRACE(r.tool + (" " + r.arguments.dump()));
      const bool resource = std::string_view(r.tool).starts_with("sorvex://");
      // Tools and resources are counted by different functions: a tool by its arguments, a
      // resource by its URI alone.
      const std::size_t share =
          resource ? MCPServer::resourceBytes(r.tool) : MCPServer::workBytes(r.tool, MCPToolArguments(r.arguments));
      const std::size_t all = held(host->appState(r.entries));
      const AgentAppState state = host->appState(r.entries, share);
      EXPECT_LE(held(state), share);
      EXPECT_EQ(state.overHeld, all > share) << all << " " << share;
      // Holds the table against the computed figures, so a changed estimate that moves a case
      // across the line shows here first.
      EXPECT_EQ(all > share, r.refusedFor[s]) << all << " " << share;
      json answer;
      std::string refusal;
      if (resource) {
        std::optional<std::string> reply;
        const json read = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "resources/read"}, {"params", {{"uri", r.tool}}}};
        server->handle(read.dump(), session, [&reply](std::optional<std::string> bytes) { reply = std::move(bytes).value_or(""); });
        ASSERT_TRUE(runMainUntil([&] { return reply.has_value(); }, testing::kPatience));
        // A resource tells its refusal in the text's "error"; a tool, below, in its content with
        // isError set. Both end up in the same string for the checks that follow.
        answer = json::parse(json::parse(*reply)["result"]["contents"][0]["text"].get<std::string>());
        refusal = answer.value("error", "");
      } else {
        const json called = call(r.tool, r.arguments);
        if (called.value("isError", false)) refusal = called["content"][0].value("text", "");
        else answer = called["structuredContent"];
      }
      if (all > share) {
        const std::string whole = MCPServer::overHeldRefusal("The panels' entries and marked paths", share,
                                                             resource ? "resource" : "answer", "");
        EXPECT_EQ(refusal.substr(0, whole.size()), whole);
        // A refused read has no panel in its answer, so the checks below would have nothing to
        // look at.
        continue;
      }
      EXPECT_EQ(refusal, "");
      // The state answers hold both panels under their sides; list_panel and the panel resource
      // are the panel itself.
      const json& panel = answer.contains("left") ? answer["left"] : answer;
      EXPECT_EQ(panel["marked"]["count"], shape.files);
      auto told = panel["marked"]["paths"].get<std::vector<std::string>>();
      std::ranges::sort(told);
      // All 2,500 paths must be told, although far fewer entries may have been asked for:
      // max_entries does not limit the marks.
      EXPECT_EQ(told, paths);
    }
    for (auto* panel : {&host->left, &host->right}) {
      // Marks left here would count in the next shape's snapshots, and the panels must be off the
      // chain before it is removed.
      panel->marked.clear();
      panel->opened.reset();
      panel->cwd = home;
    }
  }
}

TEST_F(MCPServerReadingToolsTest, SearchFilesTakesEveryStarOfTheMaskAsAWildcard) {
  for (const auto& name : testing::kStarNames) dir.write("home/" + name);
  // Each case names the files its mask selects. The folder scope keeps the search to the names
  // written above, and both lists are sorted, as the order of matches is not checked.
  for (const auto& c : testing::kStarMasks) {
    const json answer = result("search_files", {{"mask", c.mask}, {"scope", "folder"}});
    std::vector<std::string> found;
    for (const auto& match : answer["matches"]) found.push_back(match["name"]);
    std::ranges::sort(found);
    auto expected = c.selects;
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected) << c.mask;
  }
}

TEST_F(MCPServerReadingToolsTest, SearchFilesReadsAFileWhoseSizeSaysNothingToItsEnd) {
  // The kernel reports a size of 0 for this proc file, so a reader that went by the size would
  // read nothing. The text looked for is the last mapping, found only by reading on to the end.
  const std::string last = testing::lastMappingOfThisProcess();
  ASSERT_FALSE(last.empty());
  auto found = result("search_files", {{"in", "/proc/self"}, {"mask", "smaps"}, {"text", last}, {"scope", "folder"}});
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["matches"][0]["name"], "smaps");
  EXPECT_NE(found["matches"][0]["hits"][0]["text"].get<std::string>().find(last), std::string::npos);
}

TEST_F(MCPServerReadingToolsTest, SearchBothPanels) {
  dir.write("home/a.txt");
  dir.write("right/b.txt");
  EXPECT_EQ(result("search_files", {{"mask", "*.txt"}, {"scope", "both"}})["count"], 2);
  // A virtual panel is left out of the search without an error, and the answer still gives the
  // scope as it was asked for.
  host->right.isVirtual = true;
  auto found = result("search_files", {{"mask", "*.txt"}, {"scope", "both"}});
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["scope"], "both");
}

// A set of modules that offers no tools and only declares one command, images.resize, as changing
// files, for the read-only check of run_command.
class Mutating : public MCPModuleTools {
 public:
  std::vector<MCPTool> enabledMCPTools() const override { return {}; }
  std::optional<ModuleTool> mcpTool(std::string_view) const override { return std::nullopt; }
  Handler mcpHandler(std::string_view) const override { return {}; }
  std::set<std::string, std::less<>> mutatingCommands() const override { return {"images.resize"}; }
  bool isEnabled(const ModuleID&) const override { return true; }
  std::string displayName(const ModuleID& module) const override { return module.rawValue; }
};

TEST_F(MCPServerReadingToolsTest, RunCommand) {
  // The fields are id, title, category, shortcuts and whether the command is available now.
  host->commandList = {{"files.copy", "Copy", "Files", {"F5"}, false},
                       {"view.toggleHidden", "Show Hidden Files", "View", {}, true},
                       {"images.resize", "Resize", "Images", {}, true},
                       {"edit.find", "Find", "Edit", {}, false}};
  server->modules = std::make_shared<Mutating>();
  policy = AgentPolicy(true, {}, true);
  // This command is also unavailable, but the refusal is the one for read-only mode, so the mode
  // is checked first.
  EXPECT_EQ(failure("run_command", {{"id", "files.copy"}}),
            "Sorvex is in read-only agent mode: the command files.copy is not allowed. The user can change this in "
            "Settings \u203a AI Agents.");
  // Refused only because the module declares it mutating. The 56 characters end inside the
  // command's id, so the rest of the message is not compared.
  EXPECT_EQ(failure("run_command", {{"id", "images.resize"}}).substr(0, 56),
            "Sorvex is in read-only agent mode: the command images.re");
  EXPECT_EQ(failure("run_command", {{"id", "nope"}}), "Unknown command id \"nope\". Call list_commands for the ids.");

  policy = AgentPolicy(false, {}, true);
  host->calls.clear();
  EXPECT_EQ(result("run_command", {{"id", "view.toggleHidden"}}),
            json({{"performed", "view.toggleHidden"}, {"title", "Show Hidden Files"}}));
  EXPECT_EQ(host->performedCommands, std::vector<std::string>{"view.toggleHidden"});
  // Known and allowed, but not available now: the message gives both title and id.
  EXPECT_EQ(failure("run_command", {{"id", "edit.find"}}),
            "\"Find\" (edit.find) is not available right now (for example nothing is marked or under the cursor).");

  // Only with hidden folders are the panels looked at.
  policy = AgentPolicy(false, {hiddenFolder.string()}, true);
  host->right.cwd = hiddenFolder;
  // The same command ran a moment ago under a policy without hidden folders. Now it is refused,
  // though just one of the two panels shows such a folder.
  EXPECT_EQ(failure("run_command", {{"id", "view.toggleHidden"}}),
            "A panel shows a folder hidden from AI agents; commands are disabled until it navigates elsewhere.");
}

TEST_F(MCPServerReadingToolsTest, TheCommandSeesTheAgentPolicyWhileItRuns) {
  struct Watching : testing::TestAgentHost {
    using TestAgentHost::TestAgentHost;
    std::optional<AgentPolicy> seen;
    bool runCommand(const std::string&) override {
      // Read inside the command, as the policy is published only while an agent's command runs;
      // the last check finds none once the tool has returned.
      seen = CommandOrigin::agentPolicy();
      return true;
    }
  };
  auto watching = std::make_shared<Watching>(home, home, dir / "Trash");
  watching->commandList = {{"app.about", "About", "Application", {}, true}};
  server->host = watching;
  result("run_command", {{"id", "app.about"}});
  ASSERT_TRUE(watching->seen);
  EXPECT_EQ(*watching->seen, policy);
  EXPECT_FALSE(CommandOrigin::agentPolicy());
}

TEST_F(MCPServerReadingToolsTest, ListCommandsAndThemes) {
  host->commandList = {{"view.b", "B", "View", {}, true}, {"files.copy", "Copy", "Files", {"F5"}, false},
                       {"files.a", "A", "Files", {}, true}};
  // The category is matched in any case, and files.a comes first although the host listed it after
  // files.copy.
  auto commands = result("list_commands", {{"category", "files"}})["commands"];
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], json({{"id", "files.a"}, {"title", "A"}, {"category", "Files"}, {"shortcuts", json::array()},
                               {"available", true}}));
  EXPECT_EQ(commands[1]["shortcuts"], json({"F5"}));
  EXPECT_EQ(result("list_commands")["commands"].size(), 3u);

  host->themeList = {{"Solarized Dark", "dark", true, true}, {"Paper", "light", false, false}};
  // The theme is found in any case, but the host is given the name as it is listed, Paper and not
  // paper.
  EXPECT_EQ(result("set_theme", {{"name", "paper"}}), json({{"theme", "Paper"}}));
  EXPECT_EQ(host->calls.back(), "setTheme Paper");
  EXPECT_EQ(failure("set_theme", {{"name", "Nope"}}), "No theme named \"Nope\". Available: Solarized Dark, Paper");
  // Active now, though it was listed as inactive above: the set_theme call before it took effect.
  EXPECT_EQ(result("list_themes")["themes"][1],
            json({{"name", "Paper"}, {"appearance", "light"}, {"active", true}, {"built_in", false}}));
}

TEST_F(MCPServerReadingToolsTest, TalkingToTheUser) {
  EXPECT_EQ(result("notify", {{"text", "Done"}}), json({{"shown", "Done"}}));
  EXPECT_EQ(host->notifications, std::vector<std::string>{"Done"});
  // A default that is no string is dropped, so the host is asked with an empty one. Two blanks are
  // a string and are passed on as they are.
  EXPECT_EQ(result("ask_user", {{"prompt", "Name?"}, {"default", 5}}), json({{"answer", "yes"}, {"cancelled", false}}));
  EXPECT_EQ(host->calls.back(), "ask Name? ");
  result("ask_user", {{"prompt", "Name?"}, {"default", "  "}});
  EXPECT_EQ(host->calls.back(), "ask Name?   ");
  // No answer from the host means that the user cancelled: the answer key is still there, as null.
  host->answer.reset();
  EXPECT_EQ(result("ask_user", {{"prompt", "Name?"}}), json({{"answer", nullptr}, {"cancelled", true}}));
  EXPECT_EQ(failure("ask_user"), "Missing required argument `prompt`.");

  host->helpAvailable = false;
  EXPECT_EQ(failure("open_help"), "Help is not available.");
  host->helpAvailable = true;
  EXPECT_EQ(result("open_help", {{"topic", "keys"}}), json({{"opened", true}}));
  EXPECT_EQ(host->calls.back(), "openHelp keys");
}

TEST_F(MCPServerReadingToolsTest, Screenshot) {
  EXPECT_EQ(failure("screenshot"), "Could not capture the Sorvex window.");
  // Four bytes give base64 with two signs of padding, and the second content item tells their
  // number.
  host->screenshotPNG = std::string("\x89PNG", 4);
  auto shot = call("screenshot");
  EXPECT_EQ(shot["content"][0], json({{"type", "image"}, {"data", "iVBORw=="}, {"mimeType", "image/png"}}));
  EXPECT_EQ(shot["content"][1]["text"], R"({"active_side":"left","bytes":4})");
  host->right.cwd = hiddenFolder;
  host->calls.clear();
  EXPECT_EQ(failure("screenshot"), "A panel shows a folder hidden from AI agents, so no screenshot is taken.");
  // Only the snapshot was taken: the hidden folder, in either panel, must stop the tool before it
  // asks the host for an image.
  EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
}

}  // namespace
}  // namespace sorvex

namespace sorvex {
namespace {

// Records what the tools ask of the core's own operations.
struct Asking : testing::TestAgentHost {
  using TestAgentHost::TestAgentHost;
  std::vector<AgentSearchRequest> searches;
  std::vector<double> timeouts;
  void searchFiles(AgentSearchRequest request, AgentFence, Completion<AgentSearchResult> completion) override {
    searches.push_back(std::move(request));
    completion(AgentSearchResult{});
  }
  void runShell(std::string, std::string, JudgedPlaces, double timeout, Completion<AgentShellResult> completion) override {
    timeouts.push_back(timeout);
    completion(AgentShellResult{});
  }
};

class MCPServerToolDefaultsTest : public testing::AgentToolFixture {
 protected:
  // Uses home and dir of the base fixture, which are there already when this member is built.
  std::shared_ptr<Asking> asking = std::make_shared<Asking>(home, dir.mkdir("other"), dir / "Trash");
  // The base must come first: it sets up the server whose host is replaced here.
  void SetUp() override {
    AgentToolFixture::SetUp();
    server->host = asking;
  }
};

TEST_F(MCPServerToolDefaultsTest, SearchRequestDefaultsAndBounds) {
  result("search_files");
  ASSERT_EQ(asking->searches.size(), 1u);
  // Compared as a whole, so each default is pinned at once: the panel's folder, all names, 200
  // results, subfolders, and the held bytes counted for empty arguments.
  EXPECT_EQ(asking->searches[0], (AgentSearchRequest{home.string(), "*", std::nullopt, false, false, false, 200, 60,
                                                     SearchScope::subfolders, std::nullopt, std::nullopt, 5,
                                                     MCPServer::workBytes("search_files", MCPToolArguments(json::object()))}));
  // Zero results and -3 bytes are both raised to 1, 500 hits are within bounds, "yes" counts as
  // true for regex, and "sub" is taken from the current folder.
  const json asked = {{"in", "sub"},       {"max_results", 0}, {"max_bytes_per_file", -3}, {"max_hits_per_file", 500},
                      {"scope", "Both"},   {"text", "x"},      {"regex", "yes"}};
  result("search_files", asked);
  const auto& bounded = asking->searches.at(1);
  EXPECT_EQ(bounded.maxHeldBytes, MCPServer::workBytes("search_files", MCPToolArguments(asked)))
      << "the search holds no more than the budget counted for it";
  EXPECT_EQ(bounded.root, h("sub"));
  EXPECT_EQ(bounded.maxResults, 1);
  EXPECT_EQ(bounded.maxBytesPerFile, 1);
  EXPECT_EQ(bounded.maxHitsPerFile, 500);
  // With the scope for both panels the other panel's folder becomes the second root; for the
  // folder scope at the end there is none.
  EXPECT_EQ(bounded.otherRoot, (dir / "other").string());
  EXPECT_EQ(bounded.text, "x");
  EXPECT_TRUE(bounded.regex);
  result("search_files", {{"max_results", 99999}, {"scope", "folder"}});
  // The upper bound: 99,999 is cut to 2,000.
  EXPECT_EQ(asking->searches.at(2).maxResults, 2000);
  EXPECT_EQ(asking->searches.at(2).otherRoot, std::nullopt);
}

TEST_F(MCPServerToolDefaultsTest, ShellTimeoutBounds) {
  // 0.2 and -1 are raised to 1 and 10,000 is cut to 600. The string "45" is read as a number, and
  // null counts as absent, which gives the default of 30.
  for (json timeout : {json(0.2), json(-1), json(10000), json("45"), json(nullptr)}) {
    result("run_shell", {{"command", "true"}, {"timeout", timeout}});
  }
  EXPECT_EQ(asking->timeouts, (std::vector<double>{1, 1, 600, 45, 30}));
}

TEST_F(MCPServerToolDefaultsTest, CreateDirectoryDirectlyUnderTheRoot) {
  // The check passes; the folder exists, so the host refuses and nothing is made.
  EXPECT_EQ(failure("create_directory", {{"name", "tmp"}, {"in", "/"}}), "\"tmp\" already exists.");
  // Shows that the call got as far as the host, so the refusal is the host's own and not one of
  // the checks before it.
  EXPECT_EQ(asking->calls.back(), "createDirectory tmp /");
}

}  // namespace
}  // namespace sorvex
