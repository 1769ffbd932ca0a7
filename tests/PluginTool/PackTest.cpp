/*
 * Packs a scaffolded plugin with the `pack` sub-command and examines the archive with other
 * programs: Python's zipfile, unzip and sha256sum. The fixture first creates "hello-world" and
 * strews it with caches and hidden files; each test then alters that folder, the output path or
 * the environment before packing. Tests of refusals compare files from before and after, because a
 * failed pack must neither harm an older archive nor leave anything behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "PluginToolSupport.h"

namespace sorvex::testing::plugintool {
namespace {

class PackTest : public ::testing::Test {
 protected:
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  // Packs from the folder that holds the plugin, so the default archive lands beside "hello-world"
  // and not inside it.
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.path(), env); }

  // Runs before every test, on a new folder. If the scaffold fails here, the fatal assertion keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_EQ(tool({"new", "Hello World"}).status, 0);
    // What must stay out of the archive, next to what must go in.
    dir.write("hello-world/.venv/bin/python", "#!/bin/sh\n");
    dir.write("hello-world/__pycache__/main.cpython-311.pyc", "x");
    // Cache folders are left out at any depth, unlike .venv.
    dir.write("hello-world/lib/__pycache__/util.cpython-311.pyc", "x");
    dir.write("hello-world/lib/util.py", "x = 1\n");
    // Lies outside a cache folder, so it has to be left out by its extension.
    dir.write("hello-world/lib/stale.pyc", "x");
    dir.write("hello-world/.DS_Store", "x");
    dir.write("hello-world/lib/.DS_Store", "x");
    dir.write("hello-world/lib/.venv/kept.txt", "only the top-level .venv is left out\n");
    // Hidden files in general do belong in the archive; only particular names are left out.
    dir.write("hello-world/.hidden", "kept\n");
  }

  // Returns the entry names sorted, so tests don't depend on the order in which zip met the files.
  // Folder entries end in "/", and the plugin folder's own entry is a prefix of all the others, so
  // it comes first.
  std::vector<std::string> archiveNames(const fs::path& archive) {
    auto listed = runShell("python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                           shellEscape(archive.native()));
    // Not ASSERT: Google Test allows fatal assertions only in functions that return void.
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
  // sha256sum prints the digest as 64 hex digits (256 bits, four to a digit), followed by the file
  // name.
  EXPECT_EQ(shown[2], "SHA-256 " + sum.out.substr(0, 64));
  EXPECT_FALSE(contains(run.out, "signed"));

  // The full list is compared, so a stray cache entry and a lost file both fail, as does an empty
  // "__pycache__/" folder entry.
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
  // An older file that is no archive must not stop the pack, as it would if zip were asked to
  // update it.
  dir.write("old.zip", "not a zip at all");
  ASSERT_EQ(tool({"pack", "hello-world", "--out", "old.zip"}).status, 0);
  // zip updating an archive in place keeps entries whose files are gone, so a leftover "/lib/"
  // name would show that the old archive was reused.
  fs::remove_all(dir / "hello-world/lib");
  auto run = tool({"pack", "hello-world", "--out", "old.zip"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto names = archiveNames(dir / "old.zip");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& name) { return contains(name, "/lib/"); }), 0);
  EXPECT_TRUE(contains(run.out, "Packed " + (dir / "old.zip").native() + "\n"));
}

TEST_F(PackTest, OutPathWithTildeIsExpanded) {
  auto run = tool({"pack", "hello-world", "--out", "~/out/p.zip"});
  // No folders are created for the archive: the missing one stops it.
  EXPECT_EQ(run.status, 1);
  // Built from env.home, so the tilde must mean the home folder the tool was given, not that of
  // the account running the tests.
  EXPECT_TRUE(run.err.ends_with("sorvex-plugin: could not write " + (env.home / "out/p.zip").native() +
                                ": No such file or directory\n"))
      << run.err;
  EXPECT_FALSE(contains(run.out, "Packed"));

  // The same command now succeeds, which shows that the missing folder was all that stopped it.
  fs::create_directory(env.home / "out");
  auto made = tool({"pack", "hello-world", "--out", "~/out/p.zip"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "Packed " + (env.home / "out/p.zip").native() + "\n"));
  EXPECT_TRUE(fs::exists(env.home / "out/p.zip"));
}

TEST_F(PackTest, ValidationErrorsStopBeforeAnythingIsWritten) {
  // The manifest still lists the command "hello", but no function carries its decorator any more.
  dir.write("hello-world/main.py", "# the command is gone\n");
  // Sits exactly where the default archive would go, id and version joined by a dash.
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
  // zip reads a word with a leading dash as options, -T and -TT among them, so the folder name
  // must reach it in a form that cannot be taken for one.
  fs::rename(dir / "hello-world", dir / "-TTodd");
  auto run = tool({"pack", "-TTodd"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The archive is named after the manifest's id, which the rename did not touch; the entries
  // inside carry the folder's name.
  auto names = archiveNames(dir / "hello-world-0.1.0.zip");
  EXPECT_EQ(names.front(), "-TTodd/");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& name) { return contains(name, ".venv/bin"); }), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "-TTodd/main.py"), 1);
}

// Every file of a folder tree with its bytes, links by their targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the folders are read in.
  // Modes and times are not recorded.
  std::map<std::string, std::string> files;
  // The iterator does not descend into linked folders, so a link to a parent cannot make it run in
  // circles.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).native();
    // Must come first: the other two checks follow links and would record a link as the file or
    // folder it points to.
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).native();
    } else if (it->is_regular_file()) {
      files[name] = readFile(it->path());
    } else if (it->is_directory()) {
      // The slash tells an empty folder from an empty file, and makes a folder left behind show
      // up.
      files[name + "/"] = "";
    }
  }
  return files;
}

TEST_F(PackTest, ArchiveReplacesWhateverFileIsAtOutByName) {
  struct Case {
    std::string out;
    std::string before;  // what lies at the path before; empty for nothing
  } cases[] = {
      {"release", "notes\n"},             // no ".zip": zip would have written release.zip and kept this
      {"release.ZIP", "older archive"},   // nor does a capital extension count for zip
      {"deep.zip", ""},
  };
  for (const auto& [out, before] : cases) {
    if (!before.empty()) dir.write(out, before);
    auto run = tool({"pack", "hello-world", "--out", out});
    ASSERT_EQ(run.status, 0) << out << ": " << run.err;
    fs::path archive = dir / out;
    auto shown = lines(run.out);
    ASSERT_EQ(shown.size(), 3u) << run.out;
    EXPECT_EQ(shown[1], "Packed " + archive.native());
    // Taken from the file at its final path, so the printed digest has to match what the user ends
    // up with.
    auto sum = runShell("sha256sum " + shellEscape(archive.native()));
    EXPECT_EQ(shown[2], "SHA-256 " + sum.out.substr(0, 64)) << out;
    EXPECT_EQ(archiveNames(archive).front(), "hello-world/") << out;
    // zip adds ".zip" to a name it finds without one; "release.zip" or "release.ZIP.zip" would
    // mean that the archive had gone there.
    EXPECT_FALSE(fs::exists(dir / (out + ".zip"))) << out;
  }
  // Nothing but the plugin, the archives and the test's own folders is left beside them.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().native());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"deep.zip", "hello-world", "home", "release", "release.ZIP", "tmp"}));
}

TEST_F(PackTest, AFolderAtOutIsRefusedAndLeftAlone) {
  dir.write("taken.zip/inside", "kept");
  auto run = tool({"pack", "hello-world", "--out", "taken.zip"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("sorvex-plugin: " + (dir / "taken.zip").native() + " is a folder\n")) << run.err;
  EXPECT_FALSE(contains(run.out, "Packed"));
  EXPECT_EQ(readFile(dir / "taken.zip/inside"), "kept");
  // Also catches an archive or temporary file put inside the folder, which reading "inside" alone
  // would miss.
  EXPECT_EQ(snapshot(dir / "taken.zip"), (std::map<std::string, std::string>{{"inside", "kept"}}));
}

TEST_F(PackTest, AFailedZipLeavesTheOldArchiveAndNoTemporary) {
  // A file that the packing user cannot read makes zip fail (status 18) after it began writing.
  if (runShell("command -v setpriv").exitCode != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
  dir.write("hello-world/secret", "unreadable");
  // Mode 000 does not stop root, so the pack has to run under another user id for zip to fail.
  fs::permissions(dir / "hello-world/secret", fs::perms::none);
  fs::permissions(dir.path(), fs::perms::all);
  dir.write("out/archive.zip", "the archive of last week");
  // The other user can write here, so the failure comes from the unreadable file and not from a
  // folder that refuses the archive.
  fs::permissions(dir / "out", fs::perms::all);
  // The other user runs a copy beside the files: the checkout may sit where it cannot enter.
  const fs::path program = dir.mkdir("bin") / "sorvex-plugin";
  fs::copy_file(binaryPath("sorvex-plugin"), program);
  fs::permissions(dir / "bin", fs::perms::all);
  const std::string asOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  // Tests two things at once: that setpriv may switch users here, and that the other user can pass
  // through every folder above the program.
  if (runShell(asOther + "test -x " + shellEscape(program.native())).exitCode != 0) {
    GTEST_SKIP() << "user 65534 cannot enter the temporary folder " << dir.path();
  }
  auto before = snapshot(dir / "out");
  // Goes through a shell instead of tool(), because setpriv has to start the program. The relative
  // paths need the cd, and HOME is set by hand.
  auto run = runShell("cd " + shellEscape(dir.path().native()) + " && " + asOther + "env HOME=" +
                      shellEscape(env.home.native()) + " " + shellEscape(program.native()) +
                      " pack hello-world --out out/archive.zip");
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_TRUE(run.err.ends_with("sorvex-plugin: zip failed (status 18)\n")) << run.err;
  EXPECT_FALSE(contains(run.out, "Packed"));
  // A temporary file left beside the archive would appear as an extra entry, and a damaged archive
  // as changed bytes.
  EXPECT_EQ(snapshot(dir / "out"), before);
}

// A plugin author must never publish files from outside the folder by accident.
TEST_F(PackTest, LinksLeadingOutOfTheFolderAreRefused) {
  dir.write("elsewhere/private.txt", "not for the archive");
  struct Case {
    std::string link;    // inside the plugin folder
    fs::path target;     // as stored in the link
    std::string reason;  // the end of the message
  } cases[] = {
      {"passwd", "/etc/passwd", " links outside the plugin folder (to /etc/passwd)"},
      {"lib/docs", dir / "elsewhere", " links outside the plugin folder (to " + (dir / "elsewhere").native() + ")"},
      {"lib/up", "../..", " links outside the plugin folder (to " + dir.path().native() + ")"},
      {"loop", ".", " links to a folder that holds it, so the archive would hold itself"},
      {"lib/parent", "..", " links to a folder that holds it, so the archive would hold itself"},
      {"ring", "ring", " is a link that loops"},
  };
  // Taken before any link exists and used for every case, so each round must bring the folder back
  // to this state.
  const auto before = snapshot(dir.path());
  for (const auto& [link, target, reason] : cases) {
    // The target is stored as written and counts from the link's own folder: for "lib/up", "../.."
    // climbs from lib past hello-world to `dir`, while ".." in "lib/parent" stops at hello-world,
    // which holds the link.
    fs::create_symlink(target, dir / "hello-world" / link);
    auto run = tool({"pack", "hello-world"});
    EXPECT_EQ(run.status, 1) << link;
    EXPECT_TRUE(run.err.ends_with("sorvex-plugin: " + link + reason + "\n")) << link << ": " << run.err;
    EXPECT_FALSE(contains(run.out, "Packed")) << link;
    // Removes the link and not what it points to; left in place, it would stop the next case for
    // the wrong reason.
    fs::remove(dir / "hello-world" / link);
    EXPECT_EQ(snapshot(dir.path()), before) << link;
  }
}

// A link far down: every folder is looked into, and one that cannot be (here, for want of
// descriptors) stops the pack rather than letting a link in it through unseen.
TEST_F(PackTest, ALinkDeepDownIsFoundOrThePackStops) {
  fs::path bottom = dir / "hello-world/lib";
  for (int level = 0; level < 300; ++level) bottom /= "d";
  fs::create_directories(bottom);
  fs::create_symlink("/etc/passwd", bottom / "passwd");
  // The message gives the path from the plugin folder: "lib" and 300 times "/d", 603 characters,
  // which must come out uncut.
  std::string relative = "lib";
  for (int level = 0; level < 300; ++level) relative += "/d";
  auto found = tool({"pack", "hello-world"});
  EXPECT_EQ(found.status, 1);
  EXPECT_TRUE(found.err.ends_with("sorvex-plugin: " + relative + "/passwd links outside the plugin folder (to /etc/passwd)\n"))
      << found.err;
  // Deeper than the open-file limit allows at a folder per level: the walk holds few, and finds it.
  ToolEnvironment few = env;
  // Set on a copy, so `env` keeps its own limit. 64 descriptors cannot cover 301 nested folders if
  // each level holds one open.
  few.openFileLimit = 64;
  auto stopped = runTool({"pack", "hello-world"}, dir.path(), few);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err.ends_with("sorvex-plugin: " + relative + "/passwd links outside the plugin folder (to /etc/passwd)\n"))
      << stopped.err;
  EXPECT_FALSE(contains(stopped.out, "Packed"));
  EXPECT_FALSE(fs::exists(dir / "hello-world-0.1.0.zip"));
}

TEST_F(PackTest, LinksThatStayInsideArePackedAndTheVenvIsNotLookedAt) {
  // Counts from lib, so it leads to the plugin's own main.py.
  fs::create_symlink("../main.py", dir / "hello-world/lib/main-again.py");
  // An absolute target is fine as long as it ends inside the folder and does not hold the link.
  fs::create_symlink(dir / "hello-world/lib", dir / "hello-world/library");
  // A virtual environment's interpreter links outside, but .venv is never packed.
  fs::create_symlink("/usr/bin/python3", dir / "hello-world/.venv/bin/python3");
  auto run = tool({"pack", "hello-world"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto names = archiveNames(dir / "hello-world-0.1.0.zip");
  EXPECT_EQ(std::count(names.begin(), names.end(), "hello-world/lib/main-again.py"), 1);
  // This name can exist only if the linked folder was followed and its files packed under the
  // link's name.
  EXPECT_EQ(std::count(names.begin(), names.end(), "hello-world/library/util.py"), 1);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& name) { return contains(name, ".venv/bin"); }), 0);
}

TEST_F(PackTest, FolderNamesWithZipWildcardsStillLeaveTheVenvOut) {
  for (std::string name : {"demo[1]", "de*mo", "d?mo", "back\\slash", "[a-z]*"}) {
    TempDir parent;
    fs::rename(dir / "hello-world", parent / name);
    auto run = runTool({"pack", name}, parent.path(), env);
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    auto names = archiveNames(parent / "hello-world-0.1.0.zip");
    EXPECT_EQ(names.front(), name + "/");
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& entry) { return contains(entry, ".venv/bin"); }),
              0)
        << name;
    // The opposite mistake: a pattern that matches too much would drop the nested .venv as well.
    EXPECT_EQ(std::count(names.begin(), names.end(), name + "/lib/.venv/kept.txt"), 1) << name;
    // Moved back because the next round, with a new parent, starts from `dir` again.
    fs::rename(parent / name, dir / "hello-world");
  }
}

TEST_F(PackTest, AVersionCannotPutTheArchiveElsewhere) {
  dir.write("elsewhere/planted.zip", "unrelated");
  // This name makes the first version resolve: id and version would join to
  // "evil-1.0-/../elsewhere/planted.zip", and with a folder "evil-1.0-" present that path leads to
  // the planted file.
  fs::rename(dir / "hello-world", dir / "evil-1.0-");
  for (std::string version : {"1.0-/../elsewhere/planted", "1.0-beta/2"}) {
    auto manifest = nlohmann::json::parse(readFile(dir / "evil-1.0-/plugin.json"));
    manifest["id"] = "evil";
    manifest["version"] = version;
    dir.write("evil-1.0-/plugin.json", manifest.dump());
    auto run = tool({"pack", "evil-1.0-"});
    EXPECT_EQ(run.status, 1) << version;
    // The whole error output is compared, so the version must be the only complaint; the changed
    // id draws none.
    EXPECT_EQ(run.err, "error: version: \"" + version + "\" is not a version like 1.2.0\n"
                       "sorvex-plugin: fix the errors first\n");
  }
  EXPECT_EQ(readFile(dir / "elsewhere/planted.zip"), "unrelated");
  // The second version would have put the archive at "evil-1.0-beta/2.zip", in a folder of this
  // name.
  EXPECT_FALSE(fs::exists(dir / "evil-1.0-beta"));
}

}  // namespace
}  // namespace sorvex::testing::plugintool
