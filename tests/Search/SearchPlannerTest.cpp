/*
 * Pins how a search query becomes a plan: which engine runs, from which roots, and with what note
 * to the user. The pure steps come first, with the index state and the volumes passed in: parsing
 * the tool's output, planning, and removing roots that lie within others. SearchPlanner::resolve
 * is tested last, because it finds the volume and asks for the index state itself. That state
 * comes from a provider shared by the whole process, so a test that sets one must clear it again.
 */
#include "SorvexCore/Search/SearchPlanner.h"

#include <gtest/gtest.h>

#include "SearchTestSupport.h"
#include "SorvexCore/Search/FileSearch.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::plainQuery;
using Paths = std::vector<fs::path>;
using State = SpotlightIndexState;

TEST(SearchPlannerTest, IndexingToolOutput) {
  // Some rows contain words that pull both ways. "disabled" wins over "read-only", while
  // "Read-Only volume" alone counts as enabled. An error message means disabled, and text with no
  // known word gives unknown.
  const std::vector<std::pair<std::string, State>> rows = {
      {"/:\n\tIndexing enabled.", State::enabled},
      {"Indexing disabled.", State::disabled},
      {"Error: unknown indexing state.", State::disabled},
      {"Indexing and searching disabled, read-only volume", State::disabled},
      {"No index.", State::disabled},
      {"Server search unavailable", State::disabled},
      {"Read-Only volume", State::enabled},
      {"enabled", State::enabled},
      {"some error", State::disabled},
      {"", State::unknown},
      {"what?", State::unknown},
  };
  for (const auto& [text, state] : rows) EXPECT_EQ(parseMdutilOutput(text), state) << text;
  // Unknown counts as usable, so output that could not be read does not turn Spotlight off.
  EXPECT_TRUE(isUsable(State::unknown));
  EXPECT_FALSE(isUsable(State::disabled));
  EXPECT_EQ(fromRaw<State>("unknown"), State::unknown);
}

TEST(SearchPlannerTest, PlanRows) {
  const std::string volumeNote = "Spotlight index unavailable for this volume; searching folder by folder";
  const std::string macNote = "Spotlight index unavailable; searching every local volume folder by folder";
  using E = SearchPlan::Engine;
  struct Row {
    SearchScope scope;
    bool useSpotlight;
    std::optional<State> state;
    SearchPlan plan;
  };
  // A missing state is not the same as State::unknown: for a volume, unknown still runs Spotlight,
  // while std::nullopt falls back to the walker. The note appears only where Spotlight was asked
  // for and could not be used, so the rows with useSpotlight false have none.
  const std::vector<Row> rows = {
      {SearchScope::folder, true, State::enabled, {E::walker, {"/r/a"}, {}, false, std::nullopt}},
      {SearchScope::subfolders, true, State::enabled, {E::walker, {"/r/a"}, {}, false, std::nullopt}},
      {SearchScope::volume, true, State::enabled, {E::spotlight, {"/v"}, {"/v"}, true, std::nullopt}},
      {SearchScope::volume, true, State::unknown, {E::spotlight, {"/v"}, {"/v"}, true, std::nullopt}},
      {SearchScope::volume, true, std::nullopt, {E::walker, {"/v"}, {}, true, volumeNote}},
      {SearchScope::volume, true, State::disabled, {E::walker, {"/v"}, {}, true, volumeNote}},
      {SearchScope::volume, false, State::enabled, {E::walker, {"/v"}, {}, true, std::nullopt}},
      {SearchScope::mac, true, State::enabled, {E::spotlight, {"/"}, {}, false, std::nullopt}},
      {SearchScope::mac, true, State::disabled, {E::walker, {"/"}, {}, true, macNote}},
      {SearchScope::mac, false, std::nullopt, {E::walker, {"/"}, {}, true, std::nullopt}},
      {SearchScope::bothPanels, true, State::enabled, {E::walker, {"/r/a", "/o"}, {}, false, std::nullopt}},
  };
  for (const auto& row : rows) {
    // The root and the volume "/v/" are deliberately not in normal form; the plans must hold
    // "/r/a" and "/v".
    auto query = plainQuery("/r/./a/");
    query.scope = row.scope;
    query.useSpotlight = row.useSpotlight;
    query.otherRoot = "/o";
    EXPECT_EQ(SearchPlanner::plan(query, fs::path("/v/"), row.state), row.plan)
        << rawValue(row.scope) << " " << row.useSpotlight;
  }
  auto query = plainQuery("/r/a");
  query.scope = SearchScope::bothPanels;
  // Both panels without a second root search just the first. Once the other root is "/r", it
  // swallows "/r/a" and one root is left.
  EXPECT_EQ(SearchPlanner::plan(query, std::nullopt, std::nullopt).roots, Paths{"/r/a"});
  query.otherRoot = "/r";
  EXPECT_EQ(SearchPlanner::plan(query, std::nullopt, std::nullopt).roots, Paths{"/r"});
  query.scope = SearchScope::volume;
  // With no volume known, the search falls back to "/".
  EXPECT_EQ(SearchPlanner::plan(query, std::nullopt, std::nullopt).roots, Paths{"/"});
  // The whole computer walked folder by folder starts from every local volume, each on its own.
  query.scope = SearchScope::mac;
  // "/home" and "/data" lie below "/" but stay in the list, unlike the nested panel roots above.
  // There is no note, since useSpotlight is still false here.
  const Paths volumes{"/", "/home", "/data"};
  EXPECT_EQ(SearchPlanner::plan(query, fs::path("/"), State::disabled, volumes),
            (SearchPlan{E::walker, volumes, {}, true, std::nullopt}));
  // Spotlight takes the single root "/", and the list of volumes is not used.
  query.useSpotlight = true;
  EXPECT_EQ(SearchPlanner::plan(query, fs::path("/"), State::enabled, volumes).roots, Paths{"/"});
}

TEST(SearchPlannerTest, DedupeRoots) {
  // Nesting goes by whole path components, so "/Users/ab" is not inside "/Users/a" although the
  // text begins the same.
  EXPECT_EQ(SearchPlanner::dedupeRoots({"/Users/a", "/Users/a/b", "/Users/ab"}), (Paths{"/Users/a", "/Users/ab"}));
  // A parent that comes later still replaces the child before it.
  EXPECT_EQ(SearchPlanner::dedupeRoots({"/x", "/"}), Paths{"/"});
  EXPECT_EQ(SearchPlanner::dedupeRoots({"/x", "/x/"}), Paths{"/x"});
  // Paths are normalized before they are compared, and the first-seen order is kept, not sorted.
  EXPECT_EQ(SearchPlanner::dedupeRoots({"/b", "/a", "/b/../a"}), (Paths{"/b", "/a"}));
  EXPECT_EQ(SearchPlanner::dedupeRoots({}), Paths{});
}

TEST(SearchPlannerTest, VolumeRootIsTheLongestMountHoldingThePath) {
  // These need a system with /proc mounted as a volume of its own.
  EXPECT_EQ(SpotlightIndex::volumeRoot("/proc/self"), "/proc");
  EXPECT_EQ(SpotlightIndex::volumeName("/proc/1"), "proc");
  // A mount that is only a prefix of the name does not hold the path.
  EXPECT_EQ(SpotlightIndex::volumeRoot("/procfoo/x"), SpotlightIndex::volumeRoot("/"));
  EXPECT_EQ(SpotlightIndex::state("/"), State::disabled);
}

// Clears the provider on every way out of the test. The lambda set there refers to a local vector,
// so a later test must not be able to call it.
struct IndexStateGuard {
  ~IndexStateGuard() { FileSearch::setIndexState(nullptr); }
};

TEST(SearchPlannerTest, ResolveAsksTheIndexStateOnlyWhereItMatters) {
  IndexStateGuard guard;
  std::vector<fs::path> asked;
  FileSearch::setIndexState([&](const fs::path& volume) {
    asked.push_back(volume);
    return State::enabled;
  });
  testing::TempDir dir;
  auto query = plainQuery(dir.path());
  query.useSpotlight = true;
  // plainQuery searches subfolders, a scope that goes to the walker even with Spotlight allowed.
  EXPECT_EQ(SearchPlanner::resolve(query).engine, SearchPlan::Engine::walker);
  query.scope = SearchScope::mac;
  EXPECT_EQ(SearchPlanner::resolve(query).engine, SearchPlan::Engine::spotlight);
  query.scope = SearchScope::volume;
  auto plan = SearchPlanner::resolve(query);
  EXPECT_EQ(plan.engine, SearchPlan::Engine::spotlight);
  EXPECT_EQ(plan.roots, Paths{SpotlightIndex::volumeRoot(dir.path())});
  query.useSpotlight = false;
  EXPECT_EQ(SearchPlanner::resolve(query).engine, SearchPlan::Engine::walker);
  // Four plans were resolved but the state was asked for twice: for "/" with the whole computer,
  // and for the folder's volume. The subfolder search and the one without Spotlight must not ask.
  EXPECT_EQ(asked, (Paths{"/", SpotlightIndex::volumeRoot(dir.path())}));

  // Without a provider the index counts as unavailable, so the same kind of query falls back to
  // the walker with a note.
  FileSearch::setIndexState(nullptr);
  query.useSpotlight = true;
  query.scope = SearchScope::mac;
  plan = SearchPlanner::resolve(query);
  EXPECT_EQ(plan.engine, SearchPlan::Engine::walker);
  EXPECT_EQ(plan.note, "Spotlight index unavailable; searching every local volume folder by folder");
}

}  // namespace
}  // namespace sorvex
