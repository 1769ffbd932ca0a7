/*
 * Checks how tool arguments and panel contents are held against a policy that hides one folder,
 * and how the command list is filtered and sorted. The path tests drive the helpers directly,
 * without a running server: a refusal arrives through the callback as a failure text, while
 * accepted paths come back as the return value. The fixture's policy, fence and callback are
 * shared by the path and panel tests; the command list needs none of them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "SorvexCore/Agent/AgentArgumentPaths.h"
#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using nlohmann::json;

// The order of the members matters: the policy takes its hidden folder from `dir`, and the fence
// is built from the policy, so each must be declared after what it uses.
class MCPServerToolSupportTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  AgentPolicy policy{false, {(dir / "secret").string()}, true};
  AgentFence fence{policy};
  std::vector<std::string> failures;
  // Expects failures only: `std::get` throws on any other outcome, so an unexpected success cannot
  // pass unnoticed.
  std::function<void(MCPToolOutcome)> done = [this](MCPToolOutcome outcome) {
    failures.push_back(std::get<MCPToolOutcome::Failure>(outcome.value).text);
  };
};

TEST_F(MCPServerToolSupportTest, RequirePaths) {
  dir.write("secret/a", "x");
  std::filesystem::create_directory_symlink(dir / "secret", dir / "door");
  // Key absent, empty list and blank string must count as the same mistake, each reported exactly
  // once, hence the three equal messages below.
  for (const json& arguments : {json::object(), json{{"paths", json::array()}}, json{{"paths", "  "}}}) {
    EXPECT_FALSE(AgentArgumentPaths::requirePaths("paths", MCPToolArguments(arguments), done, dir.path().string(), fence));
  }
  EXPECT_EQ(failures, std::vector<std::string>(3, "Missing `paths`: give at least one path."));
  failures.clear();

  // `door/a` is not under `secret` by its spelling, only through the link. One such path refuses
  // the whole call, `a.txt` included, and the message names the path as asked for, not the link's
  // target.
  auto refused = AgentArgumentPaths::requirePaths("paths", MCPToolArguments(json{{"paths", {"a.txt", "door/a"}}}), done,
                                         dir.path().string(), fence);
  EXPECT_FALSE(refused);
  EXPECT_EQ(failures, std::vector<std::string>{(dir / "door/a").string() +
                                               " is in a folder the user has hidden from AI agents; it cannot be "
                                               "listed, read, entered or changed."});
  failures.clear();
  // Shown as resolved, handed on as the real paths judged.
  std::filesystem::create_directory_symlink(dir / "open", dir / "door2");
  // Neither `a.txt` nor `open` exists on disk, so resolving must cope with missing files and a
  // dangling link.
  auto paths = AgentArgumentPaths::requirePaths("paths", MCPToolArguments(json{{"paths", {"a.txt", "/tmp/../y", "door2/b"}}}),
                                       done, dir.path().string(), fence);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->shown, (std::vector<std::string>{(dir / "a.txt").string(), "/y", (dir / "door2/b").string()}));
  // The temporary folder may itself be reached through a link, so the expected real paths start
  // from its canonical form.
  const auto real = std::filesystem::canonical(dir.path());
  EXPECT_EQ(paths->real, (std::vector<std::string>{(real / "a.txt").string(), "/y", (real / "open/b").string()}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(MCPServerToolSupportTest, HiddenEntriesAndPanels) {
  // `secretive` shares only a prefix with the hidden folder and must stay, as must the entry
  // without a path; the folder and its child go, leaving 3 of 5.
  std::vector<ScriptEntry> entries{ScriptEntry((dir / "a").string(), "a", false, false, "text", ""),
                                   ScriptEntry((dir / "secret").string(), "secret", true, false, "directory", ""),
                                   ScriptEntry((dir / "secret/b").string(), "b", false, false, "text", ""),
                                   ScriptEntry((dir / "secretive").string(), "secretive", false, false, "text", ""),
                                   ScriptEntry("", "", false, false, "other", "")};
  auto kept = AgentPanelViews::withoutHiddenEntries(entries, policy);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[1].name, "secretive");
  EXPECT_EQ(AgentPanelViews::withoutHiddenEntries(entries, AgentPolicy(false, {}, true)).size(), 5u);

  auto panel = [](std::string side, std::string cwd) {
    return AgentPanelSnapshot(std::move(side), std::move(cwd), std::nullopt, false, false, "name", true, std::nullopt,
                              false, {}, std::nullopt, {}, std::nullopt, false, {}, false, std::nullopt, "detailed", 64);
  };
  AgentAppState state{"left", panel("left", dir.path().string()), panel("right", (dir / "secret/x").string()), {}, "T"};
  EXPECT_TRUE(AgentPanelViews::showsHiddenFolder(state, policy));
  // The root contains the hidden folder but does not lie inside it, so it does not count as
  // showing it.
  state.right = panel("right", "/");
  EXPECT_FALSE(AgentPanelViews::showsHiddenFolder(state, policy));
}

TEST(MCPServerCommandListTest, FilterAndOrder) {
  auto command = [](std::string id, std::string category) { return AgentCommandInfo{id, id, category, {}, true}; };
  std::vector<AgentCommandInfo> commands{command("view.b", "View"), command("files.copy", "Files"),
                                         command("view.a", "view"), command("view.a2", "View"),
                                         command("app.quit", "Application")};
  auto ids = [](const std::vector<AgentCommandInfo>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id + "/" + c.category);
    return out;
  };
  // The filter ignores case but the order does not: `View` sorts before `view`, so `view.a` comes
  // last although its id is the smallest.
  EXPECT_EQ(ids(MCPServer::commandList(commands, "VIEW")),
            (std::vector<std::string>{"view.a2/View", "view.b/View", "view.a/view"}));
  EXPECT_EQ(ids(MCPServer::commandList(commands, std::nullopt)).front(), "app.quit/Application");
  // The filter is not trimmed: a trailing space matches no category and gives an empty list.
  EXPECT_TRUE(MCPServer::commandList(commands, "View ").empty());
}

}  // namespace
}  // namespace sorvex
