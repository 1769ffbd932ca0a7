/*
 * Turns plugin kinds and permissions into text and back, builds the ids under which a plugin's
 * commands, module and help pages are known, and checks the form of plugin and command ids.
 * Parsing a name and listing the cases both walk the constant arrays, while rawValue is the one
 * place that spells the plugin.json names. The id builders start from "plugin." plus the plugin
 * id, and splitCommandID takes such a command id apart again. Nothing here reads files or keeps
 * state between calls.
 */
#include "SorvexCore/Plugins/PluginManifest.h"

#include <algorithm>
#include <array>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

constexpr std::array kKinds = {PluginManifest::Kind::python, PluginManifest::Kind::process, PluginManifest::Kind::mcp};

using P = PluginManifest::Permission;
// fromRaw and allCases walk this list, so a new permission has to be added here as well as in
// rawValue and phrase; without an entry here its name would be refused as unknown.
constexpr std::array kPermissions = {P::panelsRead, P::panelsControl, P::filesModify, P::share,
                                     P::secrets,    P::commandsRun,   P::network,     P::shell};

bool isLowerLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view rawValue(PluginManifest::Kind kind) {
  switch (kind) {
    case PluginManifest::Kind::python: return "python";
    case PluginManifest::Kind::process: return "process";
    case PluginManifest::Kind::mcp: return "mcp";
  }
  // Reached only by a value outside the enumeration, since the switch covers its three cases.
  return "python";
}

template <>
std::optional<PluginManifest::Kind> fromRaw<PluginManifest::Kind>(std::string_view raw) {
  for (auto kind : kKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

template <>
std::span<const PluginManifest::Kind> allCases<PluginManifest::Kind>() {
  return kKinds;
}

std::string_view rawValue(PluginManifest::Permission permission) {
  switch (permission) {
    case P::panelsRead: return "panels.read";
    case P::panelsControl: return "panels.control";
    case P::filesModify: return "files.modify";
    case P::share: return "share";
    case P::secrets: return "secrets";
    case P::commandsRun: return "commands.run";
    case P::network: return "network";
    case P::shell: return "shell";
  }
  return "";
}

std::string_view phrase(PluginManifest::Permission permission) {
  switch (permission) {
    case P::panelsRead: return "read panels";
    case P::panelsControl: return "control panels";
    case P::filesModify: return "change files";
    case P::share: return "share files";
    case P::secrets: return "keep secrets in the Keychain";
    case P::commandsRun: return "run Sorvex commands";
    case P::network: return "use the network";
    case P::shell: return "run shell commands";
  }
  return "";
}

template <>
std::optional<PluginManifest::Permission> fromRaw<PluginManifest::Permission>(std::string_view raw) {
  // Letter case must match exactly here; parsePermission lower-cases its text before it calls
  // this.
  for (auto permission : kPermissions) {
    if (rawValue(permission) == raw) return permission;
  }
  return std::nullopt;
}

template <>
std::span<const PluginManifest::Permission> allCases<PluginManifest::Permission>() {
  return kPermissions;
}

std::optional<std::vector<PluginManifest::Permission>> PluginManifest::parsePermission(std::string_view text) {
  std::string lower = unicode::lowercased(text);
  // A name may stand for several permissions, so "Panels" gives panelsRead and panelsControl. The
  // two short names are no raw values, so fromRaw would not find them.
  if (lower == "panels") return std::vector{P::panelsRead, P::panelsControl};
  if (lower == "files") return std::vector{P::filesModify};
  if (auto permission = fromRaw<Permission>(lower)) return std::vector{*permission};
  return std::nullopt;
}

std::string PluginManifest::commandPrefix() const { return "plugin." + id + "."; }

CommandID PluginManifest::commandID(std::string_view command) const {
  return CommandID(commandPrefix() + std::string(command));
}

ModuleID PluginManifest::moduleID() const { return ModuleID("plugin." + id); }

std::string PluginManifest::commandCategory() const { return "Plugin: " + name; }

std::vector<std::string> PluginManifest::helpPageIDs() const {
  std::vector<std::string> ids;
  ids.reserve(helpPages.size());
  for (const auto& page : helpPages) ids.push_back(commandPrefix() + page);
  return ids;
}

std::string PluginManifest::permissionPrompt() const {
  std::string text;
  if (permissions.empty()) {
    text = name + " asks for no access to Sorvex's panels or files.";
  } else {
    // Sorts a copy, so the manifest keeps the order of the file. Permissions listed as network,
    // panelsRead come out as "read panels, use the network".
    auto sorted = permissions;
    std::sort(sorted.begin(), sorted.end());
    text = name + " wants to: ";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) text += ", ";
      text += phrase(sorted[i]);
    }
    text += ".";
  }
  return text +
         " Plugins run with your user account's access. Sorvex shows what a plugin asks for but cannot stop it from "
         "doing other things.";
}

std::optional<PluginManifest::CommandIDParts> PluginManifest::splitCommandID(const CommandID& id) {
  std::string_view text = id.rawValue;
  // For "plugin.git.log.all" the dots are at 6 and 10, which gives plugin "git" and command
  // "log.all". A module id such as "plugin.git" has no second dot and gives none.
  std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view plugin = text.substr(first + 1, second - first - 1);
  std::string_view command = text.substr(second + 1);
  if (text.substr(0, first) != "plugin" || plugin.empty() || command.empty()) return std::nullopt;
  return CommandIDParts{std::string(plugin), std::string(command)};
}

// A dot is not allowed in a plugin id, and splitCommandID depends on that: it ends the plugin id
// at the second dot.
bool PluginManifest::isValidID(std::string_view id) {
  // The size test comes first because front() on an empty view is undefined.
  if (id.size() < 2 || id.size() > 40 || !isLowerLetterOrDigit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return isLowerLetterOrDigit(c) || c == '-'; });
}

bool PluginManifest::isValidCommandID(std::string_view id) {
  if (id.empty() || id.size() > 64 || !isASCIILetter(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace sorvex
