/*
 * Runs the panel and file tools against a test host and checks three things: the structured reply
 * or refusal text, the calls the host received, and sometimes the files on disk. Relative paths in
 * the requests resolve against `home`, the folder of the left, active panel. A tool call starts
 * with a state snapshot, logged as "appState" with its entry limit, so a refusal made before
 * acting leaves just that call in the log. Tests clear `host->calls` when they compare the whole
 * log or count from its start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "AgentToolFixture.h"
#include "Support/StarNames.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Adds nothing to the fixture; the derived class gives these tests a suite name of their own.
class MCPServerPanelToolsTest : public testing::AgentToolFixture {};

// Keeps the order of the entries, so comparing the result also checks how the listing was sorted.
std::vector<std::string> names(const json& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry["name"]);
  return out;
}

// The limit is clamped to 0 through 2000 and defaults to 200: -5 becomes 0 and 99999 becomes 2000.
// The logged call shows that the clamped number is what the host receives.
TEST_F(MCPServerPanelToolsTest, GetStateClampsItsEntries) {
  for (int i = 0; i < 3; ++i) dir.write("home/f" + std::to_string(i));
  EXPECT_TRUE(result("get_state", {{"max_entries", -5}})["left"]["entries"].empty());
  EXPECT_EQ(host->calls.back(), "appState 0");
  EXPECT_EQ(result("get_state", {{"max_entries", 99999}})["left"]["entries"].size(), 3u);
  EXPECT_EQ(host->calls.back(), "appState 2000");
  result("get_state");
  EXPECT_EQ(host->calls.back(), "appState 200");
}

TEST_F(MCPServerPanelToolsTest, ListPanelWithAPath) {
  dir.write("home/work/file10");
  dir.write("home/work/file2");
  dir.write("home/work/.dot");
  dir.mkdir("home/work/zeta");
  dir.mkdir("home/work/secret");
  policy = AgentPolicy(false, {hiddenFolder.string(), h("work/secret")}, true);
  auto listing = result("list_panel", {{"path", "work"}});
  EXPECT_EQ(listing["path"], h("work"));
  // Folders come before files, and digits compare as numbers, so file2 precedes file10. The dot
  // file is left out by default, and `secret` by the policy.
  EXPECT_EQ(names(listing["entries"]), (std::vector<std::string>{"zeta", "file2", "file10"}));
  // Counts zeta, secret, file2 and file10. With `show_hidden`, .dot makes it 5.
  EXPECT_EQ(listing["entry_count"], 4);  // the hidden-from-agents folder still counts
  EXPECT_EQ(listing["truncated"], false);
  EXPECT_EQ(listing["listed_without_navigating"], true);
  // Listing by path must not move the panel.
  EXPECT_EQ(host->left.cwd, home);

  EXPECT_EQ(result("list_panel", {{"path", "work"}, {"show_hidden", true}})["entry_count"], 5);
  policy = AgentPolicy(false, {hiddenFolder.string()}, true);
  // Here the lower bound is 1, not 0 as in get_state, so a request for no entries still returns
  // one and reports the rest as truncated.
  auto one = result("list_panel", {{"path", "work"}, {"max_entries", 0}});
  EXPECT_EQ(one["entries"].size(), 1u);
  EXPECT_EQ(one["truncated"], true);
  // Compares just the start of the message; the reason after the colon is left open.
  EXPECT_EQ(failure("list_panel", {{"path", "nowhere"}}).rfind("Cannot open " + h("nowhere") + ": ", 0), 0u);
  EXPECT_EQ(result("list_panel")["side"], "left");
  EXPECT_EQ(result("list_panel", {{"side", "other"}})["side"], "right");
}

// "work" resolves to home/work although the right panel is the one that moves. The reply is built
// from a snapshot taken after the move, with the default limit of 200 entries.
TEST_F(MCPServerPanelToolsTest, ChangeDirectoryReportsThePanelAfterwards) {
  dir.write("home/work/a");
  auto panel = result("change_directory", {{"path", "work"}, {"side", "right"}});
  EXPECT_EQ(panel["cwd"], h("work"));
  EXPECT_EQ(names(panel["entries"]), std::vector<std::string>{"a"});
  EXPECT_EQ(host->calls.back(), "appState 200");
  EXPECT_EQ(failure("change_directory", {{"path", "none"}}), "No such folder: " + h("none"));
  EXPECT_EQ(failure("change_directory"), "Missing required argument `path`.");
}

TEST_F(MCPServerPanelToolsTest, ChangeDirectoryAfterTheServerIsGoneReportsNothing) {
  dir.mkdir("home/work");
  // A host that completes later, after the server has gone.
  struct LateHost : testing::TestAgentHost {
    using TestAgentHost::TestAgentHost;
    // Holds the completion, so the test chooses when the folder change is reported.
    Done pending;
    void changeDirectory(ScriptPanelSide, std::string, JudgedPlaces, Done completion) override {
      pending = std::move(completion);
    }
  };
  auto late = std::make_shared<LateHost>(home, home, dir / "Trash");
  // Replaces the fixture's server, so the policy provider has to be set again on the new one.
  server = std::make_shared<MCPServer>(late, log);
  server->policyProvider = [this] { return policy; };
  bool replied = false;
  json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", "change_directory"}, {"arguments", {{"path", "work"}}}}}};
  server->handle(request.dump(), session, [&](std::optional<std::string>) { replied = true; });
  // The path is judged off the main queue, so the host gets the call only once the main loop has
  // run.
  ASSERT_TRUE(runMainUntil([&] { return bool(late->pending); }, testing::kPatience));
  // Gives up the server while the host still holds a completion made by it; running that
  // completion must neither touch the destroyed server nor send a reply.
  server.reset();
  auto pending = std::move(late->pending);  // a host lets go of a completion it has called
  pending({});
  EXPECT_FALSE(replied);
}

TEST_F(MCPServerPanelToolsTest, SetCursor) {
  dir.write("home/a.txt");
  EXPECT_EQ(result("set_cursor", {{"name", "a.txt"}})["cursor"], h("a.txt"));
  EXPECT_EQ(result("set_cursor", {{"name", "./a.txt"}})["cursor"], h("a.txt"));
  // The call before the last one, because the host is asked once more for the cursor that goes
  // into the reply.
  EXPECT_EQ(host->calls.at(host->calls.size() - 2), "setCursor active " + h("a.txt"));
  EXPECT_EQ(failure("set_cursor", {{"name", "b"}}), "No item \"b\" is listed in the panel.");

  // A panel showing the hidden folder answers the refusal whatever the name, so that whether a
  // name is there tells nothing; the host is not asked.
  dir.write("home/Hidden/y");
  // Set directly on the host, since change_directory would refuse this folder.
  host->right.cwd = hiddenFolder;
  for (std::string name : {"y", "absent"}) {
    EXPECT_EQ(failure("set_cursor", {{"name", name}, {"side", "right"}}), hiddenText(hiddenFolder.string()));
  }
  EXPECT_EQ(host->right.cursor, std::nullopt);
}

// The policy hides `sub`, so the mask "*" selects the two files and leaves the folder out. A mask
// of blanks counts as no mask.
TEST_F(MCPServerPanelToolsTest, MarkFiles) {
  dir.write("home/a.txt");
  dir.write("home/b.md");
  dir.mkdir("home/sub");
  policy = AgentPolicy(false, {hiddenFolder.string(), h("sub")}, true);
  EXPECT_EQ(failure("mark_files"), "Give `paths`, `mask`, or both.");
  EXPECT_EQ(failure("mark_files", {{"mask", "  "}}), "Give `paths`, `mask`, or both.");

  auto all = result("mark_files", {{"mask", "*"}});
  EXPECT_EQ(all["marked"], json({h("a.txt"), h("b.md")}));
  EXPECT_EQ(all["panel_marked_count"], 2);
  EXPECT_EQ(host->calls.at(host->calls.size() - 2), "mark active [" + h("a.txt") + ", " + h("b.md") + "] true");

  // The unlisted name is skipped as long as something else matches, and the reply gives a.txt
  // first although b.md was asked for first. Both marks are removed, so the panel count falls from
  // 2 to 0.
  auto some = result("mark_files", {{"paths", {"b.md", "missing", h("a.txt")}}, {"marked", false}});
  EXPECT_EQ(some["unmarked"], json({h("a.txt"), h("b.md")}));
  EXPECT_EQ(some["panel_marked_count"], 0);
  // Masks ignore case: "*.MD" finds b.md.
  EXPECT_EQ(result("mark_files", {{"mask", "*.MD"}})["marked"], json({h("b.md")}));
  EXPECT_EQ(result("mark_files", {{"mask", "tag:Red"}})["marked"], json({h("a.txt"), h("b.md")}));
  // With no match at all the call fails instead of reporting an empty list.
  EXPECT_EQ(failure("mark_files", {{"paths", {"missing"}}}),
            "Nothing in the left panel (" + home.string() + ") matches; only listed items can be marked.");
}

TEST_F(MCPServerPanelToolsTest, MarkFilesTakesEveryStarOfTheMaskAsAWildcard) {
  for (const auto& name : testing::kStarNames) dir.write("home/" + name);
  for (const auto& c : testing::kStarMasks) {
    // A mask that selects no name is expected to fail, as there is nothing to mark.
    if (c.selects.empty()) {
      EXPECT_EQ(failure("mark_files", {{"mask", c.mask}}),
                "Nothing in the left panel (" + home.string() + ") matches; only listed items can be marked.");
      continue;
    }
    std::vector<std::string> paths;
    for (const auto& name : c.selects) paths.push_back(h(name));
    // The reply lists paths in sorted order, whatever order the table gives them in.
    std::ranges::sort(paths);
    EXPECT_EQ(result("mark_files", {{"mask", c.mask}})["marked"], json(paths)) << c.mask;
  }
}

// With nothing marked, the server reads the panel and stops, sending the host no mark call.
TEST_F(MCPServerPanelToolsTest, UnmarkAll) {
  dir.write("home/a");
  host->calls.clear();
  EXPECT_EQ(result("unmark_all"), json({{"unmarked", 0}}));
  EXPECT_EQ(host->calls, (std::vector<std::string>{"appState 0", "panelState active"}));
  host->left.marked.insert(h("a"));
  EXPECT_EQ(result("unmark_all"), json({{"unmarked", 1}}));
  EXPECT_TRUE(host->left.marked.empty());
}

TEST_F(MCPServerPanelToolsTest, CopyAndMoveDestinations) {
  dir.write("home/a", "A");
  // `paths` may be a single string as well as an array. Without `destination` the host is told to
  // use the other panel, and `copied` names the source, not the new file.
  auto copied = result("copy_files", {{"paths", "a"}});
  EXPECT_EQ(copied, json({{"copied", {h("a")}}, {"destination", (dir / "right").string()}}));
  EXPECT_EQ(host->calls.back(), "copyFiles [" + h("a") + "] (other panel)");
  EXPECT_EQ(testing::readFile(dir / "right/a"), "A");

  // The other panel now shows an archive. An explicit destination still works and resolves to
  // home/out; the move without one reports home, not the right panel's folder.
  host->right.isVirtual = true;
  EXPECT_EQ(result("copy_files", {{"paths", "a"}, {"destination", "out"}})["destination"], h("out"));
  dir.write("home/b");
  EXPECT_EQ(result("move_files", {{"paths", {"b"}}})["destination"], home.string());
  EXPECT_EQ(failure("copy_files"), "Missing `paths`: give at least one path.");
  // A declined confirmation comes back as a failure and leaves the file in place, so the same file
  // can be trashed once the user agrees.
  host->userConfirms = false;
  EXPECT_EQ(failure("trash_files", {{"paths", "a"}}), "The user declined to move the items to the Trash.");
  host->userConfirms = true;
  EXPECT_EQ(result("trash_files", {{"paths", "a"}}), json({{"trashed", {h("a")}}}));
  // Neither x nor y was created: in this setup sharing passes the resolved paths on without
  // requiring the files to exist.
  EXPECT_EQ(result("share_files", {{"paths", {"x", "y"}}}), json({{"shared", {h("x"), h("y")}}}));
}

TEST_F(MCPServerPanelToolsTest, RenameCreateAndPack) {
  dir.write("home/a");
  EXPECT_EQ(failure("rename_file", {{"new_name", "b"}}), "Missing required argument `path`.");
  EXPECT_EQ(failure("rename_file", {{"path", "a"}}), "Missing required argument `new_name`.");
  // "." and ".." name folders and "a/b" would move the file elsewhere. Three dots are an ordinary
  // name, so the rename below succeeds.
  for (std::string bad : {"..", ".", "a/b"}) {
    EXPECT_EQ(failure("rename_file", {{"path", "a"}, {"new_name", bad}}),
              "`new_name` must be a plain file name without \"/\".");
  }
  EXPECT_EQ(result("rename_file", {{"path", "a"}, {"new_name", "..."}}), json({{"path", h("...")}}));

  // Unlike `new_name`, this name may contain "/", and the missing parent `p` is created along with
  // `q`.
  EXPECT_EQ(result("create_directory", {{"name", "p/q"}}), json({{"path", h("p/q")}}));
  EXPECT_TRUE(fs::is_directory(home / "p/q"));
  host->calls.clear();
  failure("create_directory", {{"name", "sorvex-agent-tools-test-no-such"}, {"in", "/proc"}});  // no folder made
  // Index 0 is the snapshot. Name and parent reach the host separately, and not joined into one
  // path.
  EXPECT_EQ(host->calls.at(1), "createDirectory sorvex-agent-tools-test-no-such /proc");
  // An archive has no real folder to create in, so the default parent cannot be used.
  host->left.isVirtual = true;
  EXPECT_EQ(failure("create_directory", {{"name", "n"}}),
            "The active panel shows an archive; pass `in` with a real folder.");
  host->left.isVirtual = false;

  auto packed = result("pack_files", {{"paths", {"..."}}, {"archive", "out"}});
  // The host receives the path without a suffix plus the default format, zip; the reply names the
  // finished archive, out.zip.
  EXPECT_EQ(packed, json({{"archive", h("out.zip")}, {"packed", {h("...")}}}));
  EXPECT_EQ(host->calls.back(), "packArchive [" + h("...") + "] " + h("out") + " zip");
  EXPECT_EQ(failure("pack_files", {{"paths", "..."}}), "Missing required argument `archive`.");
}

TEST_F(MCPServerPanelToolsTest, OpenViewAndQuickView) {
  dir.write("home/a");
  host->calls.clear();
  EXPECT_EQ(failure("open_file", {{"path", "missing"}}), "No such file: " + h("missing"));
  // The missing file is noticed before the host is asked to open anything.
  EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  EXPECT_EQ(result("open_file", {{"path", "a"}}), json({{"opened", h("a")}}));
  EXPECT_EQ(result("view_file", {{"path", "a"}}), json({{"viewing", h("a")}}));

  // Without `path`, quick_view shows the item under the cursor and the host gets no path, logged
  // as "(cursor)".
  host->left.cursor = h("a");
  EXPECT_EQ(result("quick_view"), json({{"quick_view", true}, {"cursor", h("a")}}));
  EXPECT_EQ(host->calls.at(host->calls.size() - 2), "quickView (cursor)");
  result("quick_view", {{"path", "a"}});
  EXPECT_EQ(host->calls.at(host->calls.size() - 2), "quickView " + h("a"));

  dir.write("home/Hidden/y");
  // Puts the cursor on a hidden item although the panel itself shows home. The refusal names the
  // panel's folder and not the item, so it does not give the hidden name away.
  host->left.cursor = h("Hidden/y");
  EXPECT_EQ(failure("quick_view"), hiddenText(home.string()));
}

}  // namespace
}  // namespace sorvex
