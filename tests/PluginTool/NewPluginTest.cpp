/*
 * Runs the `new` sub-command in a temporary folder and checks what it leaves there: the files, the
 * manifest, the printed lines and the exit status. The fixture's folder serves as working
 * directory and also holds the tool's home and temporary folders, so a relative `--dir` or a
 * default location lands beside them. Scaffolds are fed back to `validate` in several tests, which
 * ties the templates to the rules the tool itself enforces. The refusal tests look at the folder
 * afterwards as well as at the message.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "PluginToolSupport.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::testing::plugintool {
namespace {

class NewPluginTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this initialiser
  // already calls dir.mkdir.
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  // Reads `env` at the time of the call, so a test can change it first and have the next run see
  // the change.
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.path(), env); }
};

// Masks off the file type and keeps the permission bits: a regular file's 0100755 becomes 0755.
// The struct starts zeroed, so a path that cannot be read gives 0, which no check for 0755
// accepts.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(NewPluginTest, PythonPluginFilesManifestAndLines) {
  auto run = tool({"new", "My Plugin"});
  ASSERT_EQ(run.status, 0) << run.err;
  fs::path folder = dir / "my-plugin";
  std::string path = folder.native();
  EXPECT_EQ(run.out, "Created " + path + "\n" +
                         "Try it:   sorvex-plugin run " + path + " --select <some file>\n" +
                         "Install:  copy the folder into ~/.local/share/Sorvex/Plugins and choose Plugins › Reload "
                         "Plugins,\n" +
                         "          or sorvex-plugin pack " + path + " and Plugins › Install Plugin…\n");
  EXPECT_EQ(run.err, "");

  auto manifest = nlohmann::json::parse(readFile(folder / "plugin.json"));
  // The whole manifest is compared, so an extra key fails as surely as a missing one. The author
  // is copied from the manifest itself, and operator[] would insert null if it were absent;
  // equality therefore proves nothing about it.
  nlohmann::json expected = {
      {"id", "my-plugin"},
      {"name", "My Plugin"},
      {"version", "0.1.0"},
      {"author", manifest["author"]},
      {"description", "What My Plugin does, in one sentence."},
      {"minSorvexVersion", "1.0"},
      {"protocolVersion", 1},
      {"kind", "python"},
      {"entry", "main.py"},
      {"permissions", {"panels.read"}},
      {"commands", {{{"id", "hello"}, {"title", "Hello from My Plugin"}, {"shortTitle", "Hello"}, {"mutating", false},
                     {"contextWhen", {{"minItems", 1}}}}}},
      {"settings", {{"fields", {{{"key", "greeting"}, {"label", "Greeting:"}, {"kind", "text"}, {"default", "Hello"}}}}}},
      {"help", {{"folder", "help"}, {"pages", {"my-plugin"}}}},
  };
  EXPECT_EQ(manifest, expected);
  // Catches an absent author, which the lookup above turned into null on both sides of the
  // comparison.
  EXPECT_TRUE(manifest["author"].is_string());
  // Pretty-printed with sorted keys.
  std::string text = readFile(folder / "plugin.json");
  EXPECT_TRUE(text.starts_with("{\n  \"author\""));
  EXPECT_LT(text.find("\"commands\""), text.find("\"version\""));

  EXPECT_EQ(readFile(folder / "main.py"),
            "\"\"\"My Plugin: a Sorvex plugin. See docs/plugins.md.\"\"\"\n"
            "import sorvex\n\n\n"
            "@sorvex.command(\"hello\")\n"
            "def hello(ctx):\n"
            "    names = \", \".join(p.name for p in ctx.selection) or \"nothing\"\n"
            "    return \"%s! Selected: %s\" % (sorvex.settings.get(\"greeting\", \"Hello\"), names)   # shown as a toast\n");
  EXPECT_EQ(readFile(folder / "help/my-plugin.md"),
            "---\nid: my-plugin\ntitle: My Plugin\ncommands: plugin.my-plugin.hello\nkeywords: my-plugin\n---\n\n"
            "What My Plugin does and how to use it. This page appears in Sorvex's User Guide under **Plugins**.\n");
  EXPECT_EQ(readFile(folder / "requirements.txt"),
            "# Third-party packages, installed into .venv by make-venv.sh (Sorvex then uses .venv/bin/python).\n");
  EXPECT_EQ(readFile(folder / "make-venv.sh"),
            "#!/bin/sh\n# Creates .venv with the packages in requirements.txt; Sorvex runs the plugin with .venv/bin/python.\n"
            "set -e\ncd \"$(dirname \"$0\")\"\npython3 -m venv .venv\n.venv/bin/pip install -r requirements.txt\n");
  EXPECT_EQ(modeOf(folder / "make-venv.sh"), 0755u);
  // 0111 covers the execute bits of owner, group and others; the entry file of a python plugin has
  // none of them.
  EXPECT_EQ(modeOf(folder / "main.py") & 0111, 0u);

  // A new plugin must pass validation without a single edit.
  auto valid = tool({"validate", "my-plugin"});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "My Plugin 0.1.0 (my-plugin, python): valid, 1 command\n");
  EXPECT_EQ(valid.err, "");

  std::string before = readFile(folder / "main.py");
  // The same name gives the same id, so the second run meets the folder of the first and must not
  // write over it.
  auto again = tool({"new", "My Plugin"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "sorvex-plugin: " + path + " exists already\n");
  EXPECT_EQ(readFile(folder / "main.py"), before);
}

TEST_F(NewPluginTest, ProcessPluginIsExecutableAndValid) {
  // Neither "deep" nor "deep/er" exists yet, so the tool has to create the parents too.
  auto run = tool({"new", "Shell Tool", "--process", "--dir", "deep/er"});
  ASSERT_EQ(run.status, 0) << run.err;
  fs::path folder = dir / "deep/er/shell-tool";
  EXPECT_TRUE(contains(run.out, "Created " + folder.native() + "\n"));
  // The script starts with a "#!" line, which is of use only with the execute bits set.
  EXPECT_EQ(modeOf(folder / "plugin.py"), 0755u);
  EXPECT_FALSE(fs::exists(folder / "requirements.txt"));
  EXPECT_FALSE(fs::exists(folder / "make-venv.sh"));
  auto manifest = nlohmann::json::parse(readFile(folder / "plugin.json"));
  EXPECT_EQ(manifest["kind"], "process");
  EXPECT_EQ(manifest["entry"], "plugin.py");
  std::string script = readFile(folder / "plugin.py");
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env python3\n\"\"\"Shell Tool: a Sorvex plugin that speaks"));
  EXPECT_TRUE(contains(script, "sys.stdout.write(json.dumps(obj) + \"\\n\")\n"));

  auto valid = tool({"validate", folder.native()});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "Shell Tool 0.1.0 (shell-tool, process): valid, 1 command\n");
}

TEST_F(NewPluginTest, InstallLineNamesTheConfiguredSupportFolder) {
  // Lies under the home folder, so the install line must shorten it to "~/custom" instead of
  // showing the default folder.
  env.extra["SORVEX_SUPPORT_DIR"] = (dir / "home/custom").native();
  auto run = tool({"new", "Elsewhere"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "Install:  copy the folder into ~/custom/Plugins and choose"));
}

TEST_F(NewPluginTest, Failures) {
  // "--id" takes "x1" as its value, which leaves no word for the name.
  auto noName = tool({"new", "--id", "x1"});
  EXPECT_EQ(noName.status, 1);
  EXPECT_EQ(noName.err, "sorvex-plugin: give the plugin's name: sorvex-plugin new \"My Plugin\" --python\n");

  // Refused in turn for a capital, a leading dash, a single character and a dot. "-lead" also
  // shows that a value is taken even when it starts with a dash.
  for (const char* id : {"Caps", "-lead", "a", "has.dot"}) {
    auto run = tool({"new", "Fine", "--id", id});
    EXPECT_EQ(run.status, 1) << id;
    EXPECT_EQ(run.err, std::string("sorvex-plugin: \"") + id +
                           "\" is not a valid plugin id (lowercase letters, digits, dashes)\n");
  }
  // A bad `--id` must not fall back to the id derived from the name, which would be "fine".
  EXPECT_FALSE(fs::exists(dir / "fine"));

  // A file in the way of a folder to create.
  dir.write("blocker", "x");
  auto blocked = tool({"new", "Blocked", "--dir", "blocker/inside"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "sorvex-plugin: could not create " + (dir / "blocker/inside/blocked").native() +
                             ": Not a directory\n");

  // Anything at the path stops it, a dangling symbolic link included.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A check that follows links would report nothing here, as the target is missing; the link
  // itself has to be looked at.
  auto link = tool({"new", "Dangling"});
  EXPECT_EQ(link.status, 1);
  EXPECT_TRUE(contains(link.err, " exists already"));
}

// The id that `new` derives from a name: the folder it creates.
TEST_F(NewPluginTest, SlugTable) {
  // Three words of ten letters, each with its dash, make 33 characters, so seven letters of the
  // fourth word fit before the cut at 40.
  const std::string sixty = "Abcdefghij Klmnopqrst Uvwxyzabcd Efghijklmn Opqrstuvwx Yzabcdef";
  struct Case {
    std::string name;
    std::string id;
  } cases[] = {
      {"My Plugin", "my-plugin"},
      {"123 Go!", "123-go"},
      {"A", "my-plugin"},
      {"日本語", "my-plugin"},
      {"Café Tool", "caf-tool"},
      {unicode::nfd("Café Tool"), "caf-tool"},
      {"  --Hello,   World--  ", "hello-world"},
      {sixty, "abcdefghij-klmnopqrst-uvwxyzabcd-efghijk"},
      {"Über naïve", "ber-na-ve"},
      {"x-", "my-plugin"},
  };
  for (const auto& [name, id] : cases) {
    // Several names share an id ("A", "x-" and "My Plugin" all give "my-plugin"), so in one common
    // parent the later ones would be refused as existing.
    TempDir parent;
    auto run = tool({"new", name, "--dir", parent.path().native()});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    // Runs of anything but a-z and 0-9 become one dash, and dashes at the ends go. "x-" leaves
    // "x", too short for an id, hence "my-plugin". The decomposed "Café" holds a plain "e" plus an
    // accent and would give "cafe-tool" if it were not composed first.
    EXPECT_TRUE(run.out.starts_with("Created " + (parent / id).native() + "\n")) << name << " → " << run.out;
    // The manifest keeps the name as typed, the decomposed spelling included; only the id is
    // normalised.
    EXPECT_EQ(nlohmann::json::parse(readFile(parent / id / "plugin.json"))["name"], name);
  }
  // Cut after 40 characters, so a cut id may end with "-".
  TempDir parent;
  // Each word and its dash take ten characters, so the fourth dash is the 40th and survives the
  // cut.
  ASSERT_EQ(tool({"new", "abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi", "--dir", parent.path().native()}).status, 0);
  EXPECT_TRUE(fs::is_directory(parent / "abcdefghi-abcdefghi-abcdefghi-abcdefghi-"));
}

TEST_F(NewPluginTest, NameIsWrittenAsGivenIntoEveryTemplate) {
  std::string name = "Quote \"me\" & <id> / back\\slash";
  auto run = tool({"new", name, "--id", "odd-name"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto manifest = nlohmann::json::parse(readFile(dir / "odd-name/plugin.json"));
  EXPECT_EQ(manifest["name"], name);
  EXPECT_EQ(manifest["commands"][0]["title"], "Hello from " + name);
  EXPECT_TRUE(contains(readFile(dir / "odd-name/help/odd-name.md"), "title: " + name + "\n"));
  // Two backslashes in the file: JSON escapes this character, while the help page above holds the
  // name raw.
  EXPECT_TRUE(contains(readFile(dir / "odd-name/plugin.json"), "back\\\\slash"));
  EXPECT_TRUE(contains(readFile(dir / "odd-name/plugin.json"), "& <id> / back"));
}

TEST_F(NewPluginTest, AnEmptyNameIsRefused) {
  for (std::string name : {"", "   ", "\t\n", "\xE2\x80\x83"}) {  // the last: an em space
    // A blank name ends with status 2, unlike a name left out altogether, which ends with 1.
    auto run = tool({"new", name});
    EXPECT_EQ(run.status, 2) << "[" << name << "]";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "sorvex-plugin: the plugin's name must not be empty\n");
  }
  // A valid id does not make up for a blank name.
  auto withID = tool({"new", " ", "--id", "given"});
  EXPECT_EQ(withID.status, 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // home and tmp
}

// The name stands in the docstring of the entry file; no name may end it early.
TEST_F(NewPluginTest, TheNameIsEscapedInPythonSource) {
  // Pasted raw, three quotes would close the docstring and "\x t" would be a malformed hex escape,
  // so the file would not even parse.
  const std::string names[] = {
      "Say \"\"\"hi\"\"\"", "C:\\x tool", "ends with a quote\"", "back\\", "two\nlines", "tab\there", "\"\"\"",
  };
  int n = 0;
  for (const std::string& name : names) {
    for (std::string kind : {"--python", "--process"}) {
      // Fourteen runs share one folder, so each gets its own id, "p0" to "p13"; ids derived from
      // names such as three quotes would collide.
      std::string id = "p" + std::to_string(n++);
      auto run = tool({"new", name, "--id", id, kind});
      ASSERT_EQ(run.status, 0) << name << ": " << run.err;
      fs::path entry = dir / id / (kind == "--python" ? "main.py" : "plugin.py");
      // Parses the file without running it and prints the docstring as Python sees it. clean=False
      // matters: cleaning would expand the tab in one of the names and the comparison would fail.
      auto docstring = runShell(
          "python3 -c 'import ast, sys; sys.stdout.write(ast.get_docstring(ast.parse(open(sys.argv[1]).read()), "
          "clean=False))' " + shellEscape(entry.native()));
      EXPECT_EQ(docstring.exitCode, 0) << name << ": " << docstring.err;
      EXPECT_TRUE(docstring.out.starts_with(name + ": a Sorvex plugin")) << name << " → " << docstring.out;
      EXPECT_EQ(tool({"validate", id}).status, 0) << name;
    }
  }
}

}  // namespace
}  // namespace sorvex::testing::plugintool
