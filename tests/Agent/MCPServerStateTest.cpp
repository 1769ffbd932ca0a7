/*
 * Turns hand-built panel snapshots into JSON through AgentPanelViews and checks which fields
 * appear, which are null and which are left out. The helpers fill the long snapshot constructors,
 * so a test states just the values it is about. The fixture supplies a temporary folder and two
 * policies, one hiding nothing and one hiding folders inside that temporary folder. Each panel
 * test passes a snapshot, a policy and an entry limit to panelJSON; the last test goes one level
 * up, to stateJSON, which nests the panels beside the running operations and the policy summary.
 */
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

// Builds an unmarked entry without size, date or cloud state. The kind follows from isDirectory,
// so the two cannot disagree.
ScriptEntry entry(const std::filesystem::path& path, bool isDirectory = false) {
  return ScriptEntry(path.string(), path.filename().string(), isDirectory, false, isDirectory ? "directory" : "text",
                     "");
}

// The defaults give a panel with no cursor, nothing marked and no error. There is no parameter for
// a filter, so a test that needs one sets the field on the returned snapshot.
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
  // Uses dir in its initializer, so it must stay declared after dir: members are initialized in
  // declaration order. The third folder lies outside dir and matches no entry here, but it still
  // counts in the hidden_folders total that StateJSON expects.
  AgentPolicy hiding{false, {(dir / "secret").string(), (dir / "private").string(), "/nonexistent/x"}, true};
};

TEST_F(MCPServerStateTest, EntryJSON) {
  ScriptEntry bare("/a/b", "b", false, true, "code", "c");
  // Size, modified and cloud were not given, so their keys are absent rather than null.
  EXPECT_EQ(AgentPanelViews::entryJSON(bare),
            (json{{"name", "b"}, {"path", "/a/b"}, {"type", "file"}, {"kind", "code"}, {"marked", true}}));
  // A size of 0 and a time of 0.0 are real values, not missing ones: they must come out as 0 and
  // the Unix epoch.
  ScriptEntry full("/a/d", "d", true, false, "directory", "", 0, 0.0, "online_only");
  EXPECT_EQ(AgentPanelViews::entryJSON(full), (json{{"name", "d"},
                                               {"path", "/a/d"},
                                               {"type", "directory"},
                                               {"kind", "directory"},
                                               {"marked", false},
                                               {"size", 0},
                                               {"modified", "1970-01-01T00:00:00Z"},
                                               {"cloud", "online_only"}}));
  // Fractions of a second are cut, not rounded: 1714558830.9 gives 10:20:30, where rounding would
  // give 10:20:31.
  EXPECT_EQ(AgentPanelViews::entryJSON(ScriptEntry("/x", "x", false, false, "other", "", std::nullopt, 1714558830.9))["modified"],
            "2024-05-01T10:20:30Z");
}

TEST_F(MCPServerStateTest, PanelWithoutFilterCursorOrError) {
  std::vector<ScriptEntry> three{entry(dir / "a"), entry(dir / "b"), entry(dir / "c")};
  // The limit shortens the entries array alone. With three entries and a limit of 0 the array is
  // empty and truncated is true, yet entry_count stays 3. A limit equal to the count, as in the
  // last check, cuts nothing.
  json object = AgentPanelViews::panelJSON(panel("left", dir.path(), three), open, 0);
  EXPECT_EQ(object["filter"], nullptr);
  EXPECT_EQ(object["cursor"], nullptr);
  // Tested with contains because operator[] on a non-const json object would add the missing key
  // with a null value.
  EXPECT_FALSE(object.contains("error"));
  EXPECT_FALSE(object.contains("hidden_from_agents"));
  EXPECT_EQ(object["entries"], json::array());
  EXPECT_EQ(object["truncated"], true);
  EXPECT_EQ(object["entry_count"], 3);
  // The helper names no tabs, yet the panel's own folder is reported as the one active tab.
  EXPECT_EQ(object["tabs"], json::parse(R"([{"path":")" + dir.path().string() + R"(","active":true}])"));
  EXPECT_EQ(object["sort"], (json{{"key", "name"}, {"ascending", true}}));
  EXPECT_EQ(AgentPanelViews::panelJSON(panel("left", dir.path(), three), open, 3)["truncated"], false);
}

TEST_F(MCPServerStateTest, HiddenFoldersAreWithheld) {
  std::vector<ScriptEntry> ten;
  // Where folders are hidden, a panel shows what its folder holds as read through the fence.
  for (int i = 0; i < 8; ++i) {
    dir.write("f" + std::to_string(i), "f");
    ten.push_back(entry(dir / ("f" + std::to_string(i))));
  }
  ten.push_back(entry(dir / "secret", true));
  ten.push_back(entry(dir / "private", true));
  // Two of the three marked paths are hidden: the folder secret itself, and private/x, which lies
  // below a hidden folder.
  AgentMarkedSummary marked{2, 1, 300, {(dir / "f1").string(), (dir / "secret").string(), (dir / "private/x").string()}};
  json object = AgentPanelViews::panelJSON(panel("left", dir.path(), ten, (dir / "secret").string(), marked), hiding, 200);
  EXPECT_EQ(object["entries"].size(), 8u);
  // Ten entries go in and the two hidden folders drop out before counting, so the total does not
  // betray them. The hidden_from_agents flag stays away as well; it appears when the panel's own
  // folder is hidden.
  EXPECT_EQ(object["entry_count"], 8);
  EXPECT_FALSE(object.contains("hidden_from_agents"));
  EXPECT_EQ(object["cursor"], nullptr);
  // Only the path list is filtered. The totals stay as the snapshot gave them, 2 files + 1
  // directory = 3, although a single path is left.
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
  // Unlike a visible folder with some hidden entries, a hidden folder has its marked totals zeroed
  // too.
  EXPECT_EQ(object["marked"], (json{{"count", 0}, {"files", 0}, {"directories", 0}, {"bytes", 0}, {"paths", json::array()}}));
  EXPECT_EQ(object["hidden_from_agents"], true);
  // The location, tabs, filter and error are still told; what is withheld is the folder's
  // contents, its cursor and its marks.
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
  EXPECT_EQ(MCPWire::jsonText(object).find("\\/"), std::string::npos);
}

}  // namespace
}  // namespace sorvex
