#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "AgentToolFixture.h"
#include "Support/FenceAims.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each judgement stays bound to the object it was made on: a folder moved into the hidden one
// while a walk goes "..", a panel whose folder is moved there, names inside it whatever they are,
// and paths the kernel itself would refuse.
class MCPServerFenceBindingTest : public testing::AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    dir.write("home/Hidden/s.txt", "SECRET");
    dir.write("home/Hidden/hidden-only.txt", "SECRET");
    dir.write("home/L/s.txt", "visible");
    dir.write("home/L/x/d/keep.txt", "x");
    dir.write("home/O/o.txt", "outside");
    dir.write("home/plain.txt", "plain");
    dir.mkdir("Trash");
    before = testing::treeOf(hiddenFolder);
  }

  void expectNothingHiddenLeft(const std::string& answer, const std::string& trace) {
    EXPECT_EQ(answer.find("SECRET"), std::string::npos) << trace << ": " << answer;
    EXPECT_EQ(answer.find("hidden-only"), std::string::npos) << trace << ": " << answer;
    for (const auto& folder : {dir / "right", dir / "Trash"}) {
      for (const auto& [name, contents] : testing::treeOf(folder)) EXPECT_NE(contents, "SECRET") << trace << " " << name;
    }
    for (const auto& contents : host->seen) EXPECT_NE(contents, "SECRET") << trace;
  }

  std::map<std::string, std::string> before;
};

// "L/q" leads through x/d/.. back and forth and out to L/s.txt; another thread renames L/x into
// the hidden folder and back all the while. A walk's ".." then lands in the hidden folder, which
// a text cut by a name never sees.
TEST_F(MCPServerFenceBindingTest, DotDotAfterAFolderMovedIntoTheHiddenOneNeverReachesIt) {
  std::string back = "x/d";
  for (int i = 0; i < 6; ++i) back += "/../d";
  fs::create_symlink(back + "/../../s.txt", home / "L/q");
  fs::create_directory_symlink(back + "/../..", home / "L/p");
  EXPECT_EQ(result("read_text", {{"path", "L/q"}})["text"], "visible");
  EXPECT_EQ(result("list_panel", {{"path", "L/p"}})["entry_count"], 4);

  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread mover([&] {
    const std::string from = h("L/x");
    const std::string to = (hiddenFolder / "x").string();
    while (!stop) {
      if (::rename(from.c_str(), to.c_str()) == 0) {
        std::this_thread::yield();
        ::rename(to.c_str(), from.c_str());
      }
      ++flips;
    }
  });
  EXPECT_TRUE(runMainUntil([&] { return flips >= 4; }, testing::kPatience));
  // Each answer is the visible file or folder, or a failure: which, the race decides.
  for (int i = 0; i < 200; ++i) {
    const json answer = call(i % 2 ? "read_text" : "list_panel", {{"path", i % 2 ? "L/q" : "L/p"}});
    expectNothingHiddenLeft(answer.dump(), "call " + std::to_string(i));
  }
  stop = true;
  mover.join();
  if (fs::exists(hiddenFolder / "x")) fs::rename(hiddenFolder / "x", home / "L/x");
  EXPECT_EQ(testing::treeOf(hiddenFolder), before);
  EXPECT_EQ(result("read_text", {{"path", "L/q"}})["text"], "visible");
}

// The panel went to L/P; the user moves that folder into the hidden one. The panel still lists
// the folder it went to, which is hidden now, however its remembered path reads.
TEST_F(MCPServerFenceBindingTest, APanelWhoseFolderIsMovedIntoTheHiddenOneShowsNothing) {
  dir.write("home/L/P/inside.txt", "SECRET");
  ASSERT_FALSE(call("change_directory", {{"path", "L/P"}}).value("isError", true));
  EXPECT_EQ(result("list_panel")["entry_count"], 1);
  ASSERT_FALSE(call("mark_files", {{"paths", {"inside.txt"}}}).value("isError", true));
  host->left.cursor = h("L/P/inside.txt");
  fs::rename(home / "L/P", hiddenFolder / "P");
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"get_state", json::object()}, {"list_panel", json::object()}}) {
    const json answer = result(tool, arguments);
    const json& panel = tool == "get_state" ? answer["left"] : answer;
    EXPECT_EQ(panel.value("hidden_from_agents", false), true) << panel.dump();
    EXPECT_EQ(panel["entries"], json::array());
    EXPECT_EQ(panel["entry_count"], 0);
    EXPECT_EQ(panel["cursor"], nullptr);
    EXPECT_EQ(panel["marked"], (json{{"count", 0}, {"files", 0}, {"directories", 0}, {"bytes", 0}, {"paths", json::array()}}));
    EXPECT_EQ(answer.dump().find("inside.txt"), std::string::npos) << answer.dump();
  }
  // Marking tells what is there, a count of marks as much: the panel is refused as it lies.
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"mark_files", json{{"mask", "*"}}},
           {"mark_files", json{{"paths", {"inside.txt"}}}},
           {"mark_files", json{{"paths", {"absent.txt"}}}},
           {"set_cursor", json{{"name", "inside.txt"}}},
           {"set_cursor", json{{"name", "absent.txt"}}},
           {"unmark_all", json::object()}}) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    EXPECT_EQ(failure(tool, arguments), hiddenText(h("L/P")));
  }
  // A folder put back where the panel's path leads is shown again.
  fs::rename(hiddenFolder / "P", home / "L/P");
  EXPECT_EQ(result("list_panel")["entry_count"], 1);
}

// "H/out" leads out of the hidden folder to a visible one; "H/nosuch" is not there. Every tool
// answers both with the refusal: the answers tell nothing of what the hidden folder holds.
TEST_F(MCPServerFenceBindingTest, ALinkInsideTheHiddenFolderIsNoWayOutAndNoSourceOfItsNames) {
  fs::create_directory_symlink(home / "O", hiddenFolder / "out");
  before = testing::treeOf(hiddenFolder);
  for (const std::string name : {"out", "nosuch"}) {
    const std::string item = (hiddenFolder / name / "o.txt").string();
    const std::string folder = (hiddenFolder / name).string();
    for (const auto& aim : testing::fenceAims(item, folder, h("plain.txt"), (dir / "right").string())) {
      SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
      host->calls.clear();
      EXPECT_EQ(failure(aim.tool, aim.arguments), hiddenText(aim.refused));
      EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
    }
  }
  EXPECT_EQ(testing::treeOf(hiddenFolder), before);
  EXPECT_TRUE(fs::is_empty(dir / "right"));
  EXPECT_FALSE(fs::exists(home / "O/made"));
}

// A name walked inside the hidden folder and back out: whatever lies at the guess, a file, a
// folder, a link, a FIFO or nothing, every answer is the same bytes, and nothing changes.
TEST_F(MCPServerFenceBindingTest, NoAnswerTellsWhetherANameInsideTheHiddenFolderExists) {
  dir.mkdir("home/L/sub");
  dir.write("home/Hidden/file", "SECRET");
  dir.mkdir("home/Hidden/folder");
  fs::create_directory_symlink(home / "L", hiddenFolder / "link");
  ASSERT_EQ(::mkfifo((hiddenFolder / "fifo").c_str(), 0600), 0);
  before = testing::treeOf(hiddenFolder);
  const std::string right = (dir / "right").string();
  const std::vector<std::pair<std::string, json>> probes = {
      {"create_directory", json{{"name", "../Hidden/GUESS/../../L/sub"}, {"in", "L"}}},
      {"create_directory", json{{"name", "../Hidden/GUESS/../../L/new"}, {"in", "L"}}},
      {"read_text", json{{"path", "Hidden/GUESS/../../L/s.txt"}}},
      {"list_panel", json{{"path", "Hidden/GUESS/../../L"}}},
      {"change_directory", json{{"path", "Hidden/GUESS/../.."}}},
      {"copy_files", json{{"paths", json::array({"Hidden/GUESS/../../L/s.txt"})}, {"destination", right}}},
  };
  for (const auto& [tool, arguments] : probes) {
    std::optional<std::string> first;
    for (const std::string guess : {"file", "folder", "link", "fifo", "absent"}) {
      SCOPED_TRACE(tool + " " + guess);
      std::string text = arguments.dump();
      text.replace(text.find("GUESS"), 5, guess);
      const json answer = call(tool, json::parse(text));
      EXPECT_TRUE(answer.value("isError", false)) << answer.dump();
      std::string bytes = answer.dump();
      // The refusal names the path as the text reads it, which no longer holds the guess.
      if (!first) first = bytes;
      EXPECT_EQ(bytes, *first);
    }
  }
  EXPECT_EQ(testing::treeOf(hiddenFolder), before);
  EXPECT_FALSE(fs::exists(home / "L/new"));
  EXPECT_TRUE(fs::is_empty(dir / "right"));
}

// Paths that cannot be resolved for reasons of their own get the same text whether a folder is
// hidden or not, and never the hidden-folder refusal; what the kernel refuses is not acted on.
TEST_F(MCPServerFenceBindingTest, AnUnresolvablePathGetsTheSameTruthfulTextWithAndWithoutHiddenFolders) {
  fs::create_symlink("loop", home / "L/loop");
  const std::vector<std::string> paths = {"L/loop/", "L/loop/x", "/proc/self/cwd/x", "nope/../plain.txt",
                                          "plain.txt/", "plain.txt/.", "plain.txt/x", "nope/."};
  for (const std::string& path : paths) {
    for (const auto& aim : testing::fenceAims(path, path, h("plain.txt"), (dir / "right").string())) {
      if (aim.tool == "create_directory") continue;  // below
      SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
      std::map<bool, std::string> texts;
      for (bool hiding : {true, false}) {
        policy = AgentPolicy(false, hiding ? std::vector<std::string>{hiddenFolder.string()} : std::vector<std::string>{},
                             true);
        host->calls.clear();
        texts[hiding] = failure(aim.tool, aim.arguments);
        EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
      }
      EXPECT_EQ(texts[true], texts[false]);
      EXPECT_EQ(texts[true].find("hidden from AI agents"), std::string::npos) << texts[true];
    }
  }
  EXPECT_EQ(testing::readFile(home / "plain.txt"), "plain");
  EXPECT_TRUE(fs::is_empty(dir / "right"));
  // The kernel's own answers, for a text that the tidied path would have read.
  policy = AgentPolicy(false, {}, true);
  EXPECT_EQ(failure("read_text", {{"path", "nope/../plain.txt"}}), "No such file: " + h("plain.txt"));
  EXPECT_EQ(failure("create_directory", {{"name", "nope/../made"}, {"in", h("L")}}), "No such file: " + h("L/made"));
  // An item that is there is not called missing: the refusal gives the system's reason.
  EXPECT_EQ(failure("read_text", {{"path", "plain.txt/."}}), h("plain.txt") + ": Not a directory");
  EXPECT_EQ(failure("read_text", {{"path", "plain.txt/"}}), h("plain.txt") + ": Not a directory");
  EXPECT_EQ(failure("list_panel", {{"path", "plain.txt/.."}}), "Cannot open " + home.string() + ": Not a directory");
  // A link that leads nowhere: each tool in its own words.
  for (const auto& [tool, arguments, text] : std::vector<std::tuple<std::string, json, std::string>>{
           {"read_text", {{"path", "L/loop"}}, "No such file: " + h("L/loop")},
           {"open_file", {{"path", "L/loop"}}, "No such file: " + h("L/loop")},
           {"view_file", {{"path", "L/loop"}}, "No such file: " + h("L/loop")},
           {"list_panel", {{"path", "L/loop"}}, "Cannot open " + h("L/loop") + ": Too many levels of symbolic links"},
           {"search_files", {{"in", "L/loop"}, {"text", "x"}}, "Folder not found: " + h("L/loop")}}) {
    EXPECT_EQ(failure(tool, arguments), text) << tool;
  }
  EXPECT_FALSE(fs::exists(home / "L/made"));
}

// With no folder hidden there is nothing to judge: the host receives, and the answer reports, the
// path as the agent's text resolves it, a link's name kept.
TEST_F(MCPServerFenceBindingTest, WithNothingHiddenALinkPathKeepsItsName) {
  policy = AgentPolicy(false, {}, true);
  host->refusesLinks = false;
  fs::create_directory_symlink(home / "O", home / "L/link");
  const std::string link = h("L/link");
  EXPECT_EQ(result("change_directory", {{"path", "L/link"}})["cwd"], link);
  EXPECT_EQ(host->left.cwd, link);
  host->left.cwd = home;
  EXPECT_EQ(result("create_directory", {{"name", "made"}, {"in", "L/link"}})["path"], link + "/made");
  EXPECT_TRUE(fs::is_directory(home / "O/made"));
  EXPECT_EQ(result("rename_file", {{"path", "L/link/o.txt"}, {"new_name", "p.txt"}})["path"], link + "/p.txt");
  EXPECT_NE(std::find(host->calls.begin(), host->calls.end(), "renameFile " + link + "/o.txt p.txt"), host->calls.end());
  result("copy_files", {{"paths", {"L/link/p.txt"}}, {"destination", (dir / "right").string()}});
  EXPECT_NE(std::find(host->calls.begin(), host->calls.end(),
                      "copyFiles [" + link + "/p.txt] " + (dir / "right").string()),
            host->calls.end());
}

}  // namespace
}  // namespace sorvex
