#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

// Why a client's configuration file could not be updated. The file is left as it was.
struct MCPClientConfigError {
  std::string message;
  const std::string& description() const { return message; }
};

// What it takes to register `sorvex-mcp` with the agent clients: Claude Code through its own
// command line, Claude Desktop and Cursor through a JSON file that gets one server entry,
// {"mcpServers": {"sorvex": {"command": <path>}}}.
namespace MCPClientConfig {

inline constexpr std::string_view serverName = "sorvex";

enum class Client { claudeCode, claudeDesktop, cursor };

// In order.
inline constexpr Client allClients[] = {Client::claudeCode, Client::claudeDesktop, Client::cursor};

std::string_view rawValue(Client client);  // "claude-code", "claude-desktop", "cursor"
std::optional<Client> fromRaw(std::string_view text);
std::string_view title(Client client);  // "Claude Code", "Claude Desktop", "Cursor"

// The client's configuration file: Claude Desktop's in the XDG configuration folder
// ($XDG_CONFIG_HOME/Claude/claude_desktop_config.json), Cursor's at ~/.cursor/mcp.json; none for
// Claude Code, and none without a home folder.
std::optional<std::filesystem::path> configFile(Client client);

// A configuration holding only the server entry: pretty-printed, sorted keys, "/" unescaped, no
// final line feed; empty if it cannot be written.
std::string configJSON(std::string_view command);

// "claude mcp add --scope user sorvex " and the quoted path.
std::string claudeCodeCommand(std::string_view bridge);

// One word for a POSIX shell: letters and digits of any script and "/._-+:@" stay as they are
// (so does the empty word); anything else goes in single quotes, each "'" written as '\''.
std::string shellQuote(std::string_view word);

// Sets "mcpServers" → "sorvex" → "command" in the file, keeping every other member at every
// level, and writes it back atomically with its permission bits (0600 for a new file; a symbolic
// link is written at its target). Only a missing or blank file counts as empty: one that exists
// but cannot be read, does not parse, or is not a JSON object fails, and is left untouched.
std::expected<void, MCPClientConfigError> merge(const std::filesystem::path& file, std::string_view command);

// Where the `claude` program is looked for, in order.
std::vector<std::filesystem::path> claudeCandidates();
// The first candidate that is an executable file.
std::optional<std::filesystem::path> locateClaude();

}  // namespace MCPClientConfig

}  // namespace sorvex
