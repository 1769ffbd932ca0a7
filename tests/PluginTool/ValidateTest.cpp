/*
 * Runs the plugin tool against small plugin folders built on disk and checks its exit status,
 * standard output and standard error. Each test writes a manifest and entry files under a
 * temporary folder, calls the tool with a path relative to that folder, and compares the text it
 * prints, often in full. In these cases errors go to standard error with status 1, while warnings
 * alone leave status 0 and come before a one-line summary on standard output. Most cases run
 * validate; one also drives pack and run, which validate first.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PluginToolSupport.h"

namespace sorvex::testing::plugintool {
namespace {

// The temporary folder is declared before the environment because members are initialised in
// declaration order and the environment makes its home and tmp folders inside it. GoogleTest
// builds a new fixture for each test, so plugin folders with the same name in different tests
// don't collide.
class ValidateTest : public ::testing::Test {
 protected:
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  // Passing the temporary folder along is what lets tests name a plugin as plain "p". env is
  // handed over on each call, so a change a test makes to it affects the later runs.
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.path(), env); }

  // A Python plugin with the given commands; main.py declares none unless written later.
  fs::path pythonPlugin(const std::string& folder, const std::vector<std::string>& commands) {
    // Starting from an explicit array makes an empty command list dump as [] instead of null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : commands) list.push_back({{"id", id}, {"title", "Title " + id}});
    nlohmann::json manifest = {{"id", "checked"}, {"name", "Checked"}, {"version", "2.1"},
                               {"kind", "python"}, {"entry", "main.py"}, {"commands", list}};
    dir.write(folder + "/plugin.json", manifest.dump());
    dir.write(folder + "/main.py", "import sorvex\n");
    return dir / folder;
  }
};

TEST_F(ValidateTest, CommandDeclarationsAreSearchedInThePluginsPythonFiles) {
  // Indexes in the expected errors follow this order: caps is 2, venv 3, vendor 4. The other three
  // are found, which shows that the sorvex prefix, the @ and the quote style may vary and that a
  // dot folder such as .hidden is searched. UPPER.PY, .venv and vendor don't count.
  pythonPlugin("p", {"hello", "quoted", "caps", "venv", "vendor", "hidden"});
  dir.write("p/main.py", "import sorvex\n@sorvex.command(\"hello\")\ndef h(ctx): pass\n");
  dir.write("p/lib/extra.py", "@command('quoted')\n");
  dir.write("p/lib/UPPER.PY", "@sorvex.command(\"caps\")\n");
  dir.write("p/.venv/lib/site.py", "@sorvex.command(\"venv\")\n");
  dir.write("p/vendor/dep.py", "@sorvex.command(\"vendor\")\n");
  dir.write("p/.hidden/h.py", "sorvex.command(\"hidden\")(f)\n");
  // The text before the bad bytes is a valid declaration, but "quoted" is already found through
  // lib/extra.py, so the file must only cause no error of its own.
  dir.write("p/bad.py", "@sorvex.command(\"quoted\")\n\xff\xfe");  // not UTF-8: counts as empty

  auto run = tool({"validate", "p"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: commands[2].id: no @sorvex.command(\"caps\") in the plugin's Python files\n"
            "error: commands[3].id: no @sorvex.command(\"venv\") in the plugin's Python files\n"
            "error: commands[4].id: no @sorvex.command(\"vendor\") in the plugin's Python files\n");
}

// A declaration is found however deep its file lies, past what one path can name.
TEST_F(ValidateTest, CommandDeclarationsAreFoundDeeperThanAPathReaches) {
  // The generated main.py declares nothing, so the valid result below can only come from far.py.
  pythonPlugin("deep", {"deep"});
  const std::string level(60, 'd');
  // Holds one open descriptor per level, the plugin folder first. Each folder is made and opened
  // relative to its parent, so no call needs the whole path.
  std::vector<int> folders{::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(folders.back(), 0);
  // Each level adds 60 characters and a slash, so 100 levels give 6100 bytes, beyond Linux's
  // PATH_MAX of 4096.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::mkdirat(folders.back(), level.c_str(), 0755), 0);
    folders.push_back(::openat(folders.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(folders.back(), 0);
  }
  const std::string text = "@sorvex.command(\"deep\")\n";
  const int file = ::openat(folders.back(), "far.py", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(file);

  auto run = tool({"validate", "deep"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Checked 2.1 (checked, python): valid, 1 command\n");
  // Taken down from the bottom: no path reaches it.
  EXPECT_EQ(::unlinkat(folders.back(), "far.py", 0), 0);
  // Closes the deepest folder, then removes it by name from its parent, the entry before it. The
  // last entry is popped only after the body has used both, and the loop stops with the plugin
  // folder's own descriptor left to close.
  for (; folders.size() > 1; folders.pop_back()) {
    ::close(folders.back());
    EXPECT_EQ(::unlinkat(folders[folders.size() - 2], level.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(folders.back());
}

TEST_F(ValidateTest, EveryCommandIsReportedWhenThePluginLiesInsideAVendorFolder) {
  // Both commands are declared in main.py, yet both are expected to be reported: a vendor folder
  // above the plugin counts just as one inside it does.
  pythonPlugin("vendor/p", {"one", "two"});
  dir.write("vendor/p/main.py", "@sorvex.command(\"one\")\n@sorvex.command('two')\n");
  auto run = tool({"validate", "vendor/p"});
  EXPECT_EQ(run.status, 1);
  // Exactly two lines means one error per command and nothing else on standard error.
  EXPECT_EQ(lines(run.err).size(), 2u);
  EXPECT_TRUE(contains(run.err, "error: commands[0].id: no @sorvex.command(\"one\")"));
}

TEST_F(ValidateTest, ProcessPluginsAreNotSearched) {
  // run.sh declares neither command, and the plugin is still valid because the search applies to
  // the python kind.
  dir.write("proc/plugin.json",
            R"({"id": "proc", "name": "Proc", "version": "1.0", "kind": "process", "entry": "run.sh",
                "commands": [{"id": "go", "title": "Go"}, {"id": "stop", "title": "Stop"}]})");
  makeExecutable(dir.write("proc/run.sh", "#!/bin/sh\n"));
  auto run = tool({"validate", "proc"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Proc 1.0 (proc, process): valid, 2 commands\n");
}

TEST_F(ValidateTest, WarningsGoToStandardOutputBeforeTheSummary) {
  // zeta is written before alpha but reported after it: unknown keys come out in alphabetical
  // order, ahead of the other warnings.
  dir.write("w/plugin.json",
            R"({"id": "warned", "name": "Warned", "version": "1.0", "kind": "python", "entry": "main.py",
                "zeta": 1, "alpha": 2, "updateURL": "http://example.com/u"})");
  dir.write("w/main.py", "");
  auto run = tool({"validate", "w"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "warning: alpha: unknown key (ignored)\n"
            "warning: zeta: unknown key (ignored)\n"
            "warning: commands: the plugin declares no commands, so nothing can start it\n"
            "warning: updateURL: use https://; plain http update checks are refused\n"
            "Warned 1.0 (warned, python): valid, 0 commands\n");
}

TEST_F(ValidateTest, ErrorsGoToStandardErrorAndWarningsStayOnStandardOutput) {
  dir.write("e/plugin.json",
            R"({"id": "Bad Id", "name": "Bad", "version": "1..2", "kind": "python", "entry": "main.py", "extra": true,
                "maxConcurrency": 0})");
  dir.write("e/main.py", "");
  auto run = tool({"validate", "e"});
  EXPECT_EQ(run.status, 1);
  // With errors present the summary line is left out, so standard output holds the warnings alone.
  EXPECT_EQ(run.out,
            "warning: extra: unknown key (ignored)\n"
            "warning: commands: the plugin declares no commands, so nothing can start it\n");
  EXPECT_EQ(run.err,
            "error: id: \"Bad Id\" is not a valid plugin id: use 2 to 40 lowercase letters, digits and dashes, "
            "starting with a letter or digit (no dots)\n"
            "error: version: \"1..2\" is not a version like 1.2.0\n"
            "error: maxConcurrency: must be an integer from 1 to 16\n");
}

TEST_F(ValidateTest, FolderWithoutManifest) {
  dir.mkdir("empty");
  auto run = tool({"validate", "empty"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: empty has no plugin.json\n");

  // The root has no last name: the path stands in for it.
  run = tool({"validate", "/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: / has no plugin.json\n");
}

TEST_F(ValidateTest, HelpPagesAreParsed) {
  // "guide" and "plain.md" show that a page may be listed with or without its extension; both lead
  // to a .md file in docs.
  dir.write("h/plugin.json",
            R"({"id": "helped", "name": "Helped", "version": "1.0", "kind": "process", "entry": "run.sh",
                "commands": [{"id": "go", "title": "Go"}],
                "help": {"folder": "docs", "pages": ["guide", "plain.md", "binary", "missing"]}})");
  makeExecutable(dir.write("h/run.sh", "#!/bin/sh\n"));
  dir.write("h/docs/guide.md", "---\nid: helped-guide\ntitle: Guide\n---\n\nText.\n");
  dir.write("h/docs/plain.md", "# Plain\n\nNo front matter here.\n");
  dir.write("h/docs/binary.md", "---\ntitle: \xff\n---\n");
  auto run = tool({"validate", "h"});
  EXPECT_EQ(run.status, 1);
  // The missing page is the manifest parser's error; the other findings are warnings.
  EXPECT_EQ(run.err, "error: help.pages[3]: docs/missing.md does not exist\n");

  fs::remove(dir / "h/plugin.json");
  dir.write("h/plugin.json",
            R"({"id": "helped", "name": "Helped", "version": "1.0", "kind": "process", "entry": "run.sh",
                "commands": [{"id": "go", "title": "Go"}],
                "help": {"folder": "docs", "pages": ["guide", "plain.md", "binary"]}})");
  // Without the missing page only warnings remain, so the status drops to 0. The fallback title
  // "plain" comes from the file name, not from the "# Plain" heading.
  auto warned = tool({"validate", "h"});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(warned.out,
            "warning: help.pages[1]: docs/plain.md has no front matter (--- id, title --- at the top); it is titled "
            "\"plain\"\n"
            "warning: help.pages[2]: docs/binary.md is not UTF-8 text\n"
            "Helped 1.0 (helped, process): valid, 1 command\n");
}

// Pages that are no regular file are skipped like unreadable ones: nothing blocks or grows.
TEST_F(ValidateTest, HelpPagesThatAreNoFilesAreSkipped) {
  dir.write("h/plugin.json",
            R"({"id": "helped", "name": "Helped", "version": "1.0", "kind": "python", "entry": "main.py",
                "commands": [{"id": "go", "title": "Go"}],
                "help": {"folder": "docs", "pages": ["fifo", "zero", "big"]}})");
  dir.write("h/main.py", "@sorvex.command('go')\ndef go(ctx): pass\n");
  dir.mkdir("h/docs");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // /dev/zero, linked next, never reaches an end.
  ASSERT_EQ(::mkfifo((dir / "h/docs/fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "h/docs/zero.md");
  // 19 bytes of front matter plus the filler make 1,000,020 bytes.
  dir.write("h/docs/big.md", "---\ntitle: Big\n---\n" + std::string(1'000'001, 'x'));
  // A Python file that is a FIFO is passed over as well.
  ASSERT_EQ(::mkfifo((dir / "h/lib.py").c_str(), 0600), 0);
  // Applies to all four tool runs below, since tool passes env each time.
  env.timeLimit = 60;
  const std::string summary = "Helped 1.0 (helped, python): valid, 1 command\n";

  auto validated = tool({"validate", "h"});
  EXPECT_EQ(validated.status, 0) << validated.err;
  EXPECT_EQ(validated.out, summary);

  // pack validates the same way, then refuses the link to a device outside the folder.
  auto packed = tool({"pack", "h"});
  EXPECT_EQ(packed.status, 1);
  EXPECT_EQ(packed.out, summary);
  EXPECT_EQ(packed.err, "sorvex-plugin: docs/zero.md links outside the plugin folder (to /dev/zero)\n");
  // The link has to go first: writing to zero.md while it exists would follow it to /dev/zero
  // instead of creating a page.
  fs::remove(dir / "h/docs/zero.md");
  dir.write("h/docs/zero.md", "---\ntitle: Zero\n---\n");
  auto repacked = tool({"pack", "h"});
  EXPECT_EQ(repacked.status, 0) << repacked.err;
  // The FIFOs are still in the folder and pack succeeds all the same.
  EXPECT_TRUE(repacked.out.starts_with(summary + "Packed ")) << repacked.out;

  // run validates before its time-out is armed.
  auto ran = tool({"run", "h", "--timeout", "0"});
  // Status 3 sets a time-out apart from the status 1 of a failed validation or a refused pack.
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("sorvex-plugin: no result within 0 s\n")) << ran.err;
}

// The page the manifest parser checks is the page validate reads: inside the plugin folder.
TEST_F(ValidateTest, AnAbsoluteHelpFolderStaysInsideThePlugin) {
  fs::path outside = dir / "outside";
  // Reading this page would add a front matter warning, so the exact output check below would
  // fail.
  dir.write("outside/guide.md", "No front matter: read only if validate looks outside.\n");
  dir.write("h/plugin.json", nlohmann::json{{"id", "helped"}, {"name", "Helped"}, {"version", "1.0"},
                                            {"kind", "process"}, {"entry", "run.sh"},
                                            {"commands", {{{"id", "go"}, {"title", "Go"}}}},
                                            {"help", {{"folder", outside.native()}, {"pages", {"guide"}}}}}
                                 .dump());
  makeExecutable(dir.write("h/run.sh", "#!/bin/sh\n"));
  // Joined as strings because fs::path's / operator drops the left side when the right side is
  // absolute. If outside is /tmp/x/outside, the page lands in h/tmp/x/outside/guide.md.
  dir.write("h" + outside.native() + "/guide.md", "---\nid: helped-guide\ntitle: Guide\n---\n\nText.\n");
  auto run = tool({"validate", "h"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Helped 1.0 (helped, process): valid, 1 command\n");

  // With the page only outside, the parser reports it missing, and nothing is read there.
  fs::remove(dir / ("h" + outside.native() + "/guide.md"));
  auto missing = tool({"validate", "h"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // Only the ending is compared, as the message also carries the temporary folder's path, which
  // differs between runs.
  EXPECT_TRUE(missing.err.ends_with("/guide.md does not exist\n")) << missing.err;
}

}  // namespace
}  // namespace sorvex::testing::plugintool
