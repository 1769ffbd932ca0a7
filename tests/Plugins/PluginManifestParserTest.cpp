/*
 * Checks how PluginManifestParser turns manifest text, or a folder holding plugin.json, into a
 * PluginManifest plus a list of errors and warnings. Most tests alter a valid base manifest
 * through with(), send it through the parser as text and compare the complete ordered list of
 * issue descriptions, so an extra, lost or reordered issue fails. Others read one command or the
 * whole manifest back to check defaults and normalised values. Checks that touch the disk run only
 * when a folder is given, and those tests build one in a TempDir.
 */
#include "SorvexCore/Plugins/PluginManifestParser.h"

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;
using testing::TempDir;
using Parser = PluginManifestParser;

// A valid manifest to which each test adds or removes keys.
Node base() {
  // The braces around the command matter: nlohmann::json turns a list made up of string-led pairs
  // into an object, so one more level is needed to get an array with one command in it. No folder
  // is involved, so main.py need not exist.
  return Node{{"id", "demo"},     {"name", "Demo"},       {"version", "1.0"},
              {"kind", "python"}, {"entry", "main.py"}, {"commands", {{{"id", "go"}, {"title", "Go"}}}}};
}

// The text carries severity, path and message together, so comparing it also catches an error that
// turned into a warning.
std::vector<std::string> descriptions(const Parser::Result& result) {
  std::vector<std::string> texts;
  for (const auto& issue : result.issues) texts.push_back(issue.description());
  return texts;
}

// Dumping to text sends the manifest through the real JSON reader. With no folder by default, a
// test sees only problems in the manifest itself. Raw or broken text cannot be written as a Node,
// so such tests call Parser::parse directly.
Parser::Result parse(const Node& manifest, std::optional<std::filesystem::path> folder = std::nullopt,
                     std::string_view host = "1.0") {
  return Parser::parse(manifest.dump(), folder, host);
}

std::vector<std::string> issues(const Node& manifest, std::optional<std::filesystem::path> folder = std::nullopt) {
  return descriptions(parse(manifest, std::move(folder)));
}

// Changes replace or add keys first and removals follow, so a key named in both ends up missing.
// The order in which changes are listed has no effect, because nlohmann::json keeps object keys
// sorted.
Node with(std::initializer_list<std::pair<const char*, Node>> changes, std::initializer_list<const char*> removed = {}) {
  Node manifest = base();
  for (const auto& [key, value] : changes) manifest[key] = value;
  for (const char* key : removed) manifest.erase(key);
  return manifest;
}

// The issues of one command entry.
std::vector<std::string> commandIssues(const Node& command) { return issues(with({{"commands", Node::array({command})}})); }

// EXPECT is used because ASSERT cannot return from a function that yields a value. After a failed
// parse the caller gets a default Command, so it reports wrong values instead of dereferencing an
// empty optional.
PluginManifest::Command command(const Node& entry) {
  auto result = parse(with({{"commands", Node::array({entry})}}));
  EXPECT_TRUE(result.manifest.has_value()) << ::testing::PrintToString(descriptions(result));
  return result.manifest && !result.manifest->commands.empty() ? result.manifest->commands[0]
                                                              : PluginManifest::Command{};
}

using Strings = std::vector<std::string>;

// The values are chosen to need normalising as well: the name has spaces around it, the kind has a
// capital, a permission uses a group name and a help page carries its extension.
TEST(PluginManifestParserTest, AValidManifestWithEveryKey) {
  Node manifest = {
      {"$schema", "https://example.com/schema.json"},
      {"id", "resizer"},
      {"name", " Resizer "},
      {"version", "1.2.0"},
      {"author", "Ann"},
      {"description", "Makes images smaller."},
      {"minSorvexVersion", "1.0"},
      {"protocolVersion", 1},
      {"kind", "Process"},
      {"entry", "bin/run"},
      {"args", {"--fast"}},
      {"env", {{"A", "1"}}},
      {"permissions", {"files", "panels.read"}},
      {"commands", {{{"id", "shrink"}, {"title", "Shrink images"}, {"keys", {{"*", "F9"}}}, {"menu", "tools"}}}},
      {"settings", {{"fields", {{{"key", "size"}, {"type", "number"}, {"default", 50}}}}}},
      {"help", {{"folder", "docs"}, {"pages", {"guide.md"}}}},
      {"updateURL", "https://example.com/update"},
      {"maxConcurrency", 16},
  };
  TempDir dir;
  dir.write("bin/run", "#!/bin/sh\n");
  // A process entry must be executable, so without this step load would report bin/run and return
  // no manifest.
  std::filesystem::permissions(dir / "bin/run", std::filesystem::perms::owner_all);
  dir.write("docs/guide.md", "# Guide\n");
  dir.write("plugin.json", manifest.dump());
  auto result = Parser::load(dir.path(), "1.0");
  ASSERT_TRUE(result.manifest.has_value()) << ::testing::PrintToString(descriptions(result));
  EXPECT_TRUE(result.issues.empty()) << ::testing::PrintToString(descriptions(result));
  const auto& m = *result.manifest;
  EXPECT_EQ(m.id, "resizer");
  EXPECT_EQ(m.name, "Resizer");
  EXPECT_EQ(m.kind, PluginManifest::Kind::process);
  EXPECT_EQ(m.entry, "bin/run");
  EXPECT_EQ(m.args, Strings{"--fast"});
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"A", "1"}}));
  // "files" is a group name that stands for files.modify, and the result follows the order in the
  // manifest.
  EXPECT_EQ(m.permissions, (std::vector{PluginManifest::Permission::filesModify, PluginManifest::Permission::panelsRead}));
  ASSERT_EQ(m.commands.size(), 1u);
  // With no shortTitle given, the title is cut to ten characters: "Shrink images" becomes "Shrink
  // ima".
  EXPECT_EQ(m.commands[0].shortTitle, "Shrink ima");
  EXPECT_EQ(m.commands[0].menu, (PluginManifest::MenuPlacement{MenuID::tools, "tools.plugins"}));
  ASSERT_TRUE(m.settings.has_value());
  // The settings have no title of their own, so the form takes the plugin's name, already trimmed.
  EXPECT_EQ(m.settings->title, "Resizer");
  EXPECT_EQ(m.settings->buttons, (Strings{"Cancel", "Save"}));
  EXPECT_EQ(m.settings->defaults(), (FormValues{{"size", JSONValue(50)}}));
  EXPECT_EQ(m.helpFolder, "docs");
  EXPECT_EQ(m.helpPages, Strings{"guide"});
  EXPECT_EQ(m.updateURL, "https://example.com/update");
  EXPECT_EQ(m.maxConcurrency, 16);
  EXPECT_EQ(m.minSorvexVersion, "1.0");
}

TEST(PluginManifestParserTest, ProblemsOfTheWholeFile) {
  TempDir dir;
  auto folder = dir.mkdir("my-plugin");
  EXPECT_EQ(descriptions(Parser::load(folder, "1.0")), Strings{"error: my-plugin has no plugin.json"});
  // A folder with the name plugin.json is not a manifest, so the answer is the same as when
  // nothing is there.
  dir.mkdir("my-plugin/plugin.json");
  EXPECT_EQ(descriptions(Parser::load(folder, "1.0")), Strings{"error: my-plugin has no plugin.json"});
  // The root path has an empty last component, so the message has to show the path itself. This
  // looks at the real root of the machine, which is expected to hold no plugin.json.
  EXPECT_EQ(descriptions(Parser::load("/", "1.0")), Strings{"error: / has no plugin.json"});

  // Exactly 999,999 bytes are read; 1,000,000 are refused before parsing.
  std::string text = base().dump();
  // Dropping the closing brace leaves the object open, so a description can be added as padding
  // and the result remains valid JSON.
  std::string padded = text.substr(0, text.size() - 1) + ",\"description\":\"";
  // The 2 reserves room for the closing quote and brace. The right side is evaluated before the
  // append, so the total is the old size, plus 999,999 minus that size minus 2, plus 2.
  padded += std::string(999'999 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 999'999u);
  auto small = dir.mkdir("small");
  dir.write("small/plugin.json", padded);
  dir.write("small/main.py");
  EXPECT_TRUE(Parser::load(small, "1.0").manifest.has_value());
  auto large = dir.mkdir("large");
  // One trailing space brings the text to 1,000,000 bytes and is harmless in JSON, so only the
  // size can cause the refusal. This folder has no main.py either, yet no entry error appears,
  // because the size check ends the run.
  dir.write("large/plugin.json", padded + " ");
  EXPECT_EQ(descriptions(Parser::load(large, "1.0")), Strings{"error: plugin.json is larger than 1 MB"});
  dir.write("large/plugin.json", std::string(5'000'000, ' '));
  EXPECT_EQ(descriptions(Parser::load(large, "1.0")), Strings{"error: plugin.json is larger than 1 MB"});

  EXPECT_EQ(descriptions(Parser::parse("[1]", std::nullopt, "1.0")),
            Strings{"error: plugin.json must contain a JSON object"});
  // A raw NUL byte ends nothing: the text after it is read, and the NUL itself is no JSON.
  const std::string valid = base().dump();
  // Each text must yield exactly one issue with an empty path, since nothing can be checked key by
  // key after a failed read. A bare string or number also lands here, while the array above gets
  // the message about a JSON object. Literals with a NUL inside need an explicit length, as the
  // constructor from a plain literal would stop at it.
  for (std::string text : {std::string("\"text\""), std::string("42"), std::string("{"), std::string(),
                           std::string("{\"a\":1} x"), std::string("{\"a\":\"\xff\"}"), valid + std::string("\0 garbage {", 11),
                           valid + std::string(1, '\0'), std::string("{\"a\":\"x\0y\"}", 12)}) {
    auto result = Parser::parse(text, std::nullopt, "1.0");
    ASSERT_EQ(result.issues.size(), 1u) << text;
    EXPECT_EQ(result.issues[0].path, "");
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // reader's own explanation open.
    EXPECT_EQ(result.issues[0].message.rfind("plugin.json is not valid JSON: ", 0), 0u) << result.issues[0].message;
    EXPECT_FALSE(result.manifest.has_value());
  }
}

TEST(PluginManifestParserTest, UnknownKeysComeFirstAndSorted) {
  // Sorting alone would put version before zeta, so the result shows that unknown keys are handled
  // in a pass ahead of the known ones. $schema is accepted without a look at its value.
  auto found = issues(with({{"zeta", 1}, {"alpha", 2}, {"$schema", 3}, {"version", 5}}));
  EXPECT_EQ(found, (Strings{"warning: alpha: unknown key (ignored)", "warning: zeta: unknown key (ignored)",
                            "error: version: must be a string"}));
}

TEST(PluginManifestParserTest, StringKeys) {
  // Strings are trimmed before they are judged, so an id of two spaces counts as empty and a
  // version between a newline and a tab passes. A version takes up to four numeric parts and may
  // have a suffix after a dash: 1.2-beta is valid, 1.2a is not. The author is optional and may be
  // blank, but null is still a wrong type.
  struct Case {
    Node manifest;
    Strings expected;
  } cases[] = {
      {with({}, {"id"}), {"error: id: is required"}},
      {with({{"id", "  "}}), {"error: id: must not be empty"}},
      {with({{"id", "My.Plugin"}}),
       {"error: id: \"My.Plugin\" is not a valid plugin id: use 2 to 40 lowercase letters, digits and dashes, "
        "starting with a letter or digit (no dots)"}},
      {with({{"name", 3}}), {"error: name: must be a string"}},
      {with({{"author", nullptr}}), {"error: author: must be a string"}},
      {with({{"author", "   "}}), {}},
      {with({{"version", ""}}), {"error: version: must not be empty"}},
      {with({{"version", "1..2"}}), {"error: version: \"1..2\" is not a version like 1.2.0"}},
      {with({{"version", "1.2.3.4.5"}}), {"error: version: \"1.2.3.4.5\" is not a version like 1.2.0"}},
      {with({{"version", "1.2a"}}), {"error: version: \"1.2a\" is not a version like 1.2.0"}},
      {with({{"version", "1.2-beta"}}), {}},
      {with({{"version", "\n1.2.3.4\t"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(c.manifest), c.expected) << c.manifest.dump();
  EXPECT_EQ(issues(with({}, {"name"})), Strings{"error: name: is required"});
  // A blank author is kept as an empty string after trimming; it does not block the manifest.
  EXPECT_EQ(parse(with({{"author", "  "}})).manifest->author, "");
}

TEST(PluginManifestParserTest, MinimumHostVersion) {
  auto check = [](const char* minimum, const char* host) {
    return descriptions(Parser::parse(with({{"minSorvexVersion", minimum}}).dump(), std::nullopt, host));
  };
  EXPECT_EQ(check("", "1.0"), Strings{"error: minSorvexVersion: \"\" is not a version like 1.1"});
  EXPECT_EQ(check("2.0", "1.9"), Strings{"error: minSorvexVersion: the plugin needs Sorvex 2.0 or later; this is Sorvex 1.9"});
  // A pre-release ranks below its release, so a 2.0-beta host does not satisfy a minimum of 2.0.
  EXPECT_EQ(check("2.0", "2.0-beta"),
            Strings{"error: minSorvexVersion: the plugin needs Sorvex 2.0 or later; this is Sorvex 2.0-beta"});
  EXPECT_EQ(check("1.0", "1.0"), Strings{});
  EXPECT_EQ(check("0.9", "1.0"), Strings{});
}

TEST(PluginManifestParserTest, ProtocolVersion) {
  // What counts is the value, not how it is written: 1.0 passes as 1. The number 1e300 has no
  // fraction but fits no integer type, so it gets the same error as 1.5. Here true is refused,
  // whereas a number field in a form reads it as 1.
  struct Case {
    Node value;
    Strings expected;
  } cases[] = {
      {0, {}},
      {1, {}},
      {1.0, {}},
      {2, {"error: protocolVersion: protocol 2 is not supported (this Sorvex speaks 1)"}},
      {-1, {"error: protocolVersion: protocol -1 is not supported (this Sorvex speaks 1)"}},
      {1.5, {"error: protocolVersion: must be an integer"}},
      {"1", {"error: protocolVersion: must be an integer"}},
      {true, {"error: protocolVersion: must be an integer"}},
      {1e300, {"error: protocolVersion: must be an integer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(with({{"protocolVersion", c.value}})), c.expected) << c.value.dump();
}

TEST(PluginManifestParserTest, KindAndRuntime) {
  // "runtime" stands in for a missing "kind", and "Executable" is another name for process, again
  // without regard to case.
  EXPECT_EQ(parse(with({{"runtime", "Executable"}}, {"kind"})).manifest->kind, PluginManifest::Kind::process);
  // When both keys are present "kind" decides, and the value of "runtime" is not even checked.
  EXPECT_EQ(parse(with({{"runtime", "nonsense"}})).manifest->kind, PluginManifest::Kind::python);
  EXPECT_EQ(issues(with({{"kind", 3}})), Strings{"error: kind: must be \"python\", \"process\" or \"mcp\" (got 3)"});
  // The issue is filed under the key that was actually read, so it points to runtime, and the
  // rejected value is quoted as it was written.
  EXPECT_EQ(issues(with({{"runtime", "binary"}}, {"kind"})),
            Strings{"error: runtime: must be \"python\", \"process\" or \"mcp\" (got \"binary\")"});
  EXPECT_EQ(issues(with({}, {"kind", "entry"})),
            (Strings{"error: kind: is required: \"python\", \"process\" or \"mcp\"", "error: entry: is required"}));
  // An MCP plugin is started through "command", so it needs neither an entry nor commands.
  // Comparing with an empty list rules out warnings too.
  EXPECT_EQ(parse(with({{"kind", "MCP"}, {"command", "npx"}}, {"entry", "commands"})).issues, std::vector<PluginManifestIssue>{});
  EXPECT_EQ(issues(with({{"kind", "mcp"}}, {"entry", "commands"})), Strings{"error: command: is required"});
}

TEST(PluginManifestParserTest, ListsAndMaps) {
  EXPECT_EQ(issues(with({{"args", {"a", 1}}})), Strings{"error: args: must be a list of strings"});
  EXPECT_EQ(issues(with({{"env", {{"A", 1}}}})), Strings{"error: env: must be an object of strings"});
  EXPECT_EQ(issues(with({{"env", Node::array()}})), Strings{"error: env: must be an object of strings"});
  EXPECT_EQ(issues(with({{"permissions", "files"}})), Strings{"error: permissions: must be a list of strings"});

  // "Panels" expands to read and control, and later repeats are dropped while the first position
  // is kept. Four names therefore give three permissions: "files.modify" repeats "files", and
  // "panels.read" is already covered.
  auto permissions = parse(with({{"permissions", {"Panels", "files", "files.modify", "panels.read"}}}));
  EXPECT_EQ(permissions.manifest->permissions,
            (std::vector{PluginManifest::Permission::panelsRead, PluginManifest::Permission::panelsControl,
                         PluginManifest::Permission::filesModify}));
  // Valid names between bad ones are passed over, so the indexes 0 and 2 refer to positions in the
  // manifest and not to a count of errors.
  EXPECT_EQ(issues(with({{"permissions", {"nope", "shell", "x"}}})),
            (Strings{"error: permissions[0]: unknown permission \"nope\"; use panels.read, panels.control, "
                     "files.modify, share, secrets, commands.run, network, shell, panels or files",
                     "error: permissions[2]: unknown permission \"x\"; use panels.read, panels.control, "
                     "files.modify, share, secrets, commands.run, network, shell, panels or files"}));
}

// The rows share one folder in which run.sh starts without execute permission. That state matters
// to the rows that expect an error for it, so the permission is granted only after the loop.
TEST(PluginManifestParserTest, EntryFile) {
  TempDir dir;
  dir.write("main.py", "");
  dir.write("run.sh", "#!/bin/sh\n");
  dir.mkdir("folder");
  // Leaving the folder is judged by path components, so "a/../../x" is refused while "..x/main.py"
  // merely does not exist. The entry with a NUL is ten bytes long and begins with the name of a
  // real file; cutting it at the NUL would let it pass. A directory does not count as an entry
  // file. An MCP command is looked up in the folder only when it is a relative path with a slash,
  // so an absolute path or a bare name gives no issue.
  struct Case {
    Node manifest;
    Strings expected;
  } cases[] = {
      {with({{"entry", "../main.py"}}), {"error: entry: must be a path inside the plugin folder"}},
      {with({{"entry", "a/../../x"}}), {"error: entry: must be a path inside the plugin folder"}},
      {with({{"entry", "/usr/bin/python3"}}), {"error: entry: must be a path inside the plugin folder"}},
      {with({{"entry", std::string("main.py\0/x", 10)}}), {"error: entry: must be a path inside the plugin folder"}},
      {with({{"entry", "..x/main.py"}}), {"error: entry: ..x/main.py does not exist in the plugin folder"}},
      {with({{"entry", "missing.py"}}), {"error: entry: missing.py does not exist in the plugin folder"}},
      {with({{"entry", "folder"}}), {"error: entry: folder does not exist in the plugin folder"}},
      {with({{"entry", "run.sh"}}), {"warning: entry: a Python entry is usually a .py file"}},
      {with({{"entry", "main.py"}}), {}},
      {with({{"entry", "run.sh"}, {"kind", "process"}}), {"error: entry: run.sh is not executable (chmod +x run.sh)"}},
      {with({{"entry", "run.sh"}, {"kind", "mcp"}, {"command", "bin/server"}}, {"commands"}),
       {"error: command: bin/server is not an executable in the plugin folder"}},
      {with({{"kind", "mcp"}, {"command", "/opt/none/server"}}, {"entry"}), {}},
      {with({{"kind", "mcp"}, {"command", "server"}}, {"entry"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(c.manifest, dir.path()), c.expected) << c.manifest.dump();
  // Without a folder the files are not looked at.
  EXPECT_EQ(issues(with({{"entry", "missing.py"}})), Strings{});

  std::filesystem::permissions(dir / "run.sh", std::filesystem::perms::owner_all);
  // Only the permission has changed since the row that expected an error, so the same manifest now
  // passes.
  EXPECT_EQ(issues(with({{"entry", "run.sh"}, {"kind", "process"}}), dir.path()), Strings{});
  dir.write("bin/server", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "bin/server", std::filesystem::perms::owner_all);
  EXPECT_EQ(issues(with({{"kind", "mcp"}, {"command", "bin/server"}}, {"entry"}), dir.path()), Strings{});
}

TEST(PluginManifestParserTest, Commands) {
  // These braces form the object {"id": "x"} and not a list, which is the wrong type under test.
  // The unusable value leaves no commands, so the warning follows the error.
  EXPECT_EQ(issues(with({{"commands", {{"id", "x"}}}})),
            (Strings{"error: commands: must be a list",
                     "warning: commands: the plugin declares no commands, so nothing can start it"}));
  // An entry that is not an object is dropped, and with nothing left the plugin also gets the
  // warning about having no commands.
  EXPECT_EQ(issues(with({{"commands", {1}}})),
            (Strings{"error: commands[0]: must be an object",
                     "warning: commands: the plugin declares no commands, so nothing can start it"}));
  EXPECT_EQ(issues(with({}, {"commands"})),
            Strings{"warning: commands: the plugin declares no commands, so nothing can start it"});
  // MCP plugins may leave out commands without a warning.
  EXPECT_EQ(issues(with({{"kind", "mcp"}, {"command", "x"}}, {"commands"})), Strings{});
  Node twice = Node::array({{{"id", "go"}, {"title", "Go"}}, {{"id", "stop"}, {"title", "Stop"}},
                            {{"id", "go"}, {"title", "Again"}}});
  // Duplicates need not be neighbours: the third entry clashes with the first, and the issue is
  // placed at the later one, index 2.
  auto result = parse(with({{"commands", twice}}));
  EXPECT_EQ(descriptions(result), Strings{"error: commands[2].id: \"go\" is used by another command"});
  EXPECT_FALSE(result.manifest.has_value());
}

TEST(PluginManifestParserTest, CommandEntries) {
  // An unusable id ends the reading of that entry, so rows without a title report only the id.
  // Later problems, such as a wrong type for mutating, are reported but the command still counts.
  // Menu ids are matched with their exact case, which is why "Tools" is unknown although "tools"
  // is valid. A description of the wrong type brings no issue of its own.
  struct Case {
    Node entry;
    Strings expected;
  } cases[] = {
      {{{"title", "T"}}, {"error: commands[0].id: is required"}},
      {{{"id", ""}, {"title", "T"}}, {"error: commands[0].id: is required"}},
      {{{"id", 5}, {"title", "T"}}, {"error: commands[0].id: is required"}},
      {{{"id", " x"}}, {"error: commands[0].id: \" x\" is not a valid command id: letters, digits, _ and -, starting "
                        "with a letter, no dots"}},
      {{{"id", "2open"}}, {"error: commands[0].id: \"2open\" is not a valid command id: letters, digits, _ and -, "
                           "starting with a letter, no dots"}},
      {{{"id", "x"}, {"title", "   "}}, {"error: commands[0].title: is required"}},
      {{{"id", "x"}, {"title", "T"}, {"zz", 1}, {"aa", 2}, {"description", 3}},
       {"warning: commands[0].aa: unknown key (ignored)", "warning: commands[0].zz: unknown key (ignored)"}},
      {{{"id", "x"}, {"title", "T"}, {"mutating", "no"}}, {"error: commands[0].mutating: must be true or false"}},
      {{{"id", "x"}, {"title", "T"}, {"userMenu", 1}}, {"error: commands[0].userMenu: must be true or false"}},
      {{{"id", "x"}, {"title", "T"}, {"keys", "F9"}},
       {"error: commands[0].keys: must be an object keyed by profile name (Corvane, Commander, Native or *)"}},
      {{{"id", "x"}, {"title", "T"}, {"defaultKeys", Node::array()}},
       {"error: commands[0].defaultKeys: must be an object keyed by profile name (Corvane, Commander, Native or *)"}},
      {{{"id", "x"}, {"title", "T"}, {"keys", {{"Native", 5}}}},
       {"error: commands[0].keys.Native: must be a key stroke, a list of strokes or null"}},
      {{{"id", "x"}, {"title", "T"}, {"keys", {{"Native", {"F9", "Hyper+Q"}}}}},
       {"error: commands[0].keys.Native: \"Hyper+Q\" is not a valid key stroke (for example \"Ctrl+Opt+H\" or "
        "\"F9\")"}},
      {{{"id", "x"}, {"title", "T"}, {"menu", "Tools"}},
       {"error: commands[0].menu: unknown menu \"Tools\"; use one of app, left, files, edit, commands, go, tools, "
        "bookmarks, options, window, help, right, userMenu, plugins"}},
      {{{"id", "x"}, {"title", "T"}, {"menu", {{"menu", "nowhere"}}}},
       {"error: commands[0].menu.menu: unknown menu \"nowhere\""}},
      {{{"id", "x"}, {"title", "T"}, {"menu", 3}},
       {"error: commands[0].menu: must be true, false, a menu id or {\"menu\", \"group\"}"}},
      {{{"id", "x"}, {"title", "T"}, {"contextWhen", true}},
       {"error: commands[0].contextWhen: must be an object like {\"extensions\": [\"txt\"], \"minItems\": 1}"}},
      {{{"id", "x"}, {"title", "T"}, {"contextMenu", false}},
       {"error: commands[0].contextMenu: must be {\"placement\": \"item\", \"when\": {...}}"}},
      {{{"id", "x"}, {"title", "T"}, {"contextMenu", {{"placement", "side"}}}},
       {"error: commands[0].contextMenu.placement: must be \"item\" or \"background\""}},
  };
  for (const auto& c : cases) {
    Strings expected = c.expected;
    // A command with a bad id or title is discarded, which leaves the plugin with none and adds
    // one more warning. The rows leave that warning out, and it is appended here by looking at the
    // path in the first expected issue.
    bool refused = !expected.empty() && (expected[0].find(".id: ") != std::string::npos ||
                                         expected[0].find(".title: ") != std::string::npos);
    if (refused) expected.push_back("warning: commands: the plugin declares no commands, so nothing can start it");
    EXPECT_EQ(commandIssues(c.entry), expected) << c.entry.dump();
  }
}

// Reads commands back to check what is filled in for absent keys and how given values are cleaned.
// The long title has eleven accented letters of two bytes each, so its short form keeps ten
// letters, or twenty bytes.
TEST(PluginManifestParserTest, CommandFields) {
  // The bytes E2 80 A6 are an ellipsis in UTF-8. The title loses its outer spaces but keeps the
  // ellipsis, while the short title drops it along with the space before it.
  auto plain = command({{"id", "x"}, {"title", "  Upload \xE2\x80\xA6  "}});
  EXPECT_EQ(plain.title, "Upload \xE2\x80\xA6");
  EXPECT_EQ(plain.shortTitle, "Upload");
  EXPECT_TRUE(plain.mutating);
  EXPECT_TRUE(plain.keys.empty());
  EXPECT_EQ(plain.menu, (PluginManifest::MenuPlacement{MenuID::plugins, "plugins.commands"}));
  EXPECT_FALSE(plain.contextWhen.has_value());
  EXPECT_EQ(plain.contextPlacement, ContextMenuContribution::Placement::item);
  EXPECT_FALSE(plain.userMenu);

  EXPECT_EQ(command({{"id", "x"}, {"title", "Resize images"}}).shortTitle, "Resize ima");
  // Once the dots are removed nothing is left of the title, so the id steps in to avoid an empty
  // label.
  EXPECT_EQ(command({{"id", "x"}, {"title", "..."}}).shortTitle, "x");
  // A short title of the wrong type is ignored and the title is used instead, with no error.
  EXPECT_EQ(command({{"id", "x"}, {"title", "T"}, {"shortTitle", 5}}).shortTitle, "T");
  // An empty string, unlike a wrong type, skips the title and goes straight to the id.
  EXPECT_EQ(command({{"id", "x"}, {"title", "T"}, {"shortTitle", ""}}).shortTitle, "x");
  // A short title given in the manifest is taken as written, with neither its spaces nor its final
  // dot removed.
  EXPECT_EQ(command({{"id", "x"}, {"title", "T"}, {"shortTitle", " S. "}}).shortTitle, " S. ");
  // Ten characters, not ten bytes.
  EXPECT_EQ(command({{"id", "x"}, {"title", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                            "\xC3\xA9\xC3\xA9"}})
                .shortTitle,
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_FALSE(command({{"id", "x"}, {"title", "T"}, {"mutating", false}}).mutating);

  // "keys" replaces "defaultKeys" as a whole: the F5 for Commander is not merged in. A null stroke
  // keeps the profile in the map with an empty list, which differs from not mentioning the
  // profile.
  auto keys = command({{"id", "x"}, {"title", "T"}, {"keys", {{"*", "Ctrl+Opt+H"}, {"Native", nullptr}}},
                       {"defaultKeys", {{"Commander", "F5"}}}});
  EXPECT_EQ(keys.keys, (std::map<std::string, Strings>{{"*", {"Ctrl+Opt+H"}}, {"Native", {}}}));
  // With no "keys" present, "defaultKeys" is read by the same rules, and a list keeps its strokes
  // in order.
  EXPECT_EQ(command({{"id", "x"}, {"title", "T"}, {"defaultKeys", {{"Commander", {"F5", "Shift+F5"}}}}}).keys,
            (std::map<std::string, Strings>{{"Commander", {"F5", "Shift+F5"}}}));
  // One bad stroke is enough to withhold the manifest, even though F9 in the same list is valid.
  auto mixed = parse(with({{"commands", {{{"id", "x"}, {"title", "T"}, {"keys", {{"Native", {"F9", "Bad+Key"}}, {"Other", 1}}}}}}}));
  EXPECT_FALSE(mixed.manifest.has_value());
}

TEST(PluginManifestParserTest, MenuPlacements) {
  using Placement = PluginManifest::MenuPlacement;
  // A menu named alone gets the group "<menu>.plugins", so "edit" becomes "edit.plugins". Naming
  // "plugins" gives "plugins.plugins", whereas true gives "plugins.commands". A group without a
  // menu goes into the plugins menu, and a group of the wrong type falls back to the default. The
  // user menu is no placement: it sets the flag, leaves the optional empty and makes no use of the
  // group.
  struct Case {
    Node menu;
    std::optional<Placement> placement;
    bool userMenu;
  } cases[] = {
      {"tools", Placement{MenuID::tools, "tools.plugins"}, false},
      {"plugins", Placement{MenuID::plugins, "plugins.plugins"}, false},
      {true, Placement{MenuID::plugins, "plugins.commands"}, false},
      {false, std::nullopt, false},
      {"userMenu", std::nullopt, true},
      {{{"group", "mine"}}, Placement{MenuID::plugins, "mine"}, false},
      {{{"menu", "edit"}}, Placement{MenuID::edit, "edit.plugins"}, false},
      {{{"menu", "edit"}, {"group", 5}}, Placement{MenuID::edit, "edit.plugins"}, false},
      {{{"menu", "userMenu"}, {"group", "g"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto read = command({{"id", "x"}, {"title", "T"}, {"menu", c.menu}});
    EXPECT_EQ(read.menu, c.placement) << c.menu.dump();
    EXPECT_EQ(read.userMenu, c.userMenu) << c.menu.dump();
  }
  // An explicit userMenu of false overrides the menu value, so this command ends up in no menu at
  // all.
  auto neither = command({{"id", "x"}, {"title", "T"}, {"menu", "userMenu"}, {"userMenu", false}});
  EXPECT_FALSE(neither.menu.has_value());
  EXPECT_FALSE(neither.userMenu);
  EXPECT_TRUE(command({{"id", "x"}, {"title", "T"}, {"userMenu", true}}).userMenu);
}

TEST(PluginManifestParserTest, ContextMenus) {
  // These defaults are checked first because the cases below compare against the whole object.
  const FileMatch defaultMatch = Parser::defaultFileMatch();
  EXPECT_EQ(defaultMatch.allowVirtual, false);
  EXPECT_EQ(defaultMatch.minItems, 1);
  EXPECT_TRUE(defaultMatch.any);

  auto yes = command({{"id", "x"}, {"title", "T"}, {"contextMenu", true}});
  EXPECT_EQ(yes.contextWhen, defaultMatch);
  EXPECT_EQ(yes.contextPlacement, ContextMenuContribution::Placement::item);

  // An object without "when" still turns the context menu on, using the default match.
  auto background = command({{"id", "x"}, {"title", "T"}, {"contextMenu", {{"placement", "background"}}}});
  EXPECT_EQ(background.contextWhen, defaultMatch);
  EXPECT_EQ(background.contextPlacement, ContextMenuContribution::Placement::background);
  // A placement that is not a string quietly falls back to item, while an unknown string such as
  // "side" is an error.
  auto numeric = command({{"id", "x"}, {"title", "T"}, {"contextMenu", {{"placement", 3}}}});
  EXPECT_EQ(numeric.contextPlacement, ContextMenuContribution::Placement::item);

  // With both forms present, "when" inside contextMenu wins outright. The extensions from
  // contextWhen are not carried over, so the match holds only the minimum of 2.
  auto both = command({{"id", "x"},
                       {"title", "T"},
                       {"contextWhen", {{"extensions", {"txt"}}}},
                       {"contextMenu", {{"when", {{"minItems", 2}}}}}});
  ASSERT_TRUE(both.contextWhen.has_value());
  EXPECT_EQ(both.contextWhen->minItems, 2);
  EXPECT_FALSE(both.contextWhen->extensions.has_value());
  auto when = command({{"id", "x"}, {"title", "T"}, {"contextWhen", {{"extensions", {"txt"}}}}});
  EXPECT_EQ(when.contextWhen->extensions, Strings{"txt"});
}

TEST(PluginManifestParserTest, FileMatches) {
  Strings reported;
  // Issues arrive through a callback while the match is returned. The list is cleared on each
  // call, so an expectation on it must follow the read it belongs to, before the next read.
  auto read = [&](const Node& object) {
    reported.clear();
    return Parser::parseFileMatch(object.get_ref<const Node::object_t&>(), "m",
                                  [&](const std::string& path, const std::string& message) {
                                    reported.push_back(path + ": " + message);
                                  });
  };
  // Extensions are lowercased and lose their outer dots, while the dot inside "Tar.GZ" stays; ".."
  // shrinks to an empty string and is kept. Kinds are case-sensitive, so "Image" is reported and
  // left out, and the repeated "image" is not merged. A minItems of 0 is allowed.
  auto match = read({{"extensions", {".TXT", "md.", "..", "Tar.GZ"}}, {"kinds", {"image", "Image", "text", "image"}},
                     {"subject", "cursor"}, {"directories", false}, {"files", true}, {"packages", false},
                     {"allowVirtual", true}, {"any", false}, {"minItems", 0}});
  EXPECT_EQ(match.extensions, (Strings{"txt", "md", "", "tar.gz"}));
  EXPECT_EQ(match.kinds, (std::vector{FileKind::image, FileKind::text, FileKind::image}));
  EXPECT_EQ(match.subject, FileMatch::Subject::cursor);
  EXPECT_EQ(match.directories, false);
  EXPECT_EQ(match.files, true);
  EXPECT_EQ(match.packages, false);
  EXPECT_TRUE(match.allowVirtual);
  EXPECT_FALSE(match.any);
  EXPECT_EQ(match.minItems, 0);
  EXPECT_EQ(reported, Strings{"m.kinds: unknown kind \"Image\""});

  EXPECT_EQ(read(Node::object()), Parser::defaultFileMatch());
  EXPECT_TRUE(reported.empty());
  // An empty list of kinds is stored as an empty list and stays distinct from an absent one.
  EXPECT_EQ(read({{"kinds", Node::array()}}).kinds, std::vector<FileKind>{});

  // A value of the wrong type is reported and leaves its default in place, so the whole result
  // equals the default match. Unknown keys are listed first in sorted order, and the known keys
  // follow in a fixed order that is neither alphabetical nor the order written here.
  auto bad = read({{"zeta", 1}, {"alpha", 2}, {"subject", "all"}, {"kinds", "image"}, {"extensions", {1}},
                   {"directories", "yes"}, {"files", 1}, {"packages", nullptr}, {"allowVirtual", 0}, {"any", "x"},
                   {"minItems", -1}});
  const std::string use = "unknown key; use allowVirtual, any, directories, extensions, files, kinds, minItems, packages, subject";
  EXPECT_EQ(reported, (Strings{"m.alpha: " + use, "m.zeta: " + use, "m.subject: must be \"targets\" or \"cursor\"",
                               "m.kinds: must be a list such as [\"image\", \"text\"]",
                               "m.extensions: must be a list such as [\"txt\", \"md\"]",
                               "m.directories: must be true or false", "m.files: must be true or false",
                               "m.packages: must be true or false", "m.allowVirtual: must be true or false",
                               "m.any: must be true or false", "m.minItems: must be a whole number"}));
  EXPECT_EQ(bad, Parser::defaultFileMatch());
  // A fraction, a numeric string and true are all turned down, and the minimum stays at its
  // default of 1.
  for (Node minItems : {Node(1.5), Node("2"), Node(true)}) {
    EXPECT_EQ(read({{"minItems", minItems}}).minItems, 1);
    EXPECT_EQ(reported, Strings{"m.minItems: must be a whole number"});
  }
  // As with protocolVersion, a floating-point number without a fraction is accepted.
  EXPECT_EQ(read({{"minItems", 3.0}}).minItems, 3);
}

TEST(PluginManifestParserTest, Settings) {
  EXPECT_EQ(issues(with({{"settings", Node::array()}})), Strings{"error: settings: must be an object with \"fields\""});
  // The message is the one PluginForms gives for an unknown kind, with "settings." put in front of
  // its path, so a change to that wording breaks both test files.
  EXPECT_EQ(issues(with({{"settings", {{"fields", {{{"key", "a"}, {"type", "slider"}}}}}}})),
            Strings{"error: settings.fields[0].kind: unknown field kind \"slider\"; use text, secret, multiline, "
                    "number, popup, checkbox, path, folder, date, note or preview"});
  EXPECT_EQ(issues(with({{"settings", Node::object()}})), Strings{"error: settings.fields: is required: a list of fields"});
  // An empty list of fields is valid, and the form takes its missing title from the plugin's name.
  auto titled = parse(with({{"settings", {{"fields", Node::array()}}}}));
  ASSERT_TRUE(titled.manifest.has_value());
  EXPECT_EQ(titled.manifest->settings->title, "Demo");
  EXPECT_TRUE(titled.manifest->settings->fields.empty());
}

TEST(PluginManifestParserTest, HelpPages) {
  TempDir dir;
  dir.write("main.py");
  dir.write("help/guide.md", "# Guide");
  dir.write("help/2fa.md", "# 2FA");
  // A plain list is short for pages in the folder "help", and the .md ending is optional. Names
  // may begin with a digit but not with a dash, and may not contain a slash. A bad folder is
  // reported alone, without a second issue for its pages. A list with a number in it is refused as
  // a whole.
  struct Case {
    Node help;
    Strings expected;
  } cases[] = {
      {{"guide"}, {}},
      {{"guide.md", "2fa"}, {}},
      {{"faq"}, {"error: help.pages[0]: help/faq.md does not exist"}},
      {{"-x"}, {"error: help.pages[0]: \"-x\" is not a valid page name (letters, digits, dashes)"}},
      {{"a/b"}, {"error: help.pages[0]: \"a/b\" is not a valid page name (letters, digits, dashes)"}},
      {{{"folder", "../other"}, {"pages", {"guide"}}},
       {"error: help.folder: must be a folder name inside the plugin"}},
      {{{"folder", ""}}, {"error: help.folder: must be a folder name inside the plugin"}},
      {{{"folder", "docs"}, {"pages", {"guide"}}}, {"error: help.pages[0]: docs/guide.md does not exist"}},
      {{{"pages", "guide"}}, {"error: help.pages: must be a list of page names"}},
      {"guide", {"error: help: must be {\"folder\": \"help\", \"pages\": [...]}"}},
      {{"guide", 1}, {"error: help: must be {\"folder\": \"help\", \"pages\": [...]}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(with({{"help", c.help}}), dir.path()), c.expected) << c.help.dump();

  // With no folder given only the names are judged, so the issue for "-x" stands alone and the
  // pages that were not written to disk cause none.
  auto stored = parse(with({{"help", {"guide.md", "-x", "a.md.md"}}}));
  EXPECT_EQ(descriptions(stored), Strings{"error: help.pages[1]: \"-x\" is not a valid page name (letters, digits, dashes)"});
  auto valid = parse(with({{"help", {"guide.md", "2fa"}}}), dir.path());
  ASSERT_TRUE(valid.manifest.has_value());
  EXPECT_EQ(valid.manifest->helpPages, (Strings{"guide", "2fa"}));
  EXPECT_EQ(valid.manifest->helpFolder, "help");
  // A folder written as an absolute path still names one inside the plugin.
  dir.write("etc/guide.md", "x");
  // The page has to be looked up at etc/guide.md within the plugin. Joining with the
  // std::filesystem / operator would drop the plugin's own path when the right side is absolute,
  // so the leading slash needs care.
  EXPECT_EQ(issues(with({{"help", {{"folder", "/etc"}, {"pages", {"guide"}}}}}), dir.path()), Strings{});
}

TEST(PluginManifestParserTest, UpdateURLConcurrencyAndToolCommands) {
  // The scheme is matched without regard to case, and a space makes the URL invalid. Plain http
  // brings only a warning, unlike ftp. For concurrency the rows 0, 16 and 17 mark both ends of the
  // range. A toolCommands of null gives two issues, since its presence outside MCP is warned about
  // whatever its type.
  struct Case {
    Node manifest;
    Strings expected;
  } cases[] = {
      {with({{"updateURL", "https://example.com/u"}}), {}},
      {with({{"updateURL", "HTTPS://example.com/u"}}), {}},
      {with({{"updateURL", "file:///tmp/u.json"}}), {}},
      {with({{"updateURL", "http://example.com/u"}}), {"warning: updateURL: use https://; plain http update checks are refused"}},
      {with({{"updateURL", "ftp://example.com/u"}}), {"error: updateURL: \"ftp://example.com/u\" is not an https:// (or file://) URL"}},
      {with({{"updateURL", "example.com/u"}}), {"error: updateURL: \"example.com/u\" is not an https:// (or file://) URL"}},
      {with({{"updateURL", ""}}), {"error: updateURL: \"\" is not an https:// (or file://) URL"}},
      {with({{"updateURL", "https://a b"}}), {"error: updateURL: \"https://a b\" is not an https:// (or file://) URL"}},
      {with({{"updateURL", 5}}), {"error: updateURL: must be a string"}},
      {with({{"maxConcurrency", 0}}), {"error: maxConcurrency: must be an integer from 1 to 16"}},
      {with({{"maxConcurrency", 17}}), {"error: maxConcurrency: must be an integer from 1 to 16"}},
      {with({{"maxConcurrency", "4"}}), {"error: maxConcurrency: must be an integer from 1 to 16"}},
      {with({{"maxConcurrency", 16}}), {}},
      {with({{"toolCommands", true}}), {"warning: toolCommands: only MCP plugins have tools"}},
      {with({{"toolCommands", nullptr}}),
       {"error: toolCommands: must be true or false", "warning: toolCommands: only MCP plugins have tools"}},
      {with({{"toolCommands", true}, {"kind", "mcp"}, {"command", "x"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(c.manifest), c.expected) << c.manifest.dump();
  // Since a warning does not withhold the manifest, the http address is still stored as written.
  EXPECT_EQ(parse(with({{"updateURL", "http://example.com/u"}})).manifest->updateURL, "http://example.com/u");
  // 4 is the default when the key is missing.
  EXPECT_EQ(parse(with({})).manifest->maxConcurrency, 4);
}

TEST(PluginManifestParserTest, EveryProblemIsReportedInOneRun) {
  // No problem stops the later checks: an invalid kind still leads to the demand for an entry, and
  // a bad key stroke does not hide the second command, which is not an object. The issues follow
  // the parser's own order, since the sorted JSON object would have put commands first. Command
  // "a" still counts, so there is no warning about missing commands.
  Node manifest = {{"id", "Bad.Id"}, {"version", 1}, {"kind", "binary"}, {"maxConcurrency", 0}, {"help", 3},
                   {"commands", {{{"id", "a"}, {"title", "A"}, {"keys", {{"*", "Nope+"}}}}, 5}}};
  auto result = parse(manifest);
  EXPECT_FALSE(result.manifest.has_value());
  EXPECT_EQ(descriptions(result),
            (Strings{"error: id: \"Bad.Id\" is not a valid plugin id: use 2 to 40 lowercase letters, digits and "
                     "dashes, starting with a letter or digit (no dots)",
                     "error: name: is required", "error: version: must be a string",
                     "error: kind: must be \"python\", \"process\" or \"mcp\" (got \"binary\")",
                     "error: entry: is required",
                     "error: commands[0].keys.*: \"Nope+\" is not a valid key stroke (for example \"Ctrl+Opt+H\" or "
                     "\"F9\")",
                     "error: commands[1]: must be an object",
                     "error: help: must be {\"folder\": \"help\", \"pages\": [...]}",
                     "error: maxConcurrency: must be an integer from 1 to 16"}));
  // The error joins its issues with one line break between them, so nine issues give eight breaks
  // and none at the end.
  PluginManifestError error{result.issues};
  const std::string text = error.description();
  // The first 17 characters stop in the middle of the id, which is enough to show that the text
  // starts with the first issue and no heading.
  EXPECT_EQ(text.substr(0, 17), "error: id: \"Bad.I");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  // An empty path marks a problem of the whole file, and its colon is left out as well.
  EXPECT_EQ(PluginManifestIssue("", "plugin.json is larger than 1 MB").description(),
            "error: plugin.json is larger than 1 MB");
  // The third argument turns the issue into a warning; without it, as above, it is an error.
  EXPECT_EQ(PluginManifestIssue("colour", "unknown key (ignored)", true).description(),
            "warning: colour: unknown key (ignored)");
}

}  // namespace
}  // namespace sorvex
