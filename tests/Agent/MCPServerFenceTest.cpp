#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "AgentToolFixture.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What the agents' fence judges: the item a tool carries along, the place the kernel puts a new
// folder, the object a read actually opens, and the folder a panel really shows.
class MCPServerFenceTest : public testing::AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    dir.write("home/Hidden/secret.txt", "SECRET");
    dir.write("home/proj/Hid/s.txt", "SECRET");
    dir.write("home/proj/readme.txt", "visible");
    dir.write("home/plain.txt", "plain");
    dir.write("right/proj", "a file that shares the name");
    fs::create_directory_symlink(home / "proj", home / "plink");
    policy = AgentPolicy{false, {hiddenFolder.string(), h("proj/Hid"), h("box.zip")}, true};
  }

  // Where the kernel finds a path below home, whatever links lead to the temporary folder.
  std::string real(std::string_view relative) const { return (fs::canonical(home) / relative).string(); }

  // A tool refused before the host is asked, with the disk untouched.
  void expectRefused(const std::string& tool, const json& arguments, const std::string& named) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    host->calls.clear();
    EXPECT_EQ(failure(tool, arguments), hiddenText(named));
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
    EXPECT_TRUE(fs::exists(home / "proj/Hid/s.txt"));
  }
};

TEST_F(MCPServerFenceTest, AnItemHoldingAHiddenFolderIsNeitherMovedNorCopiedNorPacked) {
  const std::string right = (dir / "right").string();
  const std::vector<std::pair<std::string, json>> sources = {
      {"rename_file", {{"path", "proj"}, {"new_name", "proj2"}}},
      {"copy_files", {{"paths", {"proj"}}, {"destination", right}}},
      {"move_files", {{"paths", {"plain.txt", "proj"}}, {"destination", right}}},
      {"copy_files", {{"paths", {"proj"}}}},
      {"trash_files", {{"paths", {"proj"}}}},
      {"share_files", {{"paths", {"proj"}}}},
      {"pack_files", {{"paths", {"proj"}}, {"archive", "a"}}},
      {"pack_files", {{"paths", {"~/proj/"}}, {"archive", "a"}}},
  };
  for (const auto& [tool, arguments] : sources) expectRefused(tool, arguments, h("proj"));
  // Through a link to it, and the whole home folder.
  expectRefused("copy_files", {{"paths", {"plink"}}, {"destination", right}}, h("plink"));
  expectRefused("trash_files", {{"paths", {"."}}}, home.string());

  // Destinations: where an item lands is judged as the item is.
  expectRefused("copy_files", {{"paths", {right + "/proj"}}, {"destination", "~"}}, h("proj"));
  expectRefused("rename_file", {{"path", "plain.txt"}, {"new_name", "proj"}}, h("proj"));
  expectRefused("pack_files", {{"paths", {"plain.txt"}}, {"archive", "box"}}, h("box.zip"));
  expectRefused("pack_files", {{"paths", {"plain.txt"}}, {"archive", "box.zip"}, {"format", "zip"}}, h("box.zip"));
  host->right.cwd = home / "proj/Hid";
  expectRefused("copy_files", {{"paths", {"plain.txt"}}}, h("proj/Hid"));

  // What holds nothing hidden still goes through.
  host->right.cwd = dir / "right";
  EXPECT_EQ(result("copy_files", {{"paths", {"proj/readme.txt"}}, {"destination", right}})["copied"],
            json({h("proj/readme.txt")}));
  EXPECT_EQ(result("rename_file", {{"path", "plain.txt"}, {"new_name", "plain2.txt"}})["path"], h("plain2.txt"));
}

TEST_F(MCPServerFenceTest, PackFormatsAreTheCataloguesOnly) {
  for (std::string format : {"/../../Hidden/evil", "ZIP", "rar", "zip/"}) {
    host->calls.clear();
    EXPECT_EQ(failure("pack_files", {{"paths", {"plain.txt"}}, {"archive", "a"}, {"format", format}}),
              "Unknown format \"" + format + "\". Use zip, 7z, tar, tar.gz, tar.bz2 or tar.xz.");
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  }
  EXPECT_FALSE(fs::exists(home / "Hidden/evil"));
  EXPECT_EQ(result("pack_files", {{"paths", {"plain.txt"}}, {"archive", "a"}, {"format", "tar.gz"}})["archive"],
            h("a.tar.gz"));
}

TEST_F(MCPServerFenceTest, CreateDirectoryIsJudgedWhereTheKernelPutsIt) {
  dir.mkdir("home/Hidden/inner");
  dir.mkdir("home/x/inner");
  dir.mkdir("home/L");
  fs::create_directory_symlink("../Hidden/inner", home / "L/lnk");
  fs::create_directory_symlink("../x/inner", home / "L/open");

  host->calls.clear();
  // Refused naming the folder as the resolved text reads it: no answer depends on where, inside a
  // hidden folder, a walk would have gone.
  EXPECT_EQ(failure("create_directory", {{"name", "lnk/../evil2"}, {"in", "L"}}), hiddenText(h("L/evil2")));
  EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  EXPECT_FALSE(fs::exists(home / "Hidden/evil2"));

  // The host is handed the place that was judged: an existing folder and new names below it.
  host->calls.clear();
  EXPECT_EQ(result("create_directory", {{"name", "open/../made/deeper"}, {"in", "L"}})["path"], real("x/made/deeper"));
  EXPECT_EQ(host->calls.at(1), "createDirectory made/deeper " + real("x"));
  EXPECT_FALSE(fs::exists(home / "L/made"));

  host->calls.clear();
  EXPECT_EQ(result("create_directory", {{"name", "plain"}, {"in", "L"}})["path"], h("L/plain"));
  EXPECT_EQ(host->calls.at(1), "createDirectory plain " + h("L"));
  host->calls.clear();
  EXPECT_EQ(result("create_directory", {{"name", "a/b"}, {"in", "L"}})["path"], real("L/a/b"));
  EXPECT_EQ(host->calls.at(1), "createDirectory a/b " + real("L"));
  EXPECT_EQ(failure("create_directory", {{"name", "a/b"}, {"in", "L"}}), "\"b\" already exists.");
}

TEST_F(MCPServerFenceTest, APanelOnALinkToAHiddenFolderShowsNothing) {
  fs::create_directory_symlink(hiddenFolder, home / "door");
  host->left.cwd = home / "door";
  host->left.cursor = h("door/secret.txt");
  host->screenshotPNG = "png";

  auto state = result("get_state");
  EXPECT_EQ(state["left"]["entries"], json::array());
  EXPECT_EQ(state["left"]["entry_count"], 0);
  EXPECT_EQ(state["left"]["cursor"], nullptr);
  EXPECT_EQ(result("list_panel")["entries"], json::array());
  std::optional<std::string> reply;
  json request = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "resources/read"}, {"params", {{"uri", "sorvex://panel/left"}}}};
  server->handle(request.dump(), session, [&](std::optional<std::string> bytes) { reply = bytes.value_or(""); });
  ASSERT_TRUE(runMainUntil([&] { return reply.has_value(); }, testing::kPatience));
  EXPECT_EQ(reply->find("secret.txt"), std::string::npos) << *reply;
  EXPECT_EQ(failure("screenshot"), "A panel shows a folder hidden from AI agents, so no screenshot is taken.");
  EXPECT_EQ(failure("quick_view"), hiddenText(h("door")));

  // Whether a name is there is not told either.
  for (std::string name : {"secret.txt", "nothing.txt"}) {
    host->calls.clear();
    EXPECT_EQ(failure("set_cursor", {{"name", name}}), hiddenText(h("door")));
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  }
}

TEST_F(MCPServerFenceTest, APanelOnALinkToAFolderHoldingAHiddenOneLeavesItOut) {
  fs::create_directory_symlink(home, dir / "homelink");
  host->left.cwd = dir / "homelink";
  host->left.cursor = (dir / "homelink/Hidden").string();
  host->left.marked = {(dir / "homelink/Hidden").string(), (dir / "homelink/plain.txt").string()};
  auto panel = result("list_panel");
  std::vector<std::string> names;
  for (const auto& entry : panel["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Hidden"), 0) << panel.dump();
  EXPECT_EQ(std::count(names.begin(), names.end(), "plain.txt"), 1) << panel.dump();
  EXPECT_EQ(panel["cursor"], nullptr);
  EXPECT_EQ(panel["marked"]["paths"], json({(dir / "homelink/plain.txt").string()}));
}

// A path of a quarter of a million names is answered at once, before any of them is walked, with
// or without a folder hidden; the next call is served as ever.
TEST_F(MCPServerFenceTest, AnOverlongPathIsRefusedBeforeItIsWalked) {
  std::string path = home.string();
  for (int i = 0; i < 125000; ++i) path += "/proj/..";
  path += "/plain.txt";
  for (bool hiding : {true, false}) {
    if (!hiding) policy = AgentPolicy(false, {}, true);
    for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
             {"read_text", {{"path", path}}},
             {"list_panel", {{"path", path}}},
             {"copy_files", {{"paths", {path}}, {"destination", (dir / "right").string()}}}}) {
      SCOPED_TRACE(tool + (hiding ? " hiding" : ""));
      host->calls.clear();
      const std::string text = failure(tool, arguments);
      EXPECT_NE(text.find("File name too long"), std::string::npos) << text.substr(text.size() - 80);
      EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
    }
    EXPECT_EQ(result("read_text", {{"path", "plain.txt"}})["text"], "plain");
  }
}

// An archive named where a FIFO lies fails at once, whether a reader waits on it or not: nothing
// blocks the host.
TEST_F(MCPServerFenceTest, PackingOntoAFIFOFailsAtOnce) {
  ASSERT_EQ(::mkfifo(h("pipe.zip").c_str(), 0600), 0);
  EXPECT_TRUE(call("pack_files", {{"paths", {"plain.txt"}}, {"archive", "pipe.zip"}}).value("isError", false));
  const int reader = ::open(h("pipe.zip").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(call("pack_files", {{"paths", {"plain.txt"}}, {"archive", "pipe.zip"}}).value("isError", false));
  ::close(reader);
  EXPECT_EQ(result("read_text", {{"path", "plain.txt"}})["text"], "plain");
}

}  // namespace
}  // namespace sorvex
