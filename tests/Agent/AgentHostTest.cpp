#include <gtest/gtest.h>

#include "SorvexCore/Agent/AgentHost.h"

namespace sorvex {
namespace {

AgentPanelSnapshot snapshot(std::string side, std::optional<std::int64_t> total = std::nullopt,
                            std::vector<ScriptEntry> entries = {}) {
  return AgentPanelSnapshot(std::move(side), "/p/" + side, std::nullopt, false, false, "name", true, std::nullopt,
                            false, {}, std::nullopt, std::move(entries), total, false, {}, false, std::nullopt,
                            "detailed", 64);
}

TEST(AgentHostTest, PanelSnapshotFillsWhatIsMissing) {
  std::vector<ScriptEntry> three(3, ScriptEntry("/p/x", "x", false, false, "other", ""));
  AgentPanelSnapshot panel = snapshot("left", std::nullopt, three);
  EXPECT_EQ(panel.displayPath, "/p/left");
  EXPECT_EQ(panel.tabs, (std::vector<AgentTabInfo>{{"/p/left", true}}));
  EXPECT_EQ(panel.totalEntries, 3);
  EXPECT_EQ(snapshot("left", 0, three).totalEntries, 0);

  AgentPanelSnapshot given("left", "/a", "Archive: a.zip", true, true, "size", false, "*.c", true,
                           {{"/a", false}, {"/b", true}}, "/a/x", {}, 7, true, {}, true, "oops", "brief", 32);
  EXPECT_EQ(given.displayPath, "Archive: a.zip");
  EXPECT_EQ(given.tabs.size(), 2u);
  EXPECT_EQ(given.totalEntries, 7);
}

TEST(AgentHostTest, AppStatePicksPanelsBySide) {
  struct Case {
    std::string activeSide;
    std::string active, other;
  };
  for (const auto& c : {Case{"left", "left", "right"}, Case{"right", "right", "left"}, Case{"Right", "left", "right"},
                        Case{"", "left", "right"}}) {
    AgentAppState state{c.activeSide, snapshot("left"), snapshot("right"), {}, "Theme"};
    EXPECT_EQ(state.activePanel().side, c.active) << c.activeSide;
    EXPECT_EQ(state.panel(ScriptPanelSide::active).side, c.active);
    EXPECT_EQ(state.panel(ScriptPanelSide::other).side, c.other);
    EXPECT_EQ(state.otherPanel().side, c.other);
    EXPECT_EQ(state.panel(ScriptPanelSide::left).side, "left");
    EXPECT_EQ(state.panel(ScriptPanelSide::right).side, "right");
  }
}

}  // namespace
}  // namespace sorvex
