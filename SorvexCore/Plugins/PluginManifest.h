#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Commands/FileMatch.h"
#include "SorvexCore/Commands/MenuVocabulary.h"
#include "SorvexCore/Commands/ModuleID.h"
#include "SorvexCore/Plugins/FormModel.h"

namespace sorvex {

// A plugin's plugin.json in memory: who it is, how it starts, what it asks for, its commands,
// settings form and help pages. PluginManifestParser builds it only from a file without errors.
struct PluginManifest {
  static constexpr std::string_view fileName = "plugin.json";
  static constexpr std::int64_t currentProtocolVersion = 1;

  enum class Kind {
    python,   // the entry is a Python file run by the plugin host
    process,  // the entry is an executable started directly
    mcp,      // an MCP server program given by `command`
  };

  // In declared order, which is also their sort order.
  enum class Permission { panelsRead, panelsControl, filesModify, share, secrets, commandsRun, network, shell };

  struct MenuPlacement {
    MenuID menu = MenuID::plugins;
    std::string group;
    friend bool operator==(const MenuPlacement&, const MenuPlacement&) = default;
  };

  struct Command {
    std::string id;  // unique within the plugin
    std::string title;
    std::string shortTitle;
    bool mutating = true;
    std::map<std::string, std::vector<std::string>> keys;  // profile name → key strokes as written
    std::optional<MenuPlacement> menu;                      // none: no menu-bar entry
    std::optional<FileMatch> contextWhen;                   // present: a context-menu entry when it holds
    ContextMenuContribution::Placement contextPlacement = ContextMenuContribution::Placement::item;
    bool userMenu = false;

    friend bool operator==(const Command&, const Command&) = default;
  };

  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::optional<std::string> minSorvexVersion;
  std::int64_t protocolVersion = currentProtocolVersion;
  Kind kind = Kind::python;
  std::optional<std::string> entry;  // relative to the plugin folder
  std::vector<std::string> args;
  std::optional<std::string> command;  // MCP plugins: the program to start
  std::map<std::string, std::string> env;
  std::vector<Permission> permissions;  // each at most once
  std::vector<Command> commands;
  std::optional<FormModel> settings;
  std::string helpFolder = "help";
  std::vector<std::string> helpPages;  // names without ".md"
  std::optional<std::string> updateURL;
  std::int64_t maxConcurrency = 4;  // 1 to 16
  bool toolCommands = false;        // MCP plugins: tools are offered as commands too

  // "plugin.<id>."
  std::string commandPrefix() const;
  // The global id of one of this plugin's commands: "plugin.<id>.<command>".
  CommandID commandID(std::string_view command) const;
  // "plugin.<id>": the plugin in the module system.
  ModuleID moduleID() const;
  // "Plugin: <name>"
  std::string commandCategory() const;
  // "plugin.<id>.<page>" for each help page, in order.
  std::vector<std::string> helpPageIDs() const;
  // What the plugin asks for, in words for the user.
  std::string permissionPrompt() const;

  struct CommandIDParts {
    std::string plugin;
    std::string command;
    friend bool operator==(const CommandIDParts&, const CommandIDParts&) = default;
  };
  // "plugin.<plugin>.<command>" split at its first two dots (the command keeps further dots).
  static std::optional<CommandIDParts> splitCommandID(const CommandID& id);

  // 2 to 40 of a-z, 0-9 and "-", starting with a letter or digit.
  static bool isValidID(std::string_view id);
  // 1 to 64 ASCII letters, digits, "_" and "-", starting with a letter.
  static bool isValidCommandID(std::string_view id);

  // A permission name of plugin.json: a raw value, or "panels" (read and control) or "files",
  // in any letter case; none for anything else.
  static std::optional<std::vector<Permission>> parsePermission(std::string_view text);

  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

std::string_view rawValue(PluginManifest::Kind kind);
template <>
std::optional<PluginManifest::Kind> fromRaw<PluginManifest::Kind>(std::string_view raw);
template <>
std::span<const PluginManifest::Kind> allCases<PluginManifest::Kind>();

std::string_view rawValue(PluginManifest::Permission permission);
// The words of the permission prompt ("read panels").
std::string_view phrase(PluginManifest::Permission permission);
template <>
std::optional<PluginManifest::Permission> fromRaw<PluginManifest::Permission>(std::string_view raw);
template <>
std::span<const PluginManifest::Permission> allCases<PluginManifest::Permission>();

}  // namespace sorvex
