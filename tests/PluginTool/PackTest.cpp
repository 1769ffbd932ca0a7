#include <gtest/gtest.h>

#include <algorithm>

#include "PluginToolSupport.h"

namespace sorvex::testing::plugintool {
namespace {

class PackTest : public ::testing::Test {
 protected:
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.path(), env); }

  void SetUp() override {
    ASSERT_EQ(tool({"new", "Hello World"}).status, 0);
    // What must stay out of the archive, next to what must go in.
    dir.write("hello-world/.venv/bin/python", "#!/bin/sh\n");
    dir.write("hello-world/__pycache__/main.cpython-311.pyc", "x");
    dir.write("hello-world/lib/__pycache__/util.cpython-311.pyc", "x");
    dir.write("hello-world/lib/util.py", "x = 1\n");
    dir.write("hello-world/lib/stale.pyc", "x");
    dir.write("hello-world/.DS_Store", "x");
    dir.write("hello-world/lib/.DS_Store", "x");
    dir.write("hello-world/lib/.venv/kept.txt", "only the top-level .venv is left out\n");
    dir.write("hello-world/.hidden", "kept\n");
  }

  std::vector<std::string> archiveNames(const fs::path& archive) {
    auto listed = runShell("python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                           shellEscape(archive.native()));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    auto names = lines(listed.out);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PackTest, ArchiveHoldsTheFolderWithoutCachesAndItsDigestIsPrinted) {
  auto run = tool({"pack", "hello-world"});
  ASSERT_EQ(run.status, 0) << run.err;
  fs::path archive = dir / "hello-world-0.1.0.zip";
  EXPECT_EQ(run.err, "");
  auto shown = lines(run.out);
  ASSERT_EQ(shown.size(), 3u) << run.out;
  EXPECT_EQ(shown[0], "Hello World 0.1.0 (hello-world, python): valid, 1 command");
  EXPECT_EQ(shown[1], "Packed " + archive.native());
  auto sum = runShell("sha256sum " + shellEscape(archive.native()));
  EXPECT_EQ(shown[2], "SHA-256 " + sum.out.substr(0, 64));
  EXPECT_FALSE(contains(run.out, "signed"));

  EXPECT_EQ(archiveNames(archive), (std::vector<std::string>{
                                       "hello-world/",
                                       "hello-world/.hidden",
                                       "hello-world/help/",
                                       "hello-world/help/hello-world.md",
                                       "hello-world/lib/",
                                       "hello-world/lib/.venv/",
                                       "hello-world/lib/.venv/kept.txt",
                                       "hello-world/lib/util.py",
                                       "hello-world/main.py",
                                       "hello-world/make-venv.sh",
                                       "hello-world/plugin.json",
                                       "hello-world/requirements.txt",
                                   }));
  auto tested = runShell("unzip -tq " + shellEscape(archive.native()));
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
}

TEST_F(PackTest, OlderArchiveIsReplacedNotAddedTo) {
  dir.write("old.zip", "not a zip at all");
  ASSERT_EQ(tool({"pack", "hello-world", "--out", "old.zip"}).status, 0);
  fs::remove_all(dir / "hello-world/lib");
  auto run = tool({"pack", "hello-world", "--out", "old.zip"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto names = archiveNames(dir / "old.zip");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& name) { return contains(name, "/lib/"); }), 0);
  EXPECT_TRUE(contains(run.out, "Packed " + (dir / "old.zip").native() + "\n"));
}

TEST_F(PackTest, OutPathWithTildeIsExpanded) {
  auto run = tool({"pack", "hello-world", "--out", "~/out/p.zip"});
  // zip creates no folders: the missing one makes it fail.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("sorvex-plugin: zip failed (status 15)\n")) << run.err;
  EXPECT_FALSE(contains(run.out, "Packed"));

  fs::create_directory(env.home / "out");
  auto made = tool({"pack", "hello-world", "--out", "~/out/p.zip"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "Packed " + (env.home / "out/p.zip").native() + "\n"));
  EXPECT_TRUE(fs::exists(env.home / "out/p.zip"));
}

TEST_F(PackTest, ValidationErrorsStopBeforeAnythingIsWritten) {
  dir.write("hello-world/main.py", "# the command is gone\n");
  dir.write("hello-world-0.1.0.zip", "older");
  auto run = tool({"pack", "hello-world"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: commands[0].id: no @sorvex.command(\"hello\") in the plugin's Python files\n"
            "sorvex-plugin: fix the errors first\n");
  EXPECT_EQ(readFile(dir / "hello-world-0.1.0.zip"), "older");
}

TEST_F(PackTest, FolderNameThatLooksLikeAnOption) {
  fs::rename(dir / "hello-world", dir / "-TTodd");
  auto run = tool({"pack", "-TTodd"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto names = archiveNames(dir / "hello-world-0.1.0.zip");
  EXPECT_EQ(names.front(), "-TTodd/");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& name) { return contains(name, ".venv/bin"); }), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "-TTodd/main.py"), 1);
}

TEST_F(PackTest, ArchivePathNamingAFolderIsLeftForZipToRefuse) {
  dir.mkdir("taken.zip/inside");
  auto run = tool({"pack", "hello-world", "--out", "taken.zip"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "sorvex-plugin: zip failed (status "));
  EXPECT_TRUE(fs::is_directory(dir / "taken.zip/inside"));
}

}  // namespace
}  // namespace sorvex::testing::plugintool
