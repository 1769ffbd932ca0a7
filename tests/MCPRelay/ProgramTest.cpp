// sorvex-mcp's command line: options, texts, exit statuses and client registration, with HOME and
// the XDG folders in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/ShellEscape.h"
#include "Support/LoginShell.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;

// Compared byte for byte, column spacing included. It stops after "Environment:" because the next
// line depends on the default socket path, which usage() fills in.
const std::string kUsageHead =
    "sorvex-mcp — connects AI agents to the Sorvex file manager (Model Context Protocol, stdio).\n"
    "\n"
    "Usage:\n"
    "  sorvex-mcp                                   Run as an MCP server on stdin/stdout (what MCP clients launch).\n"
    "  sorvex-mcp --print-config [CLIENT]           Print what to register (claude-code | claude-desktop | cursor).\n"
    "  sorvex-mcp --install CLIENT                  Register with claude-code, claude-desktop or cursor.\n"
    "  sorvex-mcp --version | --help\n"
    "\n"
    "Environment:\n";

// The result has no final newline, so callers add the one that the program prints.
std::string usage(std::string_view defaultSocket) {
  return kUsageHead + "  SORVEX_MCP_SOCKET      Socket path (default " + std::string(defaultSocket) +
         ")\n"
         "  SORVEX_MCP_NO_LAUNCH   Set to 1 to never start Sorvex automatically.";
}

// The mask drops the file type and keeps the mode bits: 0100600 becomes 0600. A failed stat gives
// 0, which matches none of the modes expected here. stat follows links, so a link reports its
// target's mode.
mode_t permissions(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The program with a home folder of its own and nothing else that could find a real client.
class ProgramTest : public ::testing::Test {
 protected:
  // env first removes the variables that could move the socket or the configuration files, then
  // sets HOME. extraEnvironment follows, so its assignments win over the removals, and it may also
  // end in a command prefix such as "timeout -s KILL 30", since env runs the first word that is
  // not an assignment. Both it and arguments go in unquoted: "--install cursor" becomes two words,
  // and a caller must escape any value that needs it.
  CommandResult run(const std::string& arguments, const std::string& extraEnvironment = "") {
    std::string command = "env -u SORVEX_MCP_SOCKET -u SORVEX_SUPPORT_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=" +
                          shellEscape(home.path().native()) + " " + extraEnvironment + " " +
                          shellEscape(program.native()) + " " + arguments;
    return testing::runShell(command);
  }

  // Puts a fake `claude` in a place under the home folder where --install finds it without asking
  // a login shell. The execute permission is needed to start it, and a second call replaces the
  // script of the first.
  void writeClaude(const std::string& script) {
    fs::path claude = home.write(".local/bin/claude", "#!/bin/sh\n" + script);
    fs::permissions(claude, fs::perms::owner_all);
  }
  // Every call of the fake claude: its arguments, one per line, then "--".
  std::string claudeCalls() { return testing::readFile(home / "calls"); }
  // The quoted "$@" keeps an argument with spaces on one line. HOME is expanded when the script
  // runs, so the log lands in the test's own home folder, and appending keeps successive calls in
  // order: "claude mcp add" adds "mcp", "add" and "--".
  static constexpr const char* kLogCall = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$HOME/calls\"\n"
                                          "echo -- >> \"$HOME/calls\"\n";

  // googletest builds a new fixture for each test, so no files or recorded calls carry over from
  // one test to the next.
  TempDir home;
  // The program registers its resolved path, so the expected texts need the resolved path too;
  // otherwise a build folder reached through a link would break every comparison.
  fs::path program = fs::canonical(testing::binaryPath("sorvex-mcp"));
};

TEST_F(ProgramTest, HelpAndVersion) {
  // The help shortens the home folder to "~", although HOME is a temporary folder here.
  // --socket-path, tested below, prints the full path.
  const std::string expected = usage("~/.local/share/Sorvex/mcp.sock") + "\n";
  // In the last case --help comes first and decides alone: neither --version nor the unknown word
  // after it changes the output or the status.
  for (const char* arguments : {"--help", "-h", "--help --version extra"}) {
    auto result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments;
    EXPECT_EQ(result.out, expected) << arguments;
    EXPECT_EQ(result.err, "");
  }
  // The default socket is named where it really is.
  auto moved = run("--help", "SORVEX_SUPPORT_DIR=/srv/sorvex-support");
  EXPECT_EQ(moved.out, usage("/srv/sorvex-support/mcp.sock") + "\n");

  auto version = run("--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "sorvex-mcp 1.0.0 (MCP 2025-06-18)\n");
}

TEST_F(ProgramTest, UnknownArguments) {
  // Near misses: another letter case, a missing dash, one letter too many, and a short form that
  // exists for --help but not for --version. Options must match exactly, not by prefix.
  for (const char* argument : {"-x", "--HELP", "help", "--print-configs", "-v"}) {
    auto result = run(argument);
    EXPECT_EQ(result.exitCode, 2) << argument;
    // Errors leave stdout empty; both the message and the usage text go to stderr.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unknown argument " + std::string(argument) + ".\n\n" +
                              usage("~/.local/share/Sorvex/mcp.sock") + "\n");
  }
}

TEST_F(ProgramTest, SocketPath) {
  EXPECT_EQ(run("--socket-path").out, (home / ".local/share/Sorvex/mcp.sock").native() + "\n");
  // Set but empty counts as not set, so the default applies instead of an empty path.
  EXPECT_EQ(run("--socket-path", "SORVEX_MCP_SOCKET=").out, (home / ".local/share/Sorvex/mcp.sock").native() + "\n");
  EXPECT_EQ(run("--socket-path", "SORVEX_MCP_SOCKET=/run/user/1/s.sock").out, "/run/user/1/s.sock\n");
  // XDG_DATA_HOME stands in for ~/.local/share, and only "Sorvex/mcp.sock" is appended to it.
  EXPECT_EQ(run("--socket-path", "XDG_DATA_HOME=/data").out, "/data/Sorvex/mcp.sock\n");
  EXPECT_EQ(run("--socket-path").exitCode, 0);
}

TEST_F(ProgramTest, PrintConfig) {
  // The exact layout matters: two spaces per level and a space before each colon. The text has no
  // final newline; printing adds one, while the file written by --install ends at the last brace.
  const std::string entry = "{\n  \"mcpServers\" : {\n    \"sorvex\" : {\n      \"command\" : \"" +
                            program.native() + "\"\n    }\n  }\n}";
  const std::string command = "claude mcp add --scope user sorvex " + program.native();

  // XDG_CONFIG_HOME moves only the Claude Desktop file. Cursor's stays directly under the home
  // folder.
  auto all = run("--print-config", "XDG_CONFIG_HOME=" + (home / "xdg").native());
  EXPECT_EQ(all.exitCode, 0);
  EXPECT_EQ(all.out, "Claude Code:\n  " + command + "\n\n" + "Claude Desktop (" +
                         (home / "xdg/Claude/claude_desktop_config.json").native() + ") and Cursor (" +
                         (home / ".cursor/mcp.json").native() + "):\n" + entry + "\n");
  EXPECT_EQ(all.err, "");

  auto code = run("--print-config claude-code");
  EXPECT_EQ(code.out, command + "\n");
  EXPECT_EQ(code.err, "");

  auto cursor = run("--print-config cursor");
  EXPECT_EQ(cursor.exitCode, 0);
  EXPECT_EQ(cursor.out, entry + "\n");
  // The hint goes to stderr, so redirecting stdout yields nothing but the JSON.
  EXPECT_EQ(cursor.err, "Merge into " + (home / ".cursor/mcp.json").native() +
                            " (or run: sorvex-mcp --install cursor)\n");

  auto desktop = run("--print-config claude-desktop");
  EXPECT_EQ(desktop.out, entry + "\n");
  // With XDG_CONFIG_HOME removed by run(), the path falls back to ~/.config.
  EXPECT_EQ(desktop.err, "Merge into " + (home / ".config/Claude/claude_desktop_config.json").native() +
                             " (or run: sorvex-mcp --install claude-desktop)\n");

  // Client names are case-sensitive, and a wrong one is a usage error with status 2.
  auto unknown = run("--print-config Cursor");
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Unknown client \"Cursor\". Use claude-code, claude-desktop or cursor.\n");

  EXPECT_FALSE(fs::exists(home / ".cursor")) << "printing writes nothing";
}

TEST_F(ProgramTest, RegistersTheResolvedPathWhenStartedThroughALink) {
  fs::path link = home / "bin" / "mcp-link";
  fs::create_directories(link.parent_path());
  fs::create_symlink(program, link);
  // Started directly, because run() uses the resolved program and would bypass the link. The
  // output must name the link's target, so a registration made this way does not depend on the
  // link staying in place.
  auto result = testing::runShell(shellEscape(link.native()) + " --print-config claude-code");
  EXPECT_EQ(result.out, "claude mcp add --scope user sorvex " + program.native() + "\n");
}

TEST_F(ProgramTest, InstallNeedsAKnownClient) {
  // A missing name, an unknown one and one in the wrong letter case all get the same single usage
  // line, without the rejected name that --print-config quotes.
  for (const char* arguments : {"--install", "--install vim", "--install CURSOR"}) {
    auto result = run(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Usage: sorvex-mcp --install claude-code|claude-desktop|cursor\n");
  }
}

TEST_F(ProgramTest, InstallIntoConfigurationFiles) {
  // Cursor: a new file (and folder) holding only the entry, private to the user.
  auto cursor = run("--install cursor");
  fs::path cursorFile = home / ".cursor/mcp.json";
  EXPECT_EQ(cursor.exitCode, 0) << cursor.err;
  EXPECT_EQ(cursor.out, "Added Sorvex to " + cursorFile.native() + ". Restart Cursor to load it.\n");
  EXPECT_EQ(testing::readFile(cursorFile), "{\n  \"mcpServers\" : {\n    \"sorvex\" : {\n      \"command\" : \"" +
                                               program.native() + "\"\n    }\n  }\n}");
  EXPECT_EQ(permissions(cursorFile), 0600u);

  // Claude Desktop: other servers and members stay, keys sorted, "/" unescaped, mode kept.
  fs::path desktopFile = home.write("xdg/Claude/claude_desktop_config.json",
                                    R"({"mcpServers":{"files":{"command":"\/usr\/bin\/files"}},"a":1})");
  ::chmod(desktopFile.c_str(), 0600);
  auto desktop = run("--install claude-desktop", "XDG_CONFIG_HOME=" + (home / "xdg").native());
  EXPECT_EQ(desktop.exitCode, 0) << desktop.err;
  EXPECT_EQ(desktop.out, "Added Sorvex to " + desktopFile.native() + ". Restart Claude Desktop to load it.\n");
  // The one-line input comes back in the indented layout. "a" moves ahead of "mcpServers", and
  // "sorvex" joins "files" instead of replacing it.
  EXPECT_EQ(testing::readFile(desktopFile),
            "{\n  \"a\" : 1,\n  \"mcpServers\" : {\n    \"files\" : {\n      \"command\" : \"/usr/bin/files\"\n    },\n"
            "    \"sorvex\" : {\n      \"command\" : \"" +
                program.native() + "\"\n    }\n  }\n}");
  EXPECT_EQ(permissions(desktopFile), 0600u);
}

TEST_F(ProgramTest, InstallLeavesFilesItCannotKeep) {
  // Valid JSON, but an array has no place for an "mcpServers" member. The status is 1 and not 2,
  // because the command line itself was right.
  fs::path desktopFile = home.write(".config/Claude/claude_desktop_config.json", "[\"not\", \"an object\"]");
  auto array = run("--install claude-desktop");
  EXPECT_EQ(array.exitCode, 1);
  EXPECT_EQ(array.out, "");
  EXPECT_EQ(array.err, "Could not update " + desktopFile.native() + ": " + desktopFile.native() +
                           " is not a JSON object; fix or remove it first\n");
  EXPECT_EQ(testing::readFile(desktopFile), "[\"not\", \"an object\"]");

  // Unreadable (a folder: tests run as root, so permissions would not stop the read).
  fs::path cursorFile = home.mkdir(".cursor/mcp.json");
  // A file inside the folder shows afterwards that the folder was neither replaced nor emptied.
  home.write(".cursor/mcp.json/keep", "x");
  auto unreadable = run("--install cursor");
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_EQ(unreadable.err, "Could not update " + cursorFile.native() + ": Is a directory\n");
  EXPECT_EQ(testing::readFile(cursorFile / "keep"), "x");
}

TEST_F(ProgramTest, InstallNeverReadsAFIFOOrDevice) {
  struct Case {
    std::string client;
    fs::path file;
  } cases[] = {
      {"cursor", home / ".cursor/mcp.json"},
      {"claude-desktop", home / ".config/Claude/claude_desktop_config.json"},
  };
  // An ordinary blocking open of a FIFO for reading waits until a writer appears, and none ever
  // does here. The program must therefore find out the file type without getting stuck.
  for (const auto& [client, file] : cases) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // A hang is the fault: the time limit turns it into a failure.
    auto result = run("--install " + client, "timeout -s KILL 30");
    EXPECT_EQ(result.exitCode, 1) << client;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Could not update " + file.native() + ": Not a regular file\n");
    struct stat info {};
    // lstat looks at the entry itself, which must still be the FIFO and not a regular file written
    // in its place.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << client;
    // Frees the path; the link below takes the place of the Cursor FIFO.
    fs::remove(file);
  }
  // A link to a device is no file to merge into either.
  fs::create_symlink("/dev/zero", home / ".cursor/mcp.json");
  auto zero = run("--install cursor", "timeout -s KILL 30");
  EXPECT_EQ(zero.exitCode, 1);
  EXPECT_EQ(zero.err, "Could not update " + (home / ".cursor/mcp.json").native() + ": Not a regular file\n");
  // Reads the link itself, which would be gone if the program had put a new file in its place.
  EXPECT_EQ(fs::read_symlink(home / ".cursor/mcp.json"), "/dev/zero");
}

TEST_F(ProgramTest, InstallIntoClaudeCode) {
  writeClaude(std::string(kLogCall) + "echo 'Added stdio MCP server sorvex'\n");
  auto result = run("--install claude-code");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Registered Sorvex with Claude Code (user scope). Start a new Claude Code session to use it.\n");
  // One call only: a first registration adds straight away, without a remove before it. The
  // program path arrives as a single argument.
  EXPECT_EQ(claudeCalls(), "mcp\nadd\n--scope\nuser\nsorvex\n" + program.native() + "\n--\n");
}

TEST_F(ProgramTest, InstallIntoClaudeCodeReplacesAnExistingEntry) {
  // The first add fails with "already exists" (any letter case), the second succeeds.
  writeClaude(std::string(kLogCall) +
              "if [ \"$2\" = add ] && [ ! -e \"$HOME/once\" ]; then touch \"$HOME/once\"; "
              "echo 'MCP server sorvex ALREADY Exists in user config'; exit 1; fi\n");
  auto result = run("--install claude-code");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string add = "mcp\nadd\n--scope\nuser\nsorvex\n" + program.native() + "\n--\n";
  // The full sequence is add, remove, add. The remove names the same scope as the add, and the
  // second add repeats the first exactly.
  EXPECT_EQ(claudeCalls(), add + "mcp\nremove\n--scope\nuser\nsorvex\n--\n" + add);
}

TEST_F(ProgramTest, AFailingAddReportsItsStatusAndOutput) {
  struct Case {
    std::string name;
    std::string script;
    int status;
    std::string message;
  };
  // In the first case the message comes from stderr and loses the blank space and empty lines
  // around it. In the second, the script lets remove succeed but fails every add, so the program
  // must give up after the second add and report its status 4 instead of trying again.
  const std::vector<Case> cases = {
      {"plain failure", "printf '  \\n boom: no config \\n\\n' >&2; exit 3\n", 3, "boom: no config"},
      {"second add after already exists", "[ \"$2\" = add ] || exit 0\necho 'server already exists'; exit 4\n", 4,
       "server already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeClaude(c.script);
    auto result = run("--install claude-code");
    // The status of the failed command becomes the program's own, so a calling script can tell 3
    // from 4.
    EXPECT_EQ(result.exitCode, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "claude mcp add failed (" + std::to_string(c.status) + "): " + c.message + "\n");
  }

  // A `claude` that cannot even start.
  fs::path claude = home.write(".local/bin/claude", "#!/nonexistent/interpreter\n");
  // The file exists and is executable, so the search accepts it and the failure comes only when it
  // is started. The system then reports the missing interpreter as "No such file or directory",
  // and the message puts that next to the path of `claude`. 127 is the shell's usual status for a
  // command that was not found.
  fs::permissions(claude, fs::perms::owner_all);
  auto broken = run("--install claude-code");
  EXPECT_EQ(broken.exitCode, 127);
  EXPECT_EQ(broken.err, "claude mcp add failed (127): " + claude.native() + ": No such file or directory\n");
}

TEST_F(ProgramTest, FindsClaudeThroughTheLoginShell) {
  // Not in a known place, but on the PATH that the user's login shell sets up, whose start-up
  // files chatter first.
  fs::path claude = home.write("tools/claude", "#!/bin/sh\n" + std::string(kLogCall));
  fs::permissions(claude, fs::perms::owner_all);
  // The greeting and the empty line reach stdout before any answer from the shell, so the path of
  // `claude` has to be picked out from among them.
  const std::string profile = "echo 'Welcome back'\necho\nPATH=\"" + (home / "tools").native() + ":$PATH\"\n";
  // Different login shells read different files: bash takes .bash_profile before .profile, zsh
  // reads .zprofile, and plain sh reads .profile. Writing all three makes the test independent of
  // which shell is used.
  for (const char* file : {".bash_profile", ".profile", ".zprofile"}) home.write(file, profile);

  auto result = run("--install claude-code");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(claudeCalls(), "mcp\nadd\n--scope\nuser\nsorvex\n" + program.native() + "\n--\n");
}

TEST_F(ProgramTest, LooksForClaudeInTheUsersOwnLoginShell) {
  // The user's shell (not zsh or bash, whichever is installed) is what puts `claude` on the PATH.
  fs::path claude = home.write("tools/claude", "#!/bin/sh\n" + std::string(kLogCall));
  fs::permissions(claude, fs::perms::owner_all);
  // A shell of its own kind, whose start-up sets the PATH (system profiles would reset it), and
  // that refuses "-lc" as tcsh does.
  fs::path shell = home.write("shells/own-shell", std::string("#!/bin/sh\n") + testing::kRefusesCombinedOptions +
                                                       "PATH=\"" + (home / "tools").native() +
                                                       ":$PATH\"\nexport PATH\nexec /bin/sh -c \"$2\"\n");
  fs::permissions(shell, fs::perms::owner_all);

  // The value is escaped here because run() inserts extraEnvironment into the command line as it
  // stands.
  auto result = run("--install claude-code", "SHELL=" + shellEscape(shell.native()));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The recorded call proves that the fake was found and run, which the exit status alone would
  // not show.
  EXPECT_EQ(claudeCalls(), "mcp\nadd\n--scope\nuser\nsorvex\n" + program.native() + "\n--\n");
}

TEST_F(ProgramTest, ClaudeNotFound) {
  // A `claude` on the system's own login PATH would be found even with an empty home folder, and
  // the install would then not fail as expected.
  if (testing::runShell("bash -lc 'command -v claude'").exitCode == 0) GTEST_SKIP() << "claude is installed here";
  auto result = run("--install claude-code");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  // The message ends with the full command, including the resolved program path, so the user can
  // register by hand later.
  EXPECT_EQ(result.err,
            "Claude Code (the `claude` command) was not found. Install it from https://claude.ai/install.sh, or "
            "run:\n  claude mcp add --scope user sorvex " +
                program.native() + "\n");
}

}  // namespace
}  // namespace sorvex
