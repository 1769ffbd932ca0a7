#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "AgentToolFixture.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/FenceAims.h"
#include "Support/LinkChain.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Where a path leads, however long its real path, through /proc's links to objects, and whether
// openat2 is there: hidden content is never reached, visible content always is.
class MCPServerFenceReachTest : public testing::AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    dir.write("home/Hidden/secret.txt", "SECRET");
    dir.write("home/Hidden/inner/deeper.txt", "SECRET");
    dir.write("home/plain.txt", "plain");
    dir.write("home/Visible/secret.txt", "visible");
    dir.mkdir("home/L");
    before = testing::treeOf(hiddenFolder);
  }

  // Each call refused with the hidden-folder text (or, for a path the kernel would not resolve,
  // with the reason, as with no folder hidden) before the host is asked; nothing hidden moved.
  void expectRefusedEverywhere(const std::string& item, const std::string& folder, bool unresolvable = false) {
    for (const auto& aim : testing::fenceAims(item, folder, h("plain.txt"), (dir / "right").string())) {
      SCOPED_TRACE(aim.tool + " " + aim.arguments.dump());
      host->calls.clear();
      EXPECT_EQ(failure(aim.tool, aim.arguments),
                unresolvable ? testing::unresolvableText(aim.tool, aim.refused, ELOOP) : hiddenText(aim.refused));
      EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
    }
    EXPECT_EQ(testing::treeOf(hiddenFolder), before);
    EXPECT_TRUE(fs::is_empty(dir / "right"));
  }

  std::map<std::string, std::string> before;
};

TEST_F(MCPServerFenceReachTest, AShortPathThroughALongRealPathIsJudgedWhereItLeads) {
  testing::makeLinkChain(home / "L", 18, hiddenFolder.string());
  const std::string chain = testing::linkChainPath(home / "L", 18) + "/up";
  ASSERT_LT(chain.size(), 512u);
  expectRefusedEverywhere(chain + "/secret.txt", chain);
  // The name of a new folder leading there too.
  host->calls.clear();
  EXPECT_EQ(failure("create_directory", {{"name", chain.substr(home.string().size() + 1) + "/made"}}),
            hiddenText(chain + "/made"));
  EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});

  // The same length leading to a visible folder is read and acted on.
  dir.mkdir("home/M");
  testing::makeLinkChain(home / "M", 18, (home / "Visible").string());
  const std::string open = testing::linkChainPath(home / "M", 18) + "/up";
  auto read = result("read_text", {{"path", open + "/secret.txt"}});
  EXPECT_EQ(read["text"], "visible");
  EXPECT_EQ(result("list_panel", {{"path", open}})["entry_count"], 1);
  result("copy_files", {{"paths", {open + "/secret.txt"}}, {"destination", (dir / "right").string()}});
  EXPECT_EQ(testing::readFile(dir / "right/secret.txt"), "visible");
}

TEST_F(MCPServerFenceReachTest, ProcLinksToObjectsAreRefusedByEveryTool) {
  // A process whose working folder is the hidden one, and a descriptor of ours open on it.
  ProcessOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  options.directory = hiddenFolder;
  options.standardInput = options.standardOutput = options.standardError = ProcessStream::null;
  auto sleeper = Process::spawn(options);
  ASSERT_TRUE(sleeper);
  const int held = ::open(hiddenFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string pid = std::to_string((*sleeper)->pid());
  for (const std::string& folder :
       {"/proc/self/root" + hiddenFolder.string(), "/proc/" + pid + "/root" + hiddenFolder.string(),
        "/proc/" + pid + "/cwd", "/proc/self/fd/" + std::to_string(held), "/dev/fd/" + std::to_string(held)}) {
    SCOPED_TRACE(folder);
    // They lead to objects, not names: refused for what they are, whatever they lead to.
    expectRefusedEverywhere(folder + "/secret.txt", folder, true);
  }
  ::close(held);
  (*sleeper)->signal(SIGKILL);
  (*sleeper)->wait();
}

// A sandbox that answers openat2 with EPERM (or a kernel without it, ENOSYS) changes nothing:
// the fence still refuses, and what is visible is still read and acted on.
TEST_F(MCPServerFenceReachTest, WithoutOpenat2TheFenceNeitherFailsOpenNorShut) {
  testing::makeLinkChain(home / "L", 18, hiddenFolder.string());
  const std::string chain = testing::linkChainPath(home / "L", 18) + "/up";
  for (int refusal : {EPERM, ENOSYS}) {
    SCOPED_TRACE(refusal);
    DescriptorFacts::refuseOpenat2(refusal);
    expectRefusedEverywhere(chain + "/secret.txt", chain);
    expectRefusedEverywhere("/proc/self/root" + hiddenFolder.string() + "/secret.txt",
                            "/proc/self/root" + hiddenFolder.string(), true);
    EXPECT_EQ(result("read_text", {{"path", "Visible/secret.txt"}})["text"], "visible");
    EXPECT_EQ(result("list_panel", {{"path", "Visible"}})["entry_count"], 1);
    result("copy_files", {{"paths", {"Visible/secret.txt"}}, {"destination", "Copies"}});
    EXPECT_EQ(testing::readFile(home / "Copies/secret.txt"), "visible");
    result("rename_file", {{"path", "Copies/secret.txt"}, {"new_name", "again.txt"}});
    result("pack_files", {{"paths", {"Copies/again.txt"}}, {"archive", "Copies/box"}});
    EXPECT_EQ(host->seen.back(), "visible");
    result("trash_files", {{"paths", {"Copies"}}});
    EXPECT_FALSE(fs::exists(home / "Copies"));
    result("change_directory", {{"path", "Visible"}});
    EXPECT_EQ(host->left.cwd, fs::canonical(home / "Visible"));
    host->left.cwd = home;
    DescriptorFacts::refuseOpenat2(0);
  }
}

TEST_F(MCPServerFenceReachTest, ReadOnlyModeStillRefusesEveryMutatingTool) {
  policy = AgentPolicy{true, {hiddenFolder.string()}, true};
  const std::set<std::string> mutating = {"copy_files",  "move_files",       "trash_files", "rename_file",
                                          "create_directory", "pack_files", "run_shell"};
  for (const auto& aim : testing::fenceAims(h("Visible/secret.txt"), h("Visible"), h("plain.txt"), (dir / "right").string())) {
    if (!mutating.contains(aim.tool)) continue;
    SCOPED_TRACE(aim.tool);
    EXPECT_EQ(failure(aim.tool, aim.arguments), MCPServer::readOnlyRefusal(aim.tool));
  }
  EXPECT_EQ(testing::readFile(home / "Visible/secret.txt"), "visible");
}

}  // namespace
}  // namespace sorvex
