/*
 * Registers the server with an agent client, either by composing a command line for the user's
 * shell or by editing the client's JSON file. For the file route, configFile gives the path and
 * merge reads, changes and rewrites what is there, while configJSON makes a standalone text with
 * the same entry. For the command route, locateClaude finds the program and claudeCodeCommand
 * builds the line, quoting the path through shellQuote. Nothing is kept between calls.
 */
#include "SorvexCore/Agent/MCPClientConfig.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/ShellEscape.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex::MCPClientConfig {

namespace {

// Shared by configJSON and merge, so a file that is merged into comes back reformatted, with its
// keys sorted.
constexpr JSONWriteOptions kFileOptions{.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true};

MCPClientConfigError failure(std::string message) { return MCPClientConfigError{std::move(message)}; }

}  // namespace

std::string_view rawValue(Client client) {
  switch (client) {
    case Client::claudeCode:
      return "claude-code";
    case Client::claudeDesktop:
      return "claude-desktop";
    case Client::cursor:
      return "cursor";
  }
  return {};
}

// The match is exact and case-sensitive. It goes through rawValue, so a new client is found here
// only once it is in both allClients and that switch.
std::optional<Client> fromRaw(std::string_view text) {
  for (Client client : allClients) {
    if (rawValue(client) == text) return client;
  }
  return std::nullopt;
}

std::string_view title(Client client) {
  switch (client) {
    case Client::claudeCode:
      return "Claude Code";
    case Client::claudeDesktop:
      return "Claude Desktop";
    case Client::cursor:
      return "Cursor";
  }
  return {};
}

std::optional<std::filesystem::path> configFile(Client client) {
  switch (client) {
    case Client::claudeCode:
      return std::nullopt;
    case Client::claudeDesktop: {
      // A desktop client keeps its settings in the XDG configuration folder on Linux.
      auto folder = xdgConfigHome();
      // Without this check the path would become relative and point into the working directory.
      if (folder.empty()) return std::nullopt;
      return folder / "Claude" / "claude_desktop_config.json";
    }
    case Client::cursor: {
      auto home = homeDirectory();
      if (home.empty()) return std::nullopt;
      return home / ".cursor" / "mcp.json";
    }
  }
  return std::nullopt;
}

std::string configJSON(std::string_view command) {
  // The doubled braces matter: nlohmann::json reads a list of string-keyed pairs as an object, but
  // a single {"command", "x"} as an array of two strings.
  nlohmann::json config = {{"mcpServers", {{std::string(serverName), {{"command", std::string(command)}}}}}};
  auto text = JSONWriter::write(config, kFileOptions);
  return text ? std::move(*text) : std::string();
}

std::string shellQuote(std::string_view word) {
  auto isPlain = [](char32_t c) {
    switch (c) {
      case '/':
      case '.':
      case '_':
      case '-':
      case '+':
      case ':':
      case '@':
        return true;
      default:
        return unicode::isLetter(c) || unicode::isNumber(c);
    }
  };
  // Bytes that are not valid UTF-8 cannot be judged by character, so such a word is quoted without
  // being decoded.
  bool plain = unicode::isValidUTF8(word);
  if (plain) {
    for (char32_t c : unicode::toUTF32(word)) {
      // One character outside the set is enough to quote the whole word: /opt/my app/x becomes
      // '/opt/my app/x' because of its space.
      if (!isPlain(c)) {
        plain = false;
        break;
      }
    }
  }
  return plain ? std::string(word) : singleQuoted(word);
}

std::string claudeCodeCommand(std::string_view bridge) {
  return "claude mcp add --scope user " + std::string(serverName) + " " + shellQuote(bridge);
}

// Every failure returns before the file is written. For example, {"theme": "dark"} gains an
// "mcpServers" member and keeps "theme".
std::expected<void, MCPClientConfigError> merge(const std::filesystem::path& file, std::string_view command) {
  nlohmann::json config = nlohmann::json::object();
  auto contents = readWholeFile(file);
  if (!contents) {
    // Only a file that is not there counts as empty; one we cannot read must not be replaced,
    // and a FIFO or device there is neither read (it could block) nor replaced.
    if (contents.error().code != ENOENT) return std::unexpected(failure(contents.error().message));
  } else if (!unicode::trimmedWhitespace(*contents).empty()) {
    // Arrays are let through the parser so that they reach the check below, whose message names
    // the file.
    auto parsed = parseJSONObjectGraph(*contents, JSONTopLevel::objectOrArray);
    if (!parsed) return std::unexpected(failure(parsed.error().description()));
    if (!parsed->is_object()) {
      return std::unexpected(failure(file.native() + " is not a JSON object; fix or remove it first"));
    }
    config = std::move(*parsed);
  }

  // Indexing adds a null for a missing key, which the check then turns into an object. The check
  // also covers a value of another type, since indexing a string or array by key would throw.
  nlohmann::json& servers = config["mcpServers"];
  if (!servers.is_object()) servers = nlohmann::json::object();
  nlohmann::json& entry = servers[std::string(serverName)];
  if (!entry.is_object()) entry = nlohmann::json::object();
  // Only this member is set, so others in an existing entry, such as "args" or "env", survive.
  entry["command"] = std::string(command);

  auto text = JSONWriter::write(config, kFileOptions);
  if (!text) return std::unexpected(failure(text.error().description()));
  // The client's folder may not exist yet, for instance when the client has never been run.
  if (auto created = createDirectories(file.parent_path()); !created) {
    return std::unexpected(failure(created.error().message));
  }
  // Other programs' configuration: a new file is private to the user.
  if (auto written = writeFileAtomically(file, *text, 0600); !written) {
    return std::unexpected(failure(written.error().message));
  }
  return {};
}

std::vector<std::filesystem::path> claudeCandidates() {
  std::vector<std::filesystem::path> candidates = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"};
  if (auto home = homeDirectory(); !home.empty()) {
    candidates.push_back(home.native() + "/.claude/local/claude");
    candidates.push_back(home.native() + "/.local/bin/claude");
  }
  return candidates;
}

// Order decides when several copies are installed: one in /usr/local/bin wins over one under the
// home folder. PATH is not consulted.
std::optional<std::filesystem::path> locateClaude() {
  for (const auto& candidate : claudeCandidates()) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace sorvex::MCPClientConfig
