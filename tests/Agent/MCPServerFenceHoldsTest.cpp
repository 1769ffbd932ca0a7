#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "AgentToolFixture.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using MCPServerFenceHoldsTest = testing::AgentToolFixture;

// What one agent's call judged is pinned by that call alone. Agent A's shell runs in w for as long
// as the test lets it; meanwhile A renames w and makes a new one, and agent B copies, fills,
// packs into, renames in and enters the new w as any folder: A's pins change none of it.
TEST_F(MCPServerFenceHoldsTest, OneAgentsCallNeverChangesAnothers) {
  dir.write("home/w/old.txt", "old");
  const fs::path gate = dir.path() / "gate";
  const fs::path started = dir.path() / "started";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto agentA = std::make_shared<MCPSession>(2, "client 2");
  std::optional<std::string> shell;
  send("run_shell",
       {{"command", "echo > '" + started.string() + "'; read line < '" + gate.string() + "'"},
        {"cwd", h("w")},
        {"timeout", 600}},
       shell, agentA);
  ASSERT_TRUE(runMainUntil([&] { return fs::exists(started) || shell.has_value(); }, testing::kPatience));
  ASSERT_FALSE(shell.has_value()) << *shell;

  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"rename_file", {{"path", h("w")}, {"new_name", "w-old"}}},
           {"create_directory", {{"name", "w"}, {"in", home.string()}}}}) {
    const json answer = call(tool, arguments, agentA);
    EXPECT_FALSE(answer.value("isError", true)) << tool << ": " << answer.dump();
  }
  dir.write("home/w/new.txt", "new");
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"copy_files", {{"paths", {h("w")}}, {"destination", (dir.path() / "right").string()}}},
           {"create_directory", {{"name", "made"}, {"in", h("w")}}},
           {"pack_files", {{"paths", {h("w/new.txt")}}, {"archive", h("w/packed")}}},
           {"rename_file", {{"path", h("w/new.txt")}, {"new_name", "renamed.txt"}}},
           {"change_directory", {{"path", h("w")}}}}) {
    SCOPED_TRACE(tool);
    result(tool, arguments);
  }
  EXPECT_EQ(testing::readFile(dir.path() / "right/w/new.txt"), "new");
  for (const char* made : {"made", "packed.zip", "renamed.txt"}) EXPECT_TRUE(fs::exists(home / "w" / made)) << made;
  EXPECT_EQ(host->left.cwd, fs::canonical(home / "w"));

  std::ofstream(gate) << "done\n";
  ASSERT_TRUE(runMainUntil([&] { return shell.has_value(); }, testing::kPatience));
  const json answer = json::parse(*shell)["result"];
  EXPECT_EQ(answer["structuredContent"]["exit_code"], 0) << answer.dump();
}

}  // namespace
}  // namespace sorvex
