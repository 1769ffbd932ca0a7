#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Foundation/RawValue.h"

// What menus and the toolbar contain and where additions go; spoken by the core menu tables,
// module contributions and plugin manifests. Plain values; texts compare by canonical equivalence.
//
// JSON: enumerations are their raw strings, records objects keyed by field name (every key
// required), and the tagged values (MenuAnchor, MenuNode) objects with exactly one case key
// holding an object of the payload ("_0", "_2" for unlabelled values). Reading throws a
// DecodingFailure that carries the path (see DecodingError.h).
namespace sorvex {

// The top-level menus. Raw texts are the case names.
enum class MenuID {
  app,
  left,
  files,
  edit,
  commands,
  go,
  tools,
  bookmarks,
  options,
  window,
  help,
  right,
  userMenu,
  plugins
};

std::string_view rawValue(MenuID menu);
template <>
std::optional<MenuID> fromRaw<MenuID>(std::string_view raw);
template <>
std::span<const MenuID> allCases<MenuID>();
void to_json(nlohmann::json& node, MenuID menu);
void from_json(const nlohmann::json& node, MenuID& menu);

// Where inserted entries go within their menu group.
class MenuAnchor {
 public:
  enum class Kind { groupStart, groupEnd, after, before };

  MenuAnchor() = default;  // groupEnd
  static MenuAnchor groupStart() { return MenuAnchor(Kind::groupStart, {}); }
  static MenuAnchor groupEnd() { return MenuAnchor(Kind::groupEnd, {}); }
  // Directly after or before the entry of that command.
  static MenuAnchor after(CommandID command) { return MenuAnchor(Kind::after, std::move(command)); }
  static MenuAnchor before(CommandID command) { return MenuAnchor(Kind::before, std::move(command)); }

  Kind kind() const { return kind_; }
  // The command of `after` and `before`; none otherwise.
  std::optional<CommandID> commandID() const;

  friend bool operator==(const MenuAnchor& a, const MenuAnchor& b);
  std::size_t hash() const;

 private:
  MenuAnchor(Kind kind, CommandID command) : kind_(kind), command_(std::move(command)) {}

  Kind kind_ = Kind::groupEnd;
  CommandID command_;
};

void to_json(nlohmann::json& node, const MenuAnchor& anchor);
void from_json(const nlohmann::json& node, MenuAnchor& anchor);

// One menu entry: a command, a separator, a submenu of entries, or a placeholder that whoever
// shows the menu fills at run time.
class MenuNode {
 public:
  struct Command {
    CommandID id;
    std::optional<std::string> title;  // the entry's own display title
  };
  struct Separator {};
  struct Submenu {
    std::string id;
    std::string title;
    std::vector<MenuNode> children;
  };
  struct Dynamic {
    std::string id;  // a placeholder identifier, not a command
  };
  using Value = std::variant<Command, Separator, Submenu, Dynamic>;

  MenuNode() : value_(Separator{}) {}
  MenuNode(Value value) : value_(std::move(value)) {}  // NOLINT: each case is a node

  static MenuNode command(CommandID id, std::optional<std::string> title = std::nullopt) {
    return MenuNode(Command{std::move(id), std::move(title)});
  }
  static MenuNode separator() { return MenuNode(Separator{}); }
  static MenuNode submenu(std::string id, std::string title, std::vector<MenuNode> children) {
    return MenuNode(Submenu{std::move(id), std::move(title), std::move(children)});
  }
  static MenuNode dynamic(std::string id) { return MenuNode(Dynamic{std::move(id)}); }

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value_);
  }

  // The command of a `command` node; none for every other case (children are not searched).
  std::optional<CommandID> commandID() const;
  // Every command in the node, depth first.
  std::vector<CommandID> allCommands() const;

  friend bool operator==(const MenuNode& a, const MenuNode& b);
  std::size_t hash() const;

 private:
  void collectCommands(std::vector<CommandID>& into) const;

  Value value_;
};

void to_json(nlohmann::json& node, const MenuNode& menuNode);
void from_json(const nlohmann::json& node, MenuNode& menuNode);

// One addition to a top-level menu.
struct MenuContribution {
  MenuID menu = MenuID::app;
  std::string group;  // a group the menu lacks is added at its end
  MenuAnchor anchor;
  std::vector<MenuNode> nodes;
  std::int64_t order = 0;  // applied in ascending order

  MenuContribution() = default;
  MenuContribution(MenuID menu, std::string group, MenuAnchor anchor, std::vector<MenuNode> nodes, std::int64_t order)
      : menu(menu), group(std::move(group)), anchor(std::move(anchor)), nodes(std::move(nodes)), order(order) {}

  friend bool operator==(const MenuContribution& a, const MenuContribution& b);
  std::size_t hash() const;
};

void to_json(nlohmann::json& node, const MenuContribution& contribution);
void from_json(const nlohmann::json& node, MenuContribution& contribution);

// The toolbar's sections, laid out in this order.
enum class ToolbarGroup { navigation, files, view, tools, app, trailing };

std::string_view rawValue(ToolbarGroup group);
template <>
std::optional<ToolbarGroup> fromRaw<ToolbarGroup>(std::string_view raw);
template <>
std::span<const ToolbarGroup> allCases<ToolbarGroup>();
void to_json(nlohmann::json& node, ToolbarGroup group);
void from_json(const nlohmann::json& node, ToolbarGroup& group);

// One toolbar button.
struct ToolbarContribution {
  CommandID command;
  std::string symbol;  // the symbol image's name
  std::string tooltip;
  ToolbarGroup group = ToolbarGroup::navigation;
  std::int64_t order = 0;  // place within the section, ascending

  ToolbarContribution() = default;
  ToolbarContribution(CommandID command, std::string symbol, std::string tooltip, ToolbarGroup group,
                      std::int64_t order)
      : command(std::move(command)),
        symbol(std::move(symbol)),
        tooltip(std::move(tooltip)),
        group(group),
        order(order) {}

  friend bool operator==(const ToolbarContribution& a, const ToolbarContribution& b);
  std::size_t hash() const;
};

void to_json(nlohmann::json& node, const ToolbarContribution& contribution);
void from_json(const nlohmann::json& node, ToolbarContribution& contribution);

}  // namespace sorvex

template <>
struct std::hash<sorvex::MenuAnchor> {
  std::size_t operator()(const sorvex::MenuAnchor& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::MenuNode> {
  std::size_t operator()(const sorvex::MenuNode& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::MenuContribution> {
  std::size_t operator()(const sorvex::MenuContribution& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::ToolbarContribution> {
  std::size_t operator()(const sorvex::ToolbarContribution& value) const noexcept { return value.hash(); }
};
