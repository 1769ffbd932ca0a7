/*
 * Checks how the Sorvex entry gets into an MCP client's setup: the clients' raw names and file
 * paths, the JSON text and shell command made for a program path, the merge into a configuration
 * file that may already exist, and the search for the claude program. The tests use real files in
 * temporary folders and replace HOME and XDG_CONFIG_HOME while they run, so the paths never depend
 * on the user's own home. Merge results are compared as whole texts, so member order, indentation
 * and the absence of a final newline are part of what is checked.
 */
#include "SorvexCore/Agent/MCPClientConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/JSONValue.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using MCPClientConfig::Client;
using testing::ScopedEnv;
using testing::TempDir;

// The permission bits without the file type. A file that cannot be examined gives 0, which equals
// none of the modes expected below, so a missing file fails the comparison.
mode_t permissions(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Names match exactly: a capital letter, a shortened name, an underscore in place of the hyphen,
// an empty text or a leading blank each give no client.
TEST(MCPClientConfigTest, ClientsByRawValue) {
  for (Client client : MCPClientConfig::allClients) {
    EXPECT_EQ(MCPClientConfig::fromRaw(MCPClientConfig::rawValue(client)), client);
  }
  EXPECT_EQ(MCPClientConfig::rawValue(Client::claudeCode), "claude-code");
  EXPECT_EQ(MCPClientConfig::rawValue(Client::claudeDesktop), "claude-desktop");
  EXPECT_EQ(MCPClientConfig::rawValue(Client::cursor), "cursor");
  EXPECT_EQ(MCPClientConfig::title(Client::claudeDesktop), "Claude Desktop");
  for (const char* text : {"Cursor", "claude", "claude_code", "", " cursor"}) {
    EXPECT_FALSE(MCPClientConfig::fromRaw(text)) << text;
  }
}

// Claude Code has no configuration file here; it gets its entry through the shell command that
// claudeCodeCommand makes.
TEST(MCPClientConfigTest, ConfigurationFilesFollowTheirLinuxHomes) {
  TempDir home;
  ScopedEnv homeVariable("HOME", home.path().native());
  {
    // In a block of its own, so that this value is gone before the variable is set differently
    // below.
    ScopedEnv config("XDG_CONFIG_HOME", (home / "xdg").native());
    EXPECT_EQ(MCPClientConfig::configFile(Client::claudeDesktop), home / "xdg/Claude/claude_desktop_config.json");
  }
  // Without the variable, the folder falls back to .config under HOME.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(MCPClientConfig::configFile(Client::claudeDesktop), home / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(MCPClientConfig::configFile(Client::cursor), home / ".cursor/mcp.json");
  EXPECT_FALSE(MCPClientConfig::configFile(Client::claudeCode));
}

TEST(MCPClientConfigTest, ConfigJSONHoldsOnlyTheEntry) {
  EXPECT_EQ(MCPClientConfig::configJSON("/usr/local/bin/sorvex-mcp"),
            "{\n"
            "  \"mcpServers\" : {\n"
            "    \"sorvex\" : {\n"
            "      \"command\" : \"/usr/local/bin/sorvex-mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// A word stays bare while it holds only letters and digits, of other scripts too, and marks such
// as / . _ - + : and @. Anything else puts the whole word in single quotes. An apostrophe closes
// the quotes, follows escaped and opens them again: it's becomes 'it'\''s'.
TEST(MCPClientConfigTest, ShellQuoting) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/usr/local/bin/sorvex-mcp", "/usr/local/bin/sorvex-mcp"},
      {"/opt/a_b.c+d:e@f-1", "/opt/a_b.c+d:e@f-1"},
      {"/home/jörg/日本/٣/sorvex-mcp", "/home/jörg/日本/٣/sorvex-mcp"},
      {"/Applications/My Tools/sorvex-mcp", "'/Applications/My Tools/sorvex-mcp'"},
      {"/tmp/it's", "'/tmp/it'\\''s'"},
      {"~/bin/sorvex-mcp", "'~/bin/sorvex-mcp'"},
      {"a=b", "'a=b'"},
      {"$HOME", "'$HOME'"},
      {"e\xCC\x81", "'e\xCC\x81'"},  // a combining mark is no letter
      {"bad\xFF", "'bad\xFF'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MCPClientConfig::shellQuote(c.word), c.quoted) << c.word;
    // The empty word stays empty instead of becoming a pair of quotes, so the shell would see no
    // argument to read back.
    if (c.word.empty()) continue;
    // A real shell checks the table itself: printf %s adds no newline, so its output must equal
    // the word byte for byte, even where the word is not valid UTF-8.
    auto echoed = testing::runShell("printf %s " + MCPClientConfig::shellQuote(c.word));
    EXPECT_EQ(echoed.out, c.word) << "the shell reads back the word";
  }
  EXPECT_EQ(MCPClientConfig::claudeCodeCommand("/Applications/My Tools/sorvex-mcp"),
            "claude mcp add --scope user sorvex '/Applications/My Tools/sorvex-mcp'");
  EXPECT_EQ(MCPClientConfig::claudeCodeCommand("/usr/local/bin/sorvex-mcp"),
            "claude mcp add --scope user sorvex /usr/local/bin/sorvex-mcp");
}

// The file as a merge leaves it when there was nothing else to keep.
constexpr const char* kOnlyEntry =
    "{\n  \"mcpServers\" : {\n    \"sorvex\" : {\n      \"command\" : \"/x/sorvex-mcp\"\n    }\n  }\n}";

TEST(MCPClientConfigTest, MergeStartsFromMissingOrBlankFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // none: no file (and no folder)
  };
  for (const auto& c : std::vector<Case>{{"missing", std::nullopt}, {"empty", ""}, {"blanks", " \n\t\r\n  "},
                                          {"unicode blanks", "\u00A0\u2028\u2029\u0085\u3000\n"}}) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own, so in the missing case the merge has to create the parent
    // folders as well as the file.
    fs::path file = dir / c.name / ".cursor" / "mcp.json";
    if (c.contents) dir.write((fs::path(c.name) / ".cursor/mcp.json").native(), *c.contents);
    ASSERT_TRUE(MCPClientConfig::merge(file, "/x/sorvex-mcp"));
    EXPECT_EQ(testing::readFile(file), kOnlyEntry);
    if (!c.contents) {
      EXPECT_EQ(permissions(file), 0600u) << "a new file is private";
    }
  }
}

// In an existing entry only the command changes; its args and env stay. Members are written in
// sorted order, so zeta, first in the input, comes last, while the elements of an array keep their
// order.
TEST(MCPClientConfigTest, MergeKeepsEverythingElse) {
  TempDir dir;
  fs::path file = dir.write("config.json", R"({"zeta": [1, 2.5, true, null], "globalShortcut": "Ctrl+Space",
    "mcpServers": {"other": {"command": "/opt/other", "args": ["-v"]},
                   "sorvex": {"command": "/old/path", "args": ["--x"], "env": {"A": "1"}}}})");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(MCPClientConfig::merge(file, "/x/sorvex-mcp"));
  const std::string expected =
      "{\n"
      "  \"globalShortcut\" : \"Ctrl+Space\",\n"
      "  \"mcpServers\" : {\n"
      "    \"other\" : {\n"
      "      \"args\" : [\n"
      "        \"-v\"\n"
      "      ],\n"
      "      \"command\" : \"/opt/other\"\n"
      "    },\n"
      "    \"sorvex\" : {\n"
      "      \"args\" : [\n"
      "        \"--x\"\n"
      "      ],\n"
      "      \"command\" : \"/x/sorvex-mcp\",\n"
      "      \"env\" : {\n"
      "        \"A\" : \"1\"\n"
      "      }\n"
      "    }\n"
      "  },\n"
      "  \"zeta\" : [\n"
      "    1,\n"
      "    2.5,\n"
      "    true,\n"
      "    null\n"
      "  ]\n"
      "}";
  EXPECT_EQ(testing::readFile(file), expected);
  // 0644 differs from the 0600 of a new file, so a merge that wrote a fresh file without carrying
  // the mode over would fail here.
  EXPECT_EQ(permissions(file), 0644u) << "the file keeps its permission bits";

  ASSERT_TRUE(MCPClientConfig::merge(file, "/x/sorvex-mcp"));
  EXPECT_EQ(testing::readFile(file), expected) << "merging twice gives the same file";
}

// A wrong type below the top level is replaced, not refused: the number 5 gives way to a new
// mcpServers object, and the string "/old" to a new entry. Neighbours such as keep stay.
TEST(MCPClientConfigTest, MergeReplacesMembersThatAreNoObjects) {
  TempDir dir;
  fs::path servers = dir.write("servers.json", R"({"mcpServers": 5, "keep": {}})");
  ASSERT_TRUE(MCPClientConfig::merge(servers, "/x/sorvex-mcp"));
  EXPECT_EQ(testing::readFile(servers),
            "{\n  \"keep\" : {},\n  \"mcpServers\" : {\n    \"sorvex\" : {\n      \"command\" : "
            "\"/x/sorvex-mcp\"\n    }\n  }\n}");

  fs::path entry = dir.write("entry.json", R"({"mcpServers": {"sorvex": "/old"}})");
  ::chmod(entry.c_str(), 0600);
  ASSERT_TRUE(MCPClientConfig::merge(entry, "/x/sorvex-mcp"));
  EXPECT_EQ(testing::readFile(entry), kOnlyEntry);
  EXPECT_EQ(permissions(entry), 0600u);
}

TEST(MCPClientConfigTest, MergeRefusesWhatItCannotKeepAndLeavesTheFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string contents;
    std::string message;  // "<path>" stands for the file's path
  };
  // The array parses but cannot hold members, so the merge words that error itself. The other two
  // already fail in the parser, which accepts only an object or an array at the top; their empty
  // message selects the comparison with its error.
  const std::vector<Case> cases = {
      {"array", "[1, 2]", "<path> is not a JSON object; fix or remove it first"},
      {"broken", "{\"mcpServers\": {", ""},
      {"bare value", "\"text\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.write(c.name + ".json", c.contents);
    ::chmod(file.c_str(), 0640);
    auto merged = MCPClientConfig::merge(file, "/x/sorvex-mcp");
    ASSERT_FALSE(merged);
    if (!c.message.empty()) {
      std::string message = c.message;
      message.replace(message.find("<path>"), 6, file.native());
      EXPECT_EQ(merged.error().description(), message);
    } else {
      // The reader's own error, as it is.
      auto parsed = parseJSONObjectGraph(c.contents, JSONTopLevel::objectOrArray);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(merged.error().description(), parsed.error().description());
    }
    EXPECT_EQ(testing::readFile(file), c.contents);
    EXPECT_EQ(permissions(file), 0640u);
  }

  // A file that exists but cannot be read (a folder here: tests run as root) is never replaced.
  fs::path folder = dir.mkdir("unreadable.json");
  dir.write("unreadable.json/inside", "data");
  auto merged = MCPClientConfig::merge(folder, "/x/sorvex-mcp");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().description(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(testing::readFile(folder / "inside"), "data");
  // The four are the three JSON files of the cases and the folder unreadable.json. The iterator
  // does not descend, so the file inside is not counted, and a fifth entry would be a leftover of
  // a failed merge.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
      << "no temporary file is left";
}

// The link must stay a link and its target receive the entry. Renaming a new file over the link's
// path would leave the target without the entry and cut the two apart.
TEST(MCPClientConfigTest, MergeWritesThroughASymbolicLink) {
  TempDir dir;
  fs::path target = dir.write("dotfiles/claude.json", R"({"theme": "dark"})");
  ::chmod(target.c_str(), 0600);
  fs::create_directories(dir / "config/Claude");
  fs::path link = dir / "config/Claude/claude_desktop_config.json";
  fs::create_symlink(target, link);

  ASSERT_TRUE(MCPClientConfig::merge(link, "/x/sorvex-mcp"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::readFile(target),
            "{\n  \"mcpServers\" : {\n    \"sorvex\" : {\n      \"command\" : \"/x/sorvex-mcp\"\n    }\n  },\n"
            "  \"theme\" : \"dark\"\n}");
  EXPECT_EQ(permissions(target), 0600u);
}

TEST(MCPClientConfigTest, LocatesClaudeInTheHomeFolder) {
  // These two places lie outside HOME and come first in the search, so a program installed there
  // would be found ahead of the test's own files.
  for (const char* fixed : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"}) {
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  }
  TempDir home;
  ScopedEnv homeVariable("HOME", home.path().native());
  EXPECT_EQ(MCPClientConfig::claudeCandidates(),
            (std::vector<fs::path>{"/usr/local/bin/claude", "/opt/homebrew/bin/claude",
                                   home / ".claude/local/claude", home / ".local/bin/claude"}));
  EXPECT_FALSE(MCPClientConfig::locateClaude());

  fs::path local = home.write(".local/bin/claude", "#!/bin/sh\n");
  EXPECT_FALSE(MCPClientConfig::locateClaude()) << "not executable";
  fs::permissions(local, fs::perms::owner_all);
  EXPECT_EQ(MCPClientConfig::locateClaude(), local);

  fs::path installed = home.write(".claude/local/claude", "#!/bin/sh\n");
  fs::permissions(installed, fs::perms::owner_all);
  EXPECT_EQ(MCPClientConfig::locateClaude(), installed) << "earlier places first";

  // The folder gets the same owner bits as the program it replaces, so a check of the execute
  // permission alone would accept it. The search has to pass it over and go on to the next place.
  fs::remove(installed);
  fs::create_directories(installed);
  fs::permissions(installed, fs::perms::owner_all);
  EXPECT_EQ(MCPClientConfig::locateClaude(), local) << "a folder is no program";
}

}  // namespace
}  // namespace sorvex
