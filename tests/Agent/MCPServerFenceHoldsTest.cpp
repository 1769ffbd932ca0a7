#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AgentToolFixture.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using MCPServerFenceHoldsTest = testing::AgentToolFixture;

// Whether this process holds the object at `path`: a descriptor open on it, or an inotify watch
// of it (fdinfo: "inotify wd:… ino:<hex> sdev:<hex> …", sdev in the kernel's own encoding).
bool heldByThisProcess(const fs::path& path) {
  struct stat object;
  if (::stat(path.c_str(), &object) != 0) return false;
  std::ostringstream watch;
  watch << std::hex << "ino:" << object.st_ino << " sdev:" << ((major(object.st_dev) << 20) | minor(object.st_dev))
        << " ";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat open;
    if (::stat(entry.path().c_str(), &open) == 0 && open.st_dev == object.st_dev && open.st_ino == object.st_ino) {
      return true;
    }
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:") && line.find(watch.str()) != std::string::npos) return true;
    }
  }
  return false;
}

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

  // B's calls hold nothing once done with (the panel, the host's own, let go of); A's shell holds
  // its folder while it runs, and no longer. A call's last objects end on its own thread just
  // after its answer is handed on.
  host->left.opened.reset();
  auto letGo = [&](const fs::path& path) {
    return runMainUntil([&] { return !heldByThisProcess(path); }, testing::kPatience);
  };
  EXPECT_TRUE(letGo(home / "w"));
  EXPECT_TRUE(letGo(dir.path() / "right/w"));
  EXPECT_TRUE(heldByThisProcess(home / "w-old"));
  std::ofstream(gate) << "done\n";
  ASSERT_TRUE(runMainUntil([&] { return shell.has_value(); }, testing::kPatience));
  const json answer = json::parse(*shell)["result"];
  EXPECT_EQ(answer["structuredContent"]["exit_code"], 0) << answer.dump();
  EXPECT_TRUE(letGo(home / "w-old"));
  EXPECT_TRUE(letGo(home));
}

}  // namespace
}  // namespace sorvex
