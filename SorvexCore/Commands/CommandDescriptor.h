#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Commands/ModuleID.h"

namespace sorvex {

// Who contributed a command: the core, a module or a plugin.
class CommandOwner {
 public:
  enum class Kind { core, module, plugin };

  static CommandOwner core() { return CommandOwner(Kind::core, {}); }
  static CommandOwner module(ModuleID id) { return CommandOwner(Kind::module, std::move(id.rawValue)); }
  static CommandOwner plugin(std::string pluginID) { return CommandOwner(Kind::plugin, std::move(pluginID)); }

  Kind kind() const { return kind_; }
  // The module of a `module` owner; none for the others.
  std::optional<ModuleID> moduleID() const;
  // The plugin identifier of a `plugin` owner; none for the others.
  std::optional<std::string> pluginID() const;

  friend bool operator==(const CommandOwner& a, const CommandOwner& b);
  std::size_t hash() const;

 private:
  CommandOwner(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;  // module or plugin identifier
};

// What the registry knows of one command.
struct CommandDescriptor {
  CommandID id;
  std::string title;       // "Copy to Other Panel…"
  std::string shortTitle;  // "Copy", the function-bar label
  std::string category;    // "Files"
  CommandOwner owner;
  bool mutating;  // refused to agents in read-only mode

  CommandDescriptor(CommandID id, std::string title, std::string shortTitle, std::string category, CommandOwner owner,
                    bool mutating)
      : id(std::move(id)),
        title(std::move(title)),
        shortTitle(std::move(shortTitle)),
        category(std::move(category)),
        owner(std::move(owner)),
        mutating(mutating) {}
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::CommandOwner> {
  std::size_t operator()(const sorvex::CommandOwner& owner) const noexcept { return owner.hash(); }
};
