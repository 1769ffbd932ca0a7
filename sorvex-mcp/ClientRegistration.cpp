/*
 * Registers this program with an MCP client, or prints what a user would register by hand. Both
 * entry points turn a client name into a Client value and then branch: one client is registered by
 * running its own command line program, the others by merging into a configuration file. Each
 * registration carries the path from selfPath(), which may fall back on the argument stored by
 * setArgumentZero, so that call has to come first. Child programs go through run, which folds a
 * failed start into an ordinary status and text, so callers check one result.
 */
#include "ClientRegistration.h"

#include "SorvexCore/Agent/MCPClientConfig.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/Launcher.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

using MCPClientConfig::Client;

// Where to send people who have no Claude Code yet: its official install script.
constexpr std::string_view kClaudeInstallAddress = "https://claude.ai/install.sh";

// Empty until setArgumentZero is called, and read without a lock.
std::string argumentZero;

// Works on whole code points, so Unicode white space is recognised and a cut never splits a
// multi-byte character. Text of nothing but white space leaves first equal to last and gives an
// empty string.
std::string trimmed(std::string_view text) {
  std::u32string scalars = unicode::toUTF32(unicode::sanitizedUTF8(text));
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && unicode::isWhitespace(scalars[first])) ++first;
  while (last > first && unicode::isWhitespace(scalars[last - 1])) --last;
  return unicode::toUTF8(std::u32string_view(scalars).substr(first, last - first));
}

// No file gives an empty string, so printConfig then shows a pair of empty brackets instead of
// failing.
std::string displayPath(const std::optional<std::filesystem::path>& file) { return file ? file->native() : ""; }

int installIntoFile(Client client) {
  auto file = MCPClientConfig::configFile(client);
  if (!file) {
    stderrLine("Could not update the " + std::string(MCPClientConfig::title(client)) +
               " configuration: no home folder");
    return 1;
  }
  if (auto merged = MCPClientConfig::merge(*file, selfPath()); !merged) {
    stderrLine("Could not update " + file->native() + ": " + merged.error().description());
    return 1;
  }
  printLine("Added Sorvex to " + file->native() + ". Restart " + std::string(MCPClientConfig::title(client)) +
            " to load it.");
  return 0;
}

int installIntoClaudeCode() {
  const std::string path = selfPath();
  auto claude = findClaude();
  if (!claude) {
    stderrLine("Claude Code (the `claude` command) was not found. Install it from " +
               std::string(kClaudeInstallAddress) + ", or run:\n  " + MCPClientConfig::claudeCodeCommand(path));
    return 1;
  }
  const std::string name(MCPClientConfig::serverName);
  const std::vector<std::string> add = {"mcp", "add", "--scope", "user", name, path};
  auto registered = [] {
    printLine("Registered Sorvex with Claude Code (user scope). Start a new Claude Code session to use it.");
    return 0;
  };

  // Adding is tried first, so an existing entry is removed only once the command has reported it.
  // Removing it and adding again replaces whatever path it held with the current one. The result
  // of the removal is ignored because the second add shows whether it worked.
  RunResult result = run(*claude, add);
  if (result.status == 0) return registered();
  if (unicode::lowercased(result.output).find("already exists") != std::string::npos) {
    (void)run(*claude, {"mcp", "remove", "--scope", "user", name});
    result = run(*claude, add);
    if (result.status == 0) return registered();
  }
  stderrLine("claude mcp add failed (" + std::to_string(result.status) + "): " + result.output);
  // Never 0 here, since both successes have returned above; 127 when the program could not be
  // started.
  return result.status;
}

}  // namespace

int printConfig(std::optional<std::string_view> name) {
  const std::string path = selfPath();
  if (!name) {
    printLine("Claude Code:\n  " + MCPClientConfig::claudeCodeCommand(path) + "\n");
    printLine("Claude Desktop (" + displayPath(MCPClientConfig::configFile(Client::claudeDesktop)) + ") and Cursor (" +
              displayPath(MCPClientConfig::configFile(Client::cursor)) + "):");
    printLine(MCPClientConfig::configJSON(path));
    return 0;
  }
  auto client = MCPClientConfig::fromRaw(*name);
  if (!client) {
    stderrLine("Unknown client \"" + std::string(*name) + "\". Use claude-code, claude-desktop or cursor.");
    return 2;
  }
  if (*client == Client::claudeCode) {
    printLine(MCPClientConfig::claudeCodeCommand(path));
    return 0;
  }
  printLine(MCPClientConfig::configJSON(path));
  // The hint goes to standard error so that standard output holds the JSON alone and can be piped
  // or redirected.
  stderrLine("Merge into " + displayPath(MCPClientConfig::configFile(*client)) + " (or run: sorvex-mcp --install " +
             std::string(*name) + ")");
  return 0;
}

int install(std::optional<std::string_view> name) {
  // A missing name and an unknown one both end up as no client, and so share the usage message and
  // status 2.
  auto client = name ? MCPClientConfig::fromRaw(*name) : std::nullopt;
  if (!client) {
    stderrLine("Usage: sorvex-mcp --install claude-code|claude-desktop|cursor");
    return 2;
  }
  return *client == Client::claudeCode ? installIntoClaudeCode() : installIntoFile(*client);
}

std::optional<std::filesystem::path> findClaude() {
  if (auto known = MCPClientConfig::locateClaude()) return known;
  RunResult found = run(loginShellCommand(loginShell(), "command -v claude"));
  // A login shell's start-up files may print lines of their own first.
  std::string_view output = found.output;
  // Ends as the last line that is not empty: for "Welcome\n/opt/bin/claude" the loop first keeps
  // "Welcome", then replaces it with the path.
  std::string_view last;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view piece = output.substr(0, end);
    if (!piece.empty()) last = piece;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  // For an alias or a shell function, `command -v` prints something other than a path, so only an
  // absolute path is accepted.
  if (found.status == 0 && !last.empty() && last.front() == '/') return std::filesystem::path(last);
  return std::nullopt;
}

void setArgumentZero(std::string_view argv0) { argumentZero = argv0; }

std::string selfPath() {
  if (auto executable = executablePath()) return executable->lexically_normal().native();
  std::string path = argumentZero;
  // A relative path is completed with the current directory at the time of this call, not at
  // start-up: "bin/tool" called in /home/me becomes /home/me/bin/tool.
  if (path.empty() || path.front() != '/') path = currentDirectoryPath() + "/" + path;
  return std::filesystem::path(resolvingSymlinks(path)).lexically_normal().native();
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.executable = program;
  options.arguments = arguments;
  return run(std::move(options));
}

RunResult run(ProcessOptions options) {
  auto result = runProgram(std::move(options));
  // 127 is also what shells return for a command that is not found.
  if (!result) return {127, result.error().description()};
  return {result->status.terminationStatus(), trimmed(result->output)};
}

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)writeAll(1, line);
}

void stderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)writeAll(2, line);
}

}  // namespace sorvex
