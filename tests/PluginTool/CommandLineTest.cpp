#include <gtest/gtest.h>

#include "PluginToolSupport.h"

namespace sorvex::testing::plugintool {
namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.path(), env); }
};

TEST_F(CommandLineTest, UsageOnStandardOutputForNoWordAndHelpWords) {
  auto usage = tool({});
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.out.starts_with("sorvex-plugin — make Sorvex plugins (docs/plugins.md).\n\nUsage:\n"));
  EXPECT_TRUE(usage.out.ends_with("  sorvex-plugin --version | --help\n"));
  EXPECT_TRUE(contains(usage.out, "that every manifest command has a @sorvex.command(\"id\") function.\n"));
  EXPECT_EQ(usage.err, "");
  for (const char* word : {"help", "-h", "--help"}) {
    auto run = tool({word, "ignored"});
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.out, usage.out) << word;
    EXPECT_EQ(run.err, "") << word;
  }
}

TEST_F(CommandLineTest, VersionLineIgnoresFurtherWords) {
  auto run = tool({"--version", "extra"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "sorvex-plugin 1.0 (plugin protocol 1)\n");
}

TEST_F(CommandLineTest, UnknownWordPrintsOnlyTheUsageOnStandardErrorWithStatus2) {
  auto usage = tool({});
  for (const char* word : {"frobnicate", "Validate", "--verbose", "-v"}) {
    auto run = tool({word});
    EXPECT_EQ(run.status, 2) << word;
    EXPECT_EQ(run.out, "") << word;
    EXPECT_EQ(run.err, usage.out) << word;
  }
}

TEST_F(CommandLineTest, FolderWordErrors) {
  auto missing = tool({"validate"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "sorvex-plugin: give the plugin folder\n");

  dir.write("file.txt", "x");
  auto file = tool({"validate", "./sub/../file.txt"});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "sorvex-plugin: " + (dir / "file.txt").native() + " is not a folder\n");

  auto absent = tool({"pack", "nowhere"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "sorvex-plugin: " + (dir / "nowhere").native() + " is not a folder\n");

  auto run = tool({"run", "--command"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "sorvex-plugin: give the plugin folder\n");
}

TEST_F(CommandLineTest, FolderWordWithTildeIsResolvedAgainstTheHomeFolder) {
  ASSERT_EQ(tool({"new", "Tilde Test", "--dir", "~/plugins"}).status, 0);
  auto run = tool({"validate", "~/plugins/tilde-test"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Tilde Test 0.1.0 (tilde-test, python): valid, 1 command\n");
}

// How words become options, seen through the sub-commands that read them.
TEST_F(CommandLineTest, OptionParsing) {
  // A single-dash word is positional: "-h" is the plugin's name, which slugs to too little.
  auto dash = tool({"new", "-h"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_TRUE(fs::is_directory(dir / "my-plugin"));

  // "--out" as the last word is a flag, so the default archive path is used.
  auto last = tool({"pack", "my-plugin", "--out"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_TRUE(fs::exists(dir / "my-plugin-0.1.0.zip"));

  // A valued option given twice: the later value counts; the value may look like an option.
  auto twice = tool({"pack", "my-plugin", "--out", "first.zip", "--out", "--second.zip"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_TRUE(fs::exists(dir / "--second.zip"));
  EXPECT_FALSE(fs::exists(dir / "first.zip"));

  // "--id=x" is one flag, not the valued option "id"; unknown flags are ignored.
  auto joined = tool({"new", "Joined Words", "--id=other", "--colour"});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(fs::is_directory(dir / "joined-words"));

  // "--process" makes a process plugin; "--python" (or any other flag) changes nothing.
  ASSERT_EQ(tool({"new", "Flags", "--python", "--id", "flag-a"}).status, 0);
  ASSERT_EQ(tool({"new", "Flags", "--executable", "--id", "flag-b"}).status, 0);
  EXPECT_TRUE(fs::exists(dir / "flag-a/main.py"));
  EXPECT_TRUE(fs::exists(dir / "flag-b/plugin.py"));
}

}  // namespace
}  // namespace sorvex::testing::plugintool
