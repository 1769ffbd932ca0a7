#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SorvexCore/Agent/AgentArgumentPaths.h"
#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using nlohmann::json;

ScriptEntry entry(const std::filesystem::path& path, bool isDirectory = false) {
  return ScriptEntry(path.string(), path.filename().string(), isDirectory, false, isDirectory ? "directory" : "text",
                     "");
}

AgentPanelSnapshot panel(std::string side, const std::filesystem::path& cwd, std::vector<ScriptEntry> entries,
                         std::optional<std::string> cursor = std::nullopt, AgentMarkedSummary marked = {},
                         std::optional<std::string> error = std::nullopt) {
  return AgentPanelSnapshot(std::move(side), cwd.string(), std::nullopt, true, false, "name", true, std::nullopt,
                            false, {}, std::move(cursor), std::move(entries), std::nullopt, false, std::move(marked),
                            false, std::move(error), "detailed", 64);
}

class MCPServerStateTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  AgentPolicy open{false, {}, true};
  AgentPolicy hiding{false, {(dir / "secret").string(), (dir / "private").string(), "/nonexistent/x"}, true};
};

TEST_F(MCPServerStateTest, EntryJSON) {
  ScriptEntry bare("/a/b", "b", false, true, "code", "c");
  EXPECT_EQ(AgentPanelViews::entryJSON(bare),
            (json{{"name", "b"}, {"path", "/a/b"}, {"type", "file"}, {"kind", "code"}, {"marked", true}}));
  ScriptEntry full("/a/d", "d", true, false, "directory", "", 0, 0.0, "online_only");
  EXPECT_EQ(AgentPanelViews::entryJSON(full), (json{{"name", "d"},
                                               {"path", "/a/d"},
                                               {"type", "directory"},
                                               {"kind", "directory"},
                                               {"marked", false},
                                               {"size", 0},
                                               {"modified", "1970-01-01T00:00:00Z"},
                                               {"cloud", "online_only"}}));
  EXPECT_EQ(AgentPanelViews::entryJSON(ScriptEntry("/x", "x", false, false, "other", "", std::nullopt, 1714558830.9))["modified"],
            "2024-05-01T10:20:30Z");
}

TEST_F(MCPServerStateTest, PanelWithoutFilterCursorOrError) {
  std::vector<ScriptEntry> three{entry(dir / "a"), entry(dir / "b"), entry(dir / "c")};
  json object = AgentPanelViews::panelJSON(panel("left", dir.path(), three), open, 0);
  EXPECT_EQ(object["filter"], nullptr);
  EXPECT_EQ(object["cursor"], nullptr);
  EXPECT_FALSE(object.contains("error"));
  EXPECT_FALSE(object.contains("hidden_from_agents"));
  EXPECT_EQ(object["entries"], json::array());
  EXPECT_EQ(object["truncated"], true);
  EXPECT_EQ(object["entry_count"], 3);
  EXPECT_EQ(object["tabs"], json::parse(R"([{"path":")" + dir.path().string() + R"(","active":true}])"));
  EXPECT_EQ(object["sort"], (json{{"key", "name"}, {"ascending", true}}));
  EXPECT_EQ(AgentPanelViews::panelJSON(panel("left", dir.path(), three), open, 3)["truncated"], false);
}

TEST_F(MCPServerStateTest, HiddenFoldersAreWithheld) {
  std::vector<ScriptEntry> ten;
  for (int i = 0; i < 8; ++i) ten.push_back(entry(dir / ("f" + std::to_string(i))));
  ten.push_back(entry(dir / "secret", true));
  ten.push_back(entry(dir / "private", true));
  AgentMarkedSummary marked{2, 1, 300, {(dir / "f1").string(), (dir / "secret").string(), (dir / "private/x").string()}};
  json object = AgentPanelViews::panelJSON(panel("left", dir.path(), ten, (dir / "secret").string(), marked), hiding, 200);
  EXPECT_EQ(object["entries"].size(), 8u);
  EXPECT_EQ(object["entry_count"], 8);
  EXPECT_FALSE(object.contains("hidden_from_agents"));
  EXPECT_EQ(object["cursor"], nullptr);
  EXPECT_EQ(object["marked"],
            (json{{"count", 3}, {"files", 2}, {"directories", 1}, {"bytes", 300}, {"paths", {(dir / "f1").string()}}}));
  json visibleCursor = AgentPanelViews::panelJSON(panel("left", dir.path(), ten, (dir / "f3").string()), hiding, 200);
  EXPECT_EQ(visibleCursor["cursor"], (dir / "f3").string());
}

TEST_F(MCPServerStateTest, PanelShowingAHiddenFolder) {
  AgentMarkedSummary marked{1, 0, 10, {(dir / "secret/a").string()}};
  AgentPanelSnapshot shown = panel("right", dir / "secret/sub", {entry(dir / "secret/sub/a")}, (dir / "secret/sub/a").string(),
                                   marked, "Permission denied");
  shown.filter = "*.txt";
  json object = AgentPanelViews::panelJSON(shown, hiding, 200);
  EXPECT_EQ(object["entries"], json::array());
  EXPECT_EQ(object["entry_count"], 0);
  EXPECT_EQ(object["cursor"], nullptr);
  EXPECT_EQ(object["marked"], (json{{"count", 0}, {"files", 0}, {"directories", 0}, {"bytes", 0}, {"paths", json::array()}}));
  EXPECT_EQ(object["hidden_from_agents"], true);
  EXPECT_EQ(object["cwd"], (dir / "secret/sub").string());
  EXPECT_EQ(object["display_path"], (dir / "secret/sub").string());
  EXPECT_EQ(object["tabs"].size(), 1u);
  EXPECT_EQ(object["filter"], "*.txt");
  EXPECT_EQ(object["error"], "Permission denied");
  EXPECT_EQ(object["truncated"], false);
}

TEST_F(MCPServerStateTest, StateJSON) {
  AgentAppState state{"right", panel("left", dir.path(), {}), panel("right", dir.path(), {}),
                      {{"Copying", "a.txt", std::numeric_limits<double>::quiet_NaN(), false},
                       {"Moving", "b", std::numeric_limits<double>::infinity(), true},
                       {"Packing", "c", 0.25, false}},
                      "Dark"};
  json object = AgentPanelViews::stateJSON(state, hiding, 5);
  EXPECT_EQ(object["active_side"], "right");
  EXPECT_EQ(object["theme"], "Dark");
  EXPECT_EQ(object["agent_mode"], (json{{"read_only", false}, {"hidden_folders", 3}}));
  ASSERT_EQ(object["operations"].size(), 3u);
  EXPECT_EQ(object["operations"][0], (json{{"title", "Copying"}, {"detail", "a.txt"}, {"fraction", 0.0}, {"paused", false}}));
  EXPECT_EQ(object["operations"][1]["fraction"], 0.0);
  EXPECT_EQ(object["operations"][2]["fraction"], 0.25);
  EXPECT_EQ(object["left"]["side"], "left");
  EXPECT_EQ(MCPServer::jsonText(object).find("\\/"), std::string::npos);
}

TEST(MCPServerInstructionsTest, BaseTextThenReadOnlyThenHiddenFolders) {
  std::string base = MCPServer::instructions(AgentPolicy(false, {}, true));
  EXPECT_TRUE(base.starts_with("Sorvex is a two-panel file manager for Linux"));
  EXPECT_TRUE(base.ends_with("screenshot shows you the window as the user sees it."));
  EXPECT_EQ(base.find("macOS"), std::string::npos);
  std::string both = MCPServer::instructions(AgentPolicy(true, {"/a"}, true));
  EXPECT_EQ(both, base +
                      "\n\nREAD-ONLY MODE is on: the user allows you to look but not to change anything. Copying, "
                      "moving, trashing, renaming, creating folders, packing and run_shell are refused. Do not try to "
                      "work around this.\n\nHIDDEN FOLDERS: the user has hidden 1 folder from AI agents. Their "
                      "contents never appear in listings or search results, and any request that reads, enters or "
                      "changes them is refused. Respect this and do not try to reach them another way (for example "
                      "through run_shell).");
  std::string two = MCPServer::instructions(AgentPolicy(false, {"/a", "/b"}, true));
  EXPECT_NE(two.find("\n\nHIDDEN FOLDERS: the user has hidden 2 folders from AI agents."), std::string::npos);
  EXPECT_EQ(two.find("READ-ONLY"), std::string::npos);
}

TEST(MCPServerInstructionsTest, Prompts) {
  auto text = [](std::string_view name, const json& arguments) {
    auto answer = MCPServer::prompt(name, arguments);
    if (!answer) return std::string("(none)");
    EXPECT_EQ((*answer)["messages"].size(), 1u);
    EXPECT_EQ((*answer)["messages"][0]["role"], "user");
    EXPECT_EQ((*answer)["messages"][0]["content"]["type"], "text");
    return (*answer)["messages"][0]["content"]["text"].get<std::string>();
  };
  EXPECT_TRUE(text("summarize_folder", {{"path", "~/Downloads"}}).starts_with("Summarize the folder ~/Downloads for me."));
  EXPECT_TRUE(text("summarize_folder", {{"path", " \t "}})
                  .starts_with("Summarize the folder open in Sorvex's active panel for me."));
  // Blanks around a given value are kept; line breaks count as content.
  EXPECT_TRUE(text("find_large_files", {{"path", " /x "}}).starts_with("Find the largest files under  /x . Use"));
  EXPECT_TRUE(text("find_large_files", {{"path", "\n"}}).starts_with("Find the largest files under \n. Use"));
  EXPECT_TRUE(text("find_large_files", json::object()).starts_with("Find the largest files under the active panel's directory. Use"));
  for (const json& goal : {json("   "), json(5)}) {
    EXPECT_NE(text("organize_folder", {{"goal", goal}}).find("Goal: a clear, tidy structure that makes the files easy to find.\n\n1. Call get_state"),
              std::string::npos);
  }
  EXPECT_TRUE(text("organize_folder", {{"goal", "by year"}}).ends_with("use notify to tell me you are done."));
  EXPECT_EQ(text("Organize_Folder", json::object()), "(none)");
  auto answer = MCPServer::prompt("summarize_folder", json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["description"], "Summarize a folder");
}

}  // namespace
}  // namespace sorvex
