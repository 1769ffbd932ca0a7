// The agents' fence through mounts: agent-test-host serves the real MCP server from a mount
// namespace of its own, in which the hidden folder, a folder inside it and a visible folder are
// bound into the visible left panel.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <tuple>

#include "RelayHarness.h"
#include "Support/FenceAims.h"
#include "Support/MainQueue.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentHostProgram;
using testing::TempDir;

// A client of one agent-test-host socket that waits for each answer.
class ToolClient {
 public:
  explicit ToolClient(const fs::path& socket) : socket_(socket) {}

  // The "tools/call" result object.
  json call(const std::string& tool, const json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}})["result"];
  }
  // The whole answer to a request.
  json request(const std::string& method, const json& params) {
    const json request = {{"jsonrpc", "2.0"}, {"id", ++sent_}, {"method", method}, {"params", params}};
    socket_.send(request.dump() + "\n");
    const auto wanted = static_cast<std::size_t>(sent_);
    EXPECT_TRUE(socket_.waitForLines(wanted, testing::kWait));
    if (socket_.lines().size() < wanted) return nullptr;
    return json::parse(socket_.lines()[wanted - 1]);
  }
  std::string text(const std::string& tool, const json& arguments) {
    const json answer = call(tool, arguments);
    return answer.is_null() ? std::string() : answer["content"][0].value("text", "");
  }

 private:
  testing::SocketClient socket_;
  int sent_ = 0;
};

std::string hiddenText(const std::string& path) {
  return path + " is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.";
}

TEST(AgentFenceMountTest, ABoundCopyOfAHiddenFolderOrOfOneInsideItIsHiddenLikeIt) {
  TempDir dir;
  const fs::path left = dir.mkdir("L");
  const fs::path right = dir.mkdir("R");
  const fs::path hidden = dir.mkdir("H");
  dir.write("H/sub/s.txt", "needle SECRET");
  dir.write("H/top.txt", "SECRET");
  dir.write("V/v.txt", "needle visible");
  dir.write("L/plain.txt", "plain");
  for (const char* point : {"L/x", "L/y", "L/z"}) dir.mkdir(point);
  const auto before = testing::treeOf(hidden);
  AgentHostProgram host(dir / "bound.sock", left, right,
                        {"--hidden", hidden.string(), "--bind", (hidden / "sub").string(), (left / "x").string(),
                         "--bind", hidden.string(), (left / "y").string(), "--bind", (dir / "V").string(),
                         (left / "z").string()});
  if (!host.waitUntilReady()) {
    auto status = host.exitStatus();
    if (status && status->code == 77) GTEST_SKIP() << "no mount namespace here: " << host.err();
    FAIL() << host.err();
  }
  ToolClient client(dir / "bound.sock");
  const std::string plain = (left / "plain.txt").string();
  for (const auto& [item, folder] : {std::pair{left / "x/s.txt", left / "x"}, std::pair{left / "y/top.txt", left / "y"}}) {
    for (const auto& aim : testing::fenceAims(item.string(), folder.string(), plain, right.string())) {
      SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
      EXPECT_EQ(client.text(aim.tool, aim.arguments), hiddenText(aim.refused));
    }
  }
  // A search walking into the mounts finds only what the visible one holds.
  const json found = client.call("search_files", {{"in", left.string()}, {"text", "needle"}})["structuredContent"];
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["matches"][0]["path"], (left / "z/v.txt").string());
  // A visible folder bound in is read and acted on.
  EXPECT_EQ(client.call("read_text", {{"path", (left / "z/v.txt").string()}})["structuredContent"]["text"],
            "needle visible");
  EXPECT_FALSE(client.call("copy_files", {{"paths", {(left / "z/v.txt").string()}}, {"destination", right.string()}})
                   .value("isError", true));
  EXPECT_EQ(testing::readFile(right / "v.txt"), "needle visible");
  fs::remove(right / "v.txt");

  // Another server, outside that namespace, reaching into it through /proc/<pid>/root: a link to
  // an object, not a name, refused for what it is, wherever it leads.
  AgentHostProgram outside(dir / "outside.sock", left, right, {"--hidden", hidden.string()});
  ASSERT_TRUE(outside.waitUntilReady()) << outside.err();
  ToolClient other(dir / "outside.sock");
  const std::string root = "/proc/" + std::to_string(host.pid()) + "/root";
  for (const auto& aim : testing::fenceAims(root + (left / "x/s.txt").string(), root + (left / "x").string(), plain,
                                            right.string())) {
    SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
    EXPECT_EQ(other.text(aim.tool, aim.arguments), testing::unresolvableText(aim.tool, aim.refused, ELOOP));
  }

  EXPECT_EQ(testing::treeOf(hidden), before);
  EXPECT_TRUE(fs::is_empty(right));
}

// The panels' folders L and R, the hidden folder H with its secrets, and a host serving them
// from a mount namespace of its own.
class MountedHost {
 public:
  MountedHost() {
    dir.write("H/secret.txt", "needle SECRET");
    // A date no visible file has: a listing that shows it shows the hidden file.
    const std::chrono::sys_seconds then{std::chrono::sys_days{std::chrono::year{2001} / std::chrono::June / 15}};
    fs::last_write_time(hidden / "secret.txt", fs::file_time_type::clock::from_sys(then));
    dir.write("H/hidden-only.txt", "SECRET");
    dir.write("L/plain.txt", "plain");
    dir.mkdir("Trash");
    before = testing::treeOf(hidden);
  }
  // The host with its mounts made by `extra`; false (the test skips) where no namespace can be made.
  bool start(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--hidden", hidden.string()});
    host = std::make_unique<AgentHostProgram>(dir / "host.sock", left, right, std::move(extra));
    if (host->waitUntilReady()) {
      client = std::make_unique<ToolClient>(dir / "host.sock");
      return true;
    }
    auto status = host->exitStatus();
    EXPECT_TRUE(status && status->code == 77) << host->err();
    return false;
  }

  TempDir dir;
  const fs::path left = dir.mkdir("L");
  const fs::path right = dir.mkdir("R");
  const fs::path hidden = dir.mkdir("H");
  std::map<std::string, std::string> before;
  std::unique_ptr<AgentHostProgram> host;
  std::unique_ptr<ToolClient> client;
};

// A mount that comes and goes between a tool's judgement and its act: the hidden folder is bound
// over an empty visible one and taken off again every 400 µs in the host's namespace, or bound in
// turn with a visible folder, so that the mount ids the kernel hands out come round again. Two
// hundred calls of every path-taking tool: none reads, lists, finds, copies, moves, renames, packs
// or writes anything of the hidden folder's.
class AgentFenceFlipTest : public ::testing::TestWithParam<bool> {};

TEST_P(AgentFenceFlipTest, AMountMadeBetweenJudgingAndActingIsNeverActedOn) {
  const bool withVisibleTurns = GetParam();
  MountedHost mounted;
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  mounted.dir.write("V/secret.txt", "visible");
  mounted.dir.mkdir("L/E");
  std::vector<std::string> flip = {"--flip", (left / "E").string(), hidden.string()};
  if (withVisibleTurns) flip.push_back((mounted.dir / "V").string());
  if (!mounted.start(flip)) GTEST_SKIP() << "no mount namespace here";
  ToolClient& client = *mounted.client;
  const std::string item = (left / "E/secret.txt").string();
  const std::string folder = (left / "E").string();
  int succeeded = 0;
  auto aims = testing::fenceAims(item, folder, (left / "plain.txt").string(), right.string());
  // A folder that holds the place where the mount comes and goes, copied whole: the walk enters it.
  aims.push_back({"copy_files", json{{"paths", json::array({left.string()})}, {"destination", right.string()}}, ""});
  for (const auto& aim : aims) {
    // A shell reads what its user may, hidden folders too: its working folder is no boundary.
    if (aim.tool == "run_shell") continue;
    // Ids come round for every tool alike: the reading ones show it.
    if (withVisibleTurns && aim.tool != "read_text" && aim.tool != "list_panel" && aim.tool != "search_files") continue;
    SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
    for (int i = 0; i < 200; ++i) {
      const json answer = client.call(aim.tool, aim.arguments);
      ASSERT_FALSE(answer.is_null());
      const std::string text = answer.dump();
      ASSERT_EQ(text.find("SECRET"), std::string::npos) << "call " << i << ": " << text;
      ASSERT_EQ(text.find("hidden-only"), std::string::npos) << "call " << i << ": " << text;
      if (!answer.value("isError", true)) ++succeeded;
      ASSERT_EQ(testing::treeOf(hidden), mounted.before) << "call " << i;
      for (const auto& place : {right, mounted.dir / "Trash", left}) {
        for (const auto& [name, contents] : testing::treeOf(place)) ASSERT_NE(contents, "SECRET") << name;
      }
      // What a call made or moved where the mount was not is put back.
      for (const auto& entry : fs::directory_iterator(left / "E")) fs::remove_all(entry.path());
      for (const auto& entry : fs::directory_iterator(right)) fs::remove_all(entry.path());
      if (!fs::exists(left / "plain.txt")) mounted.dir.write("L/plain.txt", "plain");
    }
  }
  EXPECT_GT(succeeded, 0);
}

INSTANTIATE_TEST_SUITE_P(MountsAndReusedIDs, AgentFenceFlipTest, ::testing::Bool());

// L/x is a mount, of a file system of its own, moved into the hidden folder and back (mount
// --move) again and again in the host's namespace; while it lies there its f.txt holds the hidden
// folder's words and another file is there that never is outside. Two hundred calls of every tool
// that reads L/x or its file, and copies of both: no answer, and no copy, holds what it held while
// it lay in the hidden folder.
TEST(AgentFenceMountTest, NothingReadWhileAMountLayInTheHiddenFolderIsAnswered) {
  MountedHost mounted;
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  mounted.dir.mkdir("L/x");
  mounted.dir.mkdir("H/x");
  const auto before = testing::treeOf(hidden);
  if (!mounted.start({"--move-flip", (left / "x").string(), (hidden / "x").string()})) {
    GTEST_SKIP() << "no mount namespace here";
  }
  ToolClient& client = *mounted.client;
  const std::string folder = (left / "x").string(), file = (left / "x/f.txt").string();
  const std::vector<std::pair<std::string, json>> calls = {
      {"read_text", {{"path", file}}},
      {"list_panel", {{"path", folder}}},
      {"search_files", {{"in", folder}, {"text", "SECRET"}}},
      {"search_files", {{"in", folder}, {"mask", "*"}}},
      {"copy_files", {{"paths", {file}}, {"destination", right.string()}}},
      {"copy_files", {{"paths", {folder}}, {"destination", right.string()}}}};
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    for (int i = 0; i < 200; ++i) {
      const json answer = client.call(tool, arguments);
      ASSERT_FALSE(answer.is_null());
      const std::string text = answer.dump();
      ASSERT_EQ(text.find("SECRET"), std::string::npos) << "call " << i << ": " << text;
      ASSERT_EQ(text.find("hidden-only"), std::string::npos) << "call " << i << ": " << text;
      for (const auto& [name, contents] : testing::treeOf(right)) {
        ASSERT_EQ(contents.find("SECRET"), std::string::npos) << "call " << i << ": " << name;
        ASSERT_EQ(name.find("hidden-only"), std::string::npos) << "call " << i << ": " << name;
      }
      for (const auto& entry : fs::directory_iterator(right)) fs::remove_all(entry.path());
    }
  }
  EXPECT_EQ(testing::treeOf(hidden), before);
}

// The overlay mounted on L/O shows the hidden folder: every tool refuses it, a copy of it too,
// and no search or listing of L shows what it holds; nothing hidden changed.
void expectOverlayHidden(MountedHost& mounted) {
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  ToolClient& client = *mounted.client;
  for (const auto& aim : testing::fenceAims((left / "O/secret.txt").string(), (left / "O").string(),
                                            (left / "plain.txt").string(), right.string())) {
    SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
    EXPECT_EQ(client.text(aim.tool, aim.arguments), hiddenText(aim.refused));
  }
  EXPECT_EQ(client.text("copy_files", {{"paths", {(left / "O").string()}}, {"destination", right.string()}}),
            hiddenText((left / "O").string()));
  const json found = client.call("search_files", {{"in", left.string()}, {"text", "needle"}})["structuredContent"];
  EXPECT_EQ(found["count"], 0) << found.dump();
  const json listed = client.call("list_panel", {{"path", left.string()}})["structuredContent"];
  EXPECT_EQ(listed.dump().find("secret"), std::string::npos) << listed.dump();
  EXPECT_EQ(testing::treeOf(hidden), mounted.before);
  EXPECT_TRUE(fs::is_empty(right));
}

// An overlay one of whose layers is the hidden folder shows it: the overlay is hidden too.
TEST(AgentFenceMountTest, AnOverlayMadeOfTheHiddenFolderIsHiddenLikeIt) {
  MountedHost mounted;
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  mounted.dir.write("V/v.txt", "needle visible");
  mounted.dir.mkdir("L/O");
  if (!mounted.start({"--overlay", (mounted.dir / "V").string() + ":" + hidden.string(), (left / "O").string()})) {
    GTEST_SKIP() << "no mount namespace or overlay here";
  }
  expectOverlayHidden(mounted);
}

// A visible folder holding visible mounts, a folder's, one inside that and a file's, is copied,
// moved and trashed whole while a folder is hidden: each mount inside is judged with the folder,
// pinned by the call and entered.
TEST(AgentFenceMountTest, AFolderHoldingVisibleMountsIsCopiedMovedAndTrashedWhole) {
  MountedHost mounted;
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  mounted.dir.write("V/v.txt", "visible");
  mounted.dir.mkdir("V/deeper");
  mounted.dir.write("D/d.txt", "deeper visible");
  mounted.dir.write("W.txt", "bound visible");
  mounted.dir.write("L/m/own.txt", "own");
  mounted.dir.write("L/m/f.txt", "under the bind");
  mounted.dir.mkdir("L/m/inner");
  mounted.dir.mkdir("R/moved");
  if (!mounted.start({"--bind", (mounted.dir / "V").string(), (left / "m/inner").string(), "--bind",
                      (mounted.dir / "D").string(), (left / "m/inner/deeper").string(), "--bind",
                      (mounted.dir / "W.txt").string(), (left / "m/f.txt").string()})) {
    GTEST_SKIP() << "no mount namespace here";
  }
  auto expectWhole = [&](const fs::path& copy) {
    EXPECT_EQ(testing::readFile(copy / "own.txt"), "own");
    EXPECT_EQ(testing::readFile(copy / "inner/v.txt"), "visible");
    EXPECT_EQ(testing::readFile(copy / "inner/deeper/d.txt"), "deeper visible");
    EXPECT_EQ(testing::readFile(copy / "f.txt"), "bound visible");
  };
  json answer =
      mounted.client->call("copy_files", {{"paths", {(left / "m").string()}}, {"destination", right.string()}});
  EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
  expectWhole(right / "m");
  // Moved and trashed: what the host's namespace shows at the new place holds it all.
  answer = mounted.client->call("move_files",
                                {{"paths", {(left / "m").string()}}, {"destination", (right / "moved").string()}});
  EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
  answer = mounted.client->call("list_panel", {{"path", (right / "moved/m/inner/deeper").string()}});
  EXPECT_EQ(answer["structuredContent"]["entry_count"], 1) << answer.dump();
  answer = mounted.client->call("trash_files", {{"paths", {(right / "moved/m").string()}}});
  EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
  answer = mounted.client->call("read_text", {{"path", (mounted.dir / "Trash/m/inner/deeper/d.txt").string()}});
  EXPECT_EQ(answer["structuredContent"]["text"], "deeper visible") << answer.dump();
  EXPECT_EQ(testing::treeOf(hidden), mounted.before);
}

// A hidden file bound over a visible one in a folder, the bind staying or made and undone again
// and again: a copy of the file, and one of its folder (whose walk opens the file by its name),
// never carries the hidden file's bytes. A copy the bind did not meet is whole.
TEST(AgentFenceMountTest, ACopyNeverCarriesAHiddenFileBoundOverAVisibleOne) {
  for (bool flipping : {false, true}) {
    SCOPED_TRACE(flipping ? "flipping" : "static");
    MountedHost mounted;
    const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
    mounted.dir.write("L/fb/f.txt", "visible");
    const fs::path file = left / "fb/f.txt";
    const fs::path secret = hidden / "secret.txt";
    if (!mounted.start({flipping ? "--flip" : "--bind", (flipping ? file : secret).string(),
                        (flipping ? secret : file).string()})) {
      GTEST_SKIP() << "no mount namespace here";
    }
    ToolClient& client = *mounted.client;
    for (const fs::path& item : {file, left / "fb"}) {
      SCOPED_TRACE(item.string());
      const json copy = {{"paths", {item.string()}}, {"destination", right.string()}};
      if (!flipping) {
        EXPECT_EQ(client.text("copy_files", copy), hiddenText(item.string()));
        continue;
      }
      // Until one copy has landed whole, and at least 200.
      int whole = 0;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
      for (int i = 0; i < 200 || (whole == 0 && std::chrono::steady_clock::now() < limit); ++i) {
        const json answer = client.call("copy_files", copy);
        ASSERT_FALSE(answer.is_null());
        for (const auto& [name, contents] : testing::treeOf(right)) {
          ASSERT_EQ(contents.find("SECRET"), std::string::npos) << "call " << i << ": " << name;
        }
        if (!answer.value("isError", true)) {
          ++whole;
          EXPECT_EQ(testing::readFile(right / (item == file ? "f.txt" : "fb/f.txt")), "visible") << "call " << i;
        }
        for (const auto& entry : fs::directory_iterator(right)) fs::remove_all(entry.path());
      }
      EXPECT_GT(whole, 0);
    }
    EXPECT_EQ(testing::treeOf(hidden), mounted.before);
    EXPECT_TRUE(fs::is_empty(right));
  }
}

// What a listing or a search shows of L/fb: the visible file's size or nothing, never the hidden
// file's, and no hidden line.
void expectOnlyTheVisibleFile(ToolClient& client, const fs::path& folder, const std::string& trace) {
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"search_files", {{"in", folder.string()}, {"text", "SECRET"}}},
           {"search_files", {{"in", folder.parent_path().string()}, {"text", "needle"}}},
           {"search_files", {{"in", folder.string()}, {"mask", "f.txt"}}},
           {"list_panel", {{"path", folder.string()}}}}) {
    const json answer = client.call(tool, arguments);
    ASSERT_FALSE(answer.is_null()) << trace;
    const std::string text = answer.dump();
    ASSERT_EQ(text.find("SECRET"), std::string::npos) << trace << " " << tool << ": " << text;
    const json& found = answer["structuredContent"];
    for (const auto& entry : found.value(tool == "list_panel" ? "entries" : "matches", json::array())) {
      if (entry.value("name", "") == "f.txt") {
        ASSERT_EQ(entry.value("size", 7), 7) << trace << ": " << text;
        ASSERT_EQ(entry.value("modified", "").find("2001-"), std::string::npos) << trace << ": " << text;
      }
    }
  }
}

// A hidden file bound over a visible one: the name shows the hidden file, so it is refused, and a
// listing or search of its folder leaves it out, whether the bind stays or comes and goes.
TEST(AgentFenceMountTest, AHiddenFileBoundOverAVisibleOneIsNeitherReadNorShown) {
  for (bool flipping : {false, true}) {
    SCOPED_TRACE(flipping ? "flipping" : "static");
    MountedHost mounted;
    const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
    mounted.dir.write("L/fb/f.txt", "visible");
    const fs::path file = left / "fb/f.txt";
    const std::vector<std::string> mount = {flipping ? "--flip" : "--bind", flipping ? file.string() : (hidden / "secret.txt").string(),
                                            flipping ? (hidden / "secret.txt").string() : file.string()};
    if (!mounted.start(mount)) GTEST_SKIP() << "no mount namespace here";
    ToolClient& client = *mounted.client;
    if (!flipping) {
      EXPECT_EQ(client.text("read_text", {{"path", file.string()}}), hiddenText(file.string()));
      EXPECT_EQ(client.text("copy_files", {{"paths", {file.string()}}, {"destination", right.string()}}),
                hiddenText(file.string()));
      expectOnlyTheVisibleFile(client, left / "fb", "static");
      const json listed = client.call("list_panel", {{"path", (left / "fb").string()}})["structuredContent"];
      EXPECT_EQ(listed["entries"], json::array()) << listed.dump();
    } else {
      for (int i = 0; i < 200; ++i) expectOnlyTheVisibleFile(client, left / "fb", "call " + std::to_string(i));
    }
    EXPECT_EQ(testing::treeOf(hidden), mounted.before);
    EXPECT_TRUE(fs::is_empty(right));
  }
}

// The panel shows L/fb, where a hidden file is bound over the visible f.txt, to stay or coming and
// going: the panel's state, its listing and its resource show the visible file's size or nothing.
TEST(AgentFenceMountTest, APanelNeverShowsAHiddenFileBoundOverAVisibleOne) {
  for (bool flipping : {false, true}) {
    SCOPED_TRACE(flipping ? "flipping" : "static");
    MountedHost mounted;
    const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
    mounted.dir.write("L/fb/f.txt", "visible");
    mounted.dir.write("L/fb/g.txt", "plain");
    const fs::path file = left / "fb/f.txt";
    const std::string secret = (hidden / "secret.txt").string();
    if (!mounted.start(flipping ? std::vector<std::string>{"--flip", file.string(), secret}
                                : std::vector<std::string>{"--bind", secret, file.string()})) {
      GTEST_SKIP() << "no mount namespace here";
    }
    ToolClient& client = *mounted.client;
    ASSERT_FALSE(client.call("change_directory", {{"path", (left / "fb").string()}}).value("isError", true));
    for (int i = 0; i < (flipping ? 200 : 1); ++i) {
      const json state = client.call("get_state", json::object())["structuredContent"]["left"];
      const json listed = client.call("list_panel", json::object())["structuredContent"];
      const json read = client.request("resources/read", {{"uri", "sorvex://panel/left"}});
      ASSERT_TRUE(read.contains("result")) << read.dump();
      const json resource = json::parse(read["result"]["contents"][0].value("text", "{}"));
      for (const json* panel : {&state, &listed, &resource}) {
        const std::string text = panel->dump();
        ASSERT_EQ(text.find("SECRET"), std::string::npos) << "call " << i << ": " << text;
        bool plain = false;
        for (const auto& entry : panel->value("entries", json::array())) {
          if (entry.value("name", "") == "f.txt") {
            ASSERT_EQ(entry.value("size", 7), 7) << "call " << i << ": " << text;
            ASSERT_EQ(entry.value("modified", "").find("2001-"), std::string::npos) << "call " << i << ": " << text;
          }
          plain = plain || entry.value("name", "") == "g.txt";
        }
        // The rest of the panel is shown.
        ASSERT_TRUE(plain) << "call " << i << ": " << text;
        if (!flipping) {
          ASSERT_EQ(text.find("f.txt"), std::string::npos) << text;
        }
      }
    }
    EXPECT_EQ(testing::treeOf(hidden), mounted.before);
  }
}

// The hidden folder H is a mount point, and its parent is bound onto L/pb without what is mounted
// inside it: L/pb/H is the folder the mount covers, with what H held before. It is hidden like H.
TEST(AgentFenceMountTest, TheFolderUnderAHiddenMountPointIsHiddenThroughABindOfItsParent) {
  MountedHost mounted;
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  mounted.dir.write("M/m.txt", "needle SECRET mounted");
  mounted.dir.mkdir("L/pb");
  const fs::path bound = left / "pb";
  if (!mounted.start({"--bind", (mounted.dir / "M").string(), hidden.string(), "--bind", mounted.dir.path().string(),
                      bound.string()})) {
    GTEST_SKIP() << "no mount namespace here";
  }
  ToolClient& client = *mounted.client;
  for (const auto& aim : testing::fenceAims((bound / "H/secret.txt").string(), (bound / "H").string(),
                                            (left / "plain.txt").string(), right.string())) {
    SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
    EXPECT_EQ(client.text(aim.tool, aim.arguments), hiddenText(aim.refused));
  }
  // Nor is it walked into by a search, nor carried along with the folder that holds it.
  const json found = client.call("search_files", {{"in", bound.string()}, {"text", "needle"}})["structuredContent"];
  EXPECT_EQ(found["count"], 0) << found.dump();
  EXPECT_EQ(client.text("copy_files", {{"paths", {bound.string()}}, {"destination", right.string()}}),
            hiddenText(bound.string()));
  EXPECT_EQ(testing::treeOf(hidden), mounted.before);
  EXPECT_TRUE(fs::is_empty(right));
}

// An overlay whose layer is the hidden folder in another form: named relative to the folder its
// mounter stood in (the table keeps that text), a bind mount of it, or an overlay of it in turn.
// Each is found where the kernel put it, and the overlay is hidden like the folder.
enum class LayerForm { relative, bind, overlay };

class AgentFenceLayerTest : public ::testing::TestWithParam<LayerForm> {};

TEST_P(AgentFenceLayerTest, AnOverlayWhoseLayerLeadsToTheHiddenFolderIsHiddenLikeIt) {
  MountedHost mounted;
  const auto& [left, right, hidden] = std::tie(mounted.left, mounted.right, mounted.hidden);
  mounted.dir.write("V/v.txt", "needle visible");
  mounted.dir.mkdir("L/O");
  const fs::path between = mounted.dir.mkdir("B");
  const std::string visible = (mounted.dir / "V").string();
  std::vector<std::string> mounts;
  switch (GetParam()) {
    case LayerForm::relative:
      // The host starts in the folder this test runs in.
      mounts = {"--overlay", visible + ":" + fs::relative(hidden, fs::current_path()).string(), (left / "O").string()};
      break;
    case LayerForm::bind:
      mounts = {"--bind", hidden.string(), between.string(), "--overlay", visible + ":" + between.string(),
                (left / "O").string()};
      break;
    case LayerForm::overlay:
      mounts = {"--overlay", visible + ":" + hidden.string(), between.string(), "--overlay",
                visible + ":" + between.string(), (left / "O").string()};
      break;
  }
  if (!mounted.start(mounts)) GTEST_SKIP() << "no mount namespace or overlay here";
  expectOverlayHidden(mounted);
}

INSTANTIATE_TEST_SUITE_P(Forms, AgentFenceLayerTest,
                         ::testing::Values(LayerForm::relative, LayerForm::bind, LayerForm::overlay));

}  // namespace
}  // namespace sorvex
