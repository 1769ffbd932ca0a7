/*
 * Checks the plain records that describe the application's state and tool results to an agent. The
 * first tests cover what a panel snapshot fills in for itself and how the application state picks
 * a panel by side. The others pass a base record and changed copies to one helper, which compares
 * them by equality, by hash and as members of a set. The changed copies often swap two fields of
 * the same type or set an optional to an empty value, because a careless hash would miss just
 * that.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Scripting/ScriptPanelState.h"

namespace sorvex {
namespace {

// Leaves out the display path and the tabs, and by default the total, so that the constructor has
// to supply them.
AgentPanelSnapshot snapshot(std::string side, std::optional<std::int64_t> total = std::nullopt,
                            std::vector<ScriptEntry> entries = {}) {
  return AgentPanelSnapshot(std::move(side), "/p/" + side, std::nullopt, false, false, "name", true, std::nullopt,
                            false, {}, std::nullopt, std::move(entries), total, false, {}, false, std::nullopt,
                            "detailed", 64);
}

TEST(AgentHostTest, PanelSnapshotFillsWhatIsMissing) {
  std::vector<ScriptEntry> three(3, ScriptEntry("/p/x", "x", false, false, "other", ""));
  AgentPanelSnapshot panel = snapshot("left", std::nullopt, three);
  // Without a display path the path itself is shown, and without tabs the panel has one active tab
  // at that path.
  EXPECT_EQ(panel.displayPath, "/p/left");
  EXPECT_EQ(panel.tabs, (std::vector<AgentTabInfo>{{"/p/left", true}}));
  EXPECT_EQ(panel.totalEntries, 3);
  // A total of 0 was given, not missing, so the three entries do not replace it.
  EXPECT_EQ(snapshot("left", 0, three).totalEntries, 0);

  // Here everything is given and must stay as it is, even a total of 7 beside an empty list of
  // entries.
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
  // The comparison is exact: "Right" and the empty string are not "right", and both make the left
  // panel active.
  for (const auto& c : {Case{"left", "left", "right"}, Case{"right", "right", "left"}, Case{"Right", "left", "right"},
                        Case{"", "left", "right"}}) {
    // The state is built anew for each side, with the same two panels, so just the active side can
    // change the answer.
    AgentAppState state{c.activeSide, snapshot("left"), snapshot("right"), {}, "Theme"};
    EXPECT_EQ(state.activePanel().side, c.active) << c.activeSide;
    EXPECT_EQ(state.panel(ScriptPanelSide::active).side, c.active);
    EXPECT_EQ(state.panel(ScriptPanelSide::other).side, c.other);
    EXPECT_EQ(state.otherPanel().side, c.other);
    EXPECT_EQ(state.panel(ScriptPanelSide::left).side, "left");
    EXPECT_EQ(state.panel(ScriptPanelSide::right).side, "right");
  }
}

// Records are hashed by every field in order: equal records hash alike, and a set keeps one of them.
template <class T>
void expectHashesByFields(const T& base, const std::vector<T>& changed) {
  std::hash<T> hash;
  EXPECT_EQ(hash(T(base)), hash(base));
  // Holds the base and an equal copy, which must count as one.
  std::unordered_set<T> set{base, T(base)};
  for (const auto& other : changed) {
    // A changed record that equals the base would make the hash check meaningless, so the helper
    // stops there.
    ASSERT_NE(other, base);
    // Different records may share a hash in principle. The examples are fixed, so a match here
    // points to a field that is left out or mixed in without regard to order.
    EXPECT_NE(hash(other), hash(base));
    set.insert(other);
  }
  // The size is right only if the changed records also differ from one another, so each example
  // must change something different.
  EXPECT_EQ(set.size(), changed.size() + 1);
}

TEST(AgentHostTest, RecordsHashByEveryFieldInOrder) {
  const ScriptEntry entry("/p/a", "a", false, false, "other", "txt", 5, 1.5, std::nullopt);
  // The first change swaps path and name: the same strings in another order must give another
  // hash. The third removes the size, which must differ from a size of 5.
  expectHashesByFields(entry, {ScriptEntry("a", "/p/a", false, false, "other", "txt", 5, 1.5, std::nullopt),
                               ScriptEntry("/p/a", "a", false, true, "other", "txt", 5, 1.5, std::nullopt),
                               ScriptEntry("/p/a", "a", false, false, "other", "txt", std::nullopt, 1.5, std::nullopt),
                               ScriptEntry("/p/a", "a", false, false, "other", "txt", 5, 1.5, "downloading")});
  expectHashesByFields(ScriptPanelState{"left", "/p", {entry}, std::nullopt},
                       {ScriptPanelState{"left", "/p", {}, std::nullopt}, ScriptPanelState{"left", "/p", {entry}, "a"}});
  expectHashesByFields(AgentCommandInfo{"a", "b", "c", {"x"}, true},
                       {AgentCommandInfo{"b", "a", "c", {"x"}, true}, AgentCommandInfo{"a", "b", "c", {}, true},
                        AgentCommandInfo{"a", "b", "c", {"x"}, false}});
  // Swapping 1 and 2 leaves the sum the same, so a hash that simply added the fields would not
  // notice.
  expectHashesByFields(AgentMarkedSummary{1, 2, 3, {"/p"}},
                       {AgentMarkedSummary{2, 1, 3, {"/p"}}, AgentMarkedSummary{1, 2, 3, {}}});
  expectHashesByFields(AgentTabInfo{"/p", true}, {AgentTabInfo{"/p", false}, AgentTabInfo{"/q", true}});
  expectHashesByFields(AgentOperationInfo{"Copy", "a", 0.5, false},
                       {AgentOperationInfo{"a", "Copy", 0.5, false}, AgentOperationInfo{"Copy", "a", 0.25, false}});
  // The first change swaps the two flags, so one of them is still true, but in the other place.
  expectHashesByFields(AgentThemeInfo{"Dusk", "dark", true, false},
                       {AgentThemeInfo{"Dusk", "dark", false, true}, AgentThemeInfo{"Dusk", "light", true, false}});

  AgentPanelSnapshot withCursor = snapshot("left");
  withCursor.cursor = "/p/left/a";
  AgentPanelSnapshot withEntry = snapshot("left", 1, {entry});
  // The last change sets a total of 3 without entries, while withEntry has an entry and a total of
  // 1, so the two are told apart by more than one field.
  expectHashesByFields(snapshot("left"), {snapshot("right"), withCursor, withEntry, snapshot("left", 3)});
  const AgentAppState state{"left", snapshot("left"), snapshot("right"), {}, "Theme"};
  // The first change keeps both panels and alters the active side; the second keeps the side and
  // swaps the panels.
  expectHashesByFields(state, {AgentAppState{"right", snapshot("left"), snapshot("right"), {}, "Theme"},
                               AgentAppState{"left", snapshot("right"), snapshot("left"), {}, "Theme"},
                               AgentAppState{"left", snapshot("left"), snapshot("right"), {{"Copy", "", 0, false}}, "Theme"},
                               AgentAppState{"left", snapshot("left"), snapshot("right"), {}, "Theme", true}});

  const AgentActivityLog::Entry logged{1, dateFromParts(1700000000, 0), "client", "copy_files", "{}", true,
                                       std::nullopt, 0.25};
  AgentActivityLog::Entry later = logged;
  // The second part of the time differs by one, so the hash must use more than whole seconds.
  later.time = dateFromParts(1700000000, 1);
  AgentActivityLog::Entry failed = logged;
  failed.message = "no";
  expectHashesByFields(logged, {later, failed});
}

TEST(AgentHostTest, ToolRecordsHashByEveryFieldInOrder) {
  const AgentTextChunk chunk{"/p/a", 0, 3, 3, "abc", false, true};
  AgentTextChunk later = chunk;
  later.offset = 3;
  AgentTextChunk binary = chunk;
  binary.looksBinary = true;
  // The first change swaps path and text; the second swaps the offset 0 and the count 3.
  expectHashesByFields(chunk, {AgentTextChunk{"abc", 0, 3, 3, "/p/a", false, true},
                               AgentTextChunk{"/p/a", 3, 0, 3, "abc", false, true}, later, binary});

  const AgentSearchRequest request{.root = "/p", .mask = "*.txt", .maxResults = 200, .timeout = 60};
  AgentSearchRequest withText = request;
  // An empty text is not the same as no text, although both hold no characters. The limit of 0
  // bytes below is likewise different from no limit.
  withText.text = "";
  AgentSearchRequest both = request;
  both.scope = SearchScope::bothPanels;
  both.otherRoot = "/q";
  AgentSearchRequest bounded = request;
  bounded.maxBytesPerFile = 0;
  AgentSearchRequest held = request;
  held.maxHeldBytes = 1;
  // The first change swaps root and mask; the fields not named keep their defaults in both
  // records.
  expectHashesByFields(request, {AgentSearchRequest{.root = "*.txt", .mask = "/p", .maxResults = 200, .timeout = 60},
                                 withText, both, bounded, held});

  const ScriptEntry entry("/p/a", "a", false, false, "other", "txt", 5, 1.5, std::nullopt);
  const AgentSearchResult result{{entry}, false, false, false, 1, 0.5, {{"/p/a", {ContentHit{1, 1, 0, "a", {{0, 1}}}}}},
                                 {}, "name", std::nullopt};
  AgentSearchResult moreHits = result;
  moreHits.moreHits.insert("/p/a");
  AgentSearchResult otherHit = result;
  // Changes one number deep inside the map of hits, so the hash must go through the map, its lists
  // and each hit.
  otherHit.hits["/p/a"][0].column = 2;
  AgentSearchResult noHits = result;
  noHits.hits.clear();
  AgentSearchResult noted = result;
  // The note is now present but empty, which must differ from having none.
  noted.note = "";
  AgentSearchResult overHeld = result;
  overHeld.overHeld = true;
  expectHashesByFields(result, {moreHits, otherHit, noHits, noted, overHeld,
                                AgentSearchResult{{entry}, true, false, false, 1, 0.5, result.hits, {}, "name", std::nullopt}});

  // Two of the changes set one flag each; they must differ from the base and from each other.
  expectHashesByFields(AgentShellResult{0, "hi\n", false, false, 0.25},
                       {AgentShellResult{1, "hi\n", false, false, 0.25}, AgentShellResult{0, "hi\n", true, false, 0.25},
                        AgentShellResult{0, "hi\n", false, true, 0.25}, AgentShellResult{0, "", false, false, 0.25}});

  // The third change gives the last flag, which the base leaves at its default; the fourth alters
  // just the path.
  expectHashesByFields(AgentDirectoryListing{"/p", {entry}, 1, false},
                       {AgentDirectoryListing{"/p", {}, 1, true}, AgentDirectoryListing{"/p", {entry}, 2, true},
                        AgentDirectoryListing{"/p", {entry}, 1, false, true},
                        AgentDirectoryListing{"/q", {entry}, 1, false}});
}

}  // namespace
}  // namespace sorvex
