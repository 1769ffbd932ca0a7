/*
 * Implements comparison, hashing and JSON conversion for menu ids, anchors, entries and
 * contributions, and for toolbar sections and buttons. Enumerations go through paired tables of
 * raw texts and cases. Anchors and entries are written under a single case key and read back
 * through one shared helper that finds the key and checks its payload. Equality and hashing draw
 * on the same fields, with texts taken up to canonical equivalence, because equal values must hash
 * alike. Table positions have to match the enumerators and variant alternatives they stand for.
 */
#include "SorvexCore/Commands/MenuVocabulary.h"

#include <array>
#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;

// Two absent titles match, and an absent title differs from a present one, even an empty one. The
// has_value comparison runs first, so b is dereferenced only when both hold text.
bool sameTitle(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || unicode::canonicallyEqual(*a, *b));
}

// rawValue indexes this by the enumerator's value, so the texts must stand in MenuID's declaration
// order: MenuID::files is 2 and kMenuRaw[2] is "files". They are also the JSON form, so renaming
// one changes what can be read back.
constexpr std::array<std::string_view, 14> kMenuRaw = {"app",  "left",  "files",     "edit",    "commands",
                                                       "go",   "tools", "bookmarks", "options", "window",
                                                       "help", "right", "userMenu",  "plugins"};
// Runs parallel to kMenuRaw: a text found at index 5 yields the case at index 5, MenuID::go. A new
// menu needs an entry at the same position in both arrays.
constexpr std::array<MenuID, 14> kMenus = {MenuID::app,      MenuID::left,   MenuID::files, MenuID::edit,
                                           MenuID::commands, MenuID::go,     MenuID::tools, MenuID::bookmarks,
                                           MenuID::options,  MenuID::window, MenuID::help,  MenuID::right,
                                           MenuID::userMenu, MenuID::plugins};

// Same pairing as for the menus: ToolbarGroup's declaration order fixes the positions, so
// trailing, with value 5, reads the last text.
constexpr std::array<std::string_view, 6> kToolbarRaw = {"navigation", "files", "view", "tools", "app", "trailing"};
constexpr std::array<ToolbarGroup, 6> kToolbarGroups = {ToolbarGroup::navigation, ToolbarGroup::files,
                                                        ToolbarGroup::view,       ToolbarGroup::tools,
                                                        ToolbarGroup::app,        ToolbarGroup::trailing};

// Searches the raw texts in order and returns the case at the matching index, or nullopt for an
// unknown text. Both arrays share N, so a difference in their lengths does not compile.
template <class E, std::size_t N>
std::optional<E> caseForRaw(const std::array<std::string_view, N>& raws, const std::array<E, N>& cases,
                            std::string_view raw) {
  for (std::size_t index = 0; index < N; ++index) {
    if (unicode::canonicallyEqual(raws[index], raw)) return cases[index];
  }
  return std::nullopt;
}

// The one case key of a tagged value and its payload object. Keys that name no case are ignored.
template <std::size_t N>
std::pair<std::size_t, const Node*> taggedCase(const Node& node, std::string_view type,
                                               const std::array<std::string_view, N>& caseNames) {
  const auto& object = decoding::object(node, type);
  // N means that no case has been found yet; it is one past the last valid index.
  std::size_t found = N;
  std::size_t count = 0;
  for (std::size_t index = 0; index < N; ++index) {
    if (decoding::member(object, caseNames[index]) != nullptr) {
      found = index;
      ++count;
    }
  }
  // Rejects an object with no case key as well as one with several, such as both "after" and
  // "before". This has to come before found is used as an index, because without a match it still
  // equals N.
  if (count != 1) decoding::fail(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
  const Node* payload = decoding::member(object, caseNames[found]);
  // Callers dereference the payload as an object without testing it again, so a payload of another
  // type must be refused here, with the case name in the error path.
  decoding::at(std::string(caseNames[found]), [&] { decoding::object(*payload, type); });
  // The payload pointer refers into the given node and is valid only as long as that node is.
  return {found, payload};
}

// Ordered like MenuAnchor::Kind, because the writer indexes by kind and the reader casts the found
// index back to a Kind.
constexpr std::array<std::string_view, 4> kAnchorCases = {"groupStart", "groupEnd", "after", "before"};
// Ordered like the alternatives of MenuNode::Value, whose variant index picks the name on writing;
// the reader's switch uses the same numbers.
constexpr std::array<std::string_view, 4> kNodeCases = {"command", "separator", "submenu", "dynamic"};

}  // namespace

// MARK: MenuID

std::string_view rawValue(MenuID menu) { return kMenuRaw[static_cast<std::size_t>(menu)]; }

template <>
std::optional<MenuID> fromRaw<MenuID>(std::string_view raw) {
  return caseForRaw(kMenuRaw, kMenus, raw);
}

template <>
std::span<const MenuID> allCases<MenuID>() {
  return kMenus;
}

void to_json(Node& node, MenuID menu) { node = rawValue(menu); }

void from_json(const Node& node, MenuID& menu) {
  auto raw = decoding::value<std::string>(node);
  auto found = fromRaw<MenuID>(raw);
  // An unknown text must end the read here, since found is dereferenced next.
  if (!found) decoding::invalidRawValue("MenuID", raw);
  menu = *found;
}

// MARK: MenuAnchor

std::optional<CommandID> MenuAnchor::commandID() const {
  if (kind_ != Kind::after && kind_ != Kind::before) return std::nullopt;
  return command_;
}

bool operator==(const MenuAnchor& a, const MenuAnchor& b) {
  // Compares through commandID() and not command_, so the stored command counts only for after and
  // before.
  return a.kind_ == b.kind_ && (a.commandID() == b.commandID());
}

// Mixes in a command under the same condition as equality does, so that equal anchors get equal
// hashes.
std::size_t MenuAnchor::hash() const {
  std::size_t seed = static_cast<std::size_t>(kind_);
  if (auto command = commandID()) hashCombine(seed, std::hash<CommandID>()(*command));
  return seed;
}

void to_json(Node& node, const MenuAnchor& anchor) {
  // Starts as an empty object and not as null, so groupEnd becomes {"groupEnd": {}}, a form that
  // taggedCase accepts; after and before add their command under "_0".
  Node payload = Node::object();
  if (auto command = anchor.commandID()) payload["_0"] = *command;
  node = Node::object();
  node[std::string(kAnchorCases[static_cast<std::size_t>(anchor.kind())])] = std::move(payload);
}

void from_json(const Node& node, MenuAnchor& anchor) {
  auto [index, payload] = taggedCase(node, "MenuAnchor", kAnchorCases);
  auto kind = static_cast<MenuAnchor::Kind>(index);
  if (kind == MenuAnchor::Kind::groupStart) {
    anchor = MenuAnchor::groupStart();
    return;
  }
  if (kind == MenuAnchor::Kind::groupEnd) {
    anchor = MenuAnchor::groupEnd();
    return;
  }
  // The case name goes into the error path, so a missing command is reported below "after" or
  // "before". Only these two kinds get this far.
  auto command = decoding::at(std::string(kAnchorCases[index]), [&] {
    return decoding::required<CommandID>(*payload->get_ptr<const Node::object_t*>(), "_0");
  });
  anchor =
      kind == MenuAnchor::Kind::after ? MenuAnchor::after(std::move(command)) : MenuAnchor::before(std::move(command));
}

// MARK: MenuNode

std::optional<CommandID> MenuNode::commandID() const {
  if (const auto* command = as<Command>()) return command->id;
  return std::nullopt;
}

std::vector<CommandID> MenuNode::allCommands() const {
  std::vector<CommandID> commands;
  collectCommands(commands);
  return commands;
}

// Appends to one shared list while descending, so the order is that of display: a submenu holding
// A, a nested submenu with B, and then C gives A, B, C. Separators and dynamic entries add
// nothing.
void MenuNode::collectCommands(std::vector<CommandID>& into) const {
  if (const auto* command = as<Command>()) {
    into.push_back(command->id);
  } else if (const auto* submenu = as<Submenu>()) {
    for (const auto& child : submenu->children) child.collectCommands(into);
  }
}

bool operator==(const MenuNode& a, const MenuNode& b) {
  // Different alternatives are never equal. Once the indexes match, the std::get below cannot
  // throw for holding another alternative.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(
      [&](const auto& left) -> bool {
        using Case = std::decay_t<decltype(left)>;
        const auto& right = std::get<Case>(b.value_);
        if constexpr (std::is_same_v<Case, MenuNode::Command>) {
          return left.id == right.id && sameTitle(left.title, right.title);
        } else if constexpr (std::is_same_v<Case, MenuNode::Separator>) {
          return true;
        } else if constexpr (std::is_same_v<Case, MenuNode::Submenu>) {
          // Children are compared in order through this same operator, so nested submenus are
          // compared to their full depth.
          return unicode::canonicallyEqual(left.id, right.id) && unicode::canonicallyEqual(left.title, right.title) &&
                 left.children == right.children;
        } else {
          return unicode::canonicallyEqual(left.id, right.id);
        }
      },
      a.value_);
}

std::size_t MenuNode::hash() const {
  // Seeding with the variant index separates the kinds, so a submenu and a dynamic entry with the
  // same id start from different values. A separator has nothing more to add.
  std::size_t seed = value_.index();
  std::visit(
      [&](const auto& node) {
        using Case = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Case, Command>) {
          hashCombine(seed, std::hash<CommandID>()(node.id));
          // An absent title mixes in 0, and the added 1 keeps a present title whose hash is 0
          // apart from it. A hash at the maximum wraps to 0, which merely causes a collision that
          // equality settles.
          hashCombine(seed, node.title ? unicode::canonicalHash(*node.title) + 1 : 0);
        } else if constexpr (std::is_same_v<Case, Submenu>) {
          hashCombine(seed, unicode::canonicalHash(node.id));
          hashCombine(seed, unicode::canonicalHash(node.title));
          hashCombine(seed, node.children.size());
          for (const auto& child : node.children) hashCombine(seed, child.hash());
        } else if constexpr (std::is_same_v<Case, Dynamic>) {
          hashCombine(seed, unicode::canonicalHash(node.id));
        }
      },
      value_);
  return seed;
}

void to_json(Node& node, const MenuNode& menuNode) {
  // A separator leaves this object empty and is written as {"separator": {}}; a null payload would
  // be refused on reading.
  Node payload = Node::object();
  std::visit(
      [&](const auto& value) {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, MenuNode::Command>) {
          payload["_0"] = value.id;
          // Left out when absent, which the reader takes as no title of its own.
          if (value.title) payload["title"] = *value.title;
        } else if constexpr (std::is_same_v<Case, MenuNode::Submenu>) {
          payload["id"] = value.id;
          payload["title"] = value.title;
          // Converting the list calls this function for each child, so the whole subtree is
          // written.
          payload["_2"] = value.children;
        } else if constexpr (std::is_same_v<Case, MenuNode::Dynamic>) {
          payload["id"] = value.id;
        }
      },
      menuNode.value());
  node = Node::object();
  node[std::string(kNodeCases[menuNode.value().index()])] = std::move(payload);
}

void from_json(const Node& node, MenuNode& menuNode) {
  auto [index, payload] = taggedCase(node, "MenuNode", kNodeCases);
  const auto& fields = *payload->get_ptr<const Node::object_t*>();
  // The node is built completely before it is assigned, so a read that throws leaves menuNode as
  // it was.
  menuNode = decoding::at(std::string(kNodeCases[index]), [&]() -> MenuNode {
    switch (index) {
      case 0: {
        auto id = decoding::required<CommandID>(fields, "_0");
        return MenuNode::command(std::move(id), decoding::optional<std::string>(fields, "title"));
      }
      case 1:
        return MenuNode::separator();
      case 2: {
        auto id = decoding::required<std::string>(fields, "id");
        auto title = decoding::required<std::string>(fields, "title");
        return MenuNode::submenu(std::move(id), std::move(title),
                                 decoding::required<std::vector<MenuNode>>(fields, "_2"));
      }
      // Stands for index 3, dynamic, as taggedCase returns only indexes below 4. A further case in
      // kNodeCases would land here unless it gets its own branch.
      default:
        return MenuNode::dynamic(decoding::required<std::string>(fields, "id"));
    }
  });
}

// MARK: MenuContribution

bool operator==(const MenuContribution& a, const MenuContribution& b) {
  // The nodes are compared as an ordered list, so the same entries in another order make a
  // different contribution.
  return a.menu == b.menu && unicode::canonicallyEqual(a.group, b.group) && a.anchor == b.anchor &&
         a.nodes == b.nodes && a.order == b.order;
}

std::size_t MenuContribution::hash() const {
  std::size_t seed = static_cast<std::size_t>(menu);
  hashCombine(seed, unicode::canonicalHash(group));
  hashCombine(seed, anchor.hash());
  // The length goes in ahead of the elements, so it takes part in the hash along with their order.
  hashCombine(seed, nodes.size());
  for (const auto& node : nodes) hashCombine(seed, node.hash());
  hashCombine(seed, std::hash<std::int64_t>()(order));
  return seed;
}

void to_json(Node& node, const MenuContribution& contribution) {
  // A braced list made up solely of pairs that begin with a string becomes a JSON object in
  // nlohmann::json, not an array, so each element has to keep that shape.
  node = Node{{"menu", contribution.menu},
              {"group", contribution.group},
              {"anchor", contribution.anchor},
              {"nodes", contribution.nodes},
              {"order", contribution.order}};
}

void from_json(const Node& node, MenuContribution& contribution) {
  const auto& object = decoding::object(node, "MenuContribution");
  // Fields are read one by one into locals, so the first bad one decides the error and
  // contribution changes only once all five have been read.
  auto menu = decoding::required<MenuID>(object, "menu");
  auto group = decoding::required<std::string>(object, "group");
  auto anchor = decoding::required<MenuAnchor>(object, "anchor");
  auto nodes = decoding::required<std::vector<MenuNode>>(object, "nodes");
  auto order = decoding::required<std::int64_t>(object, "order");
  contribution = MenuContribution(menu, std::move(group), std::move(anchor), std::move(nodes), order);
}

// MARK: ToolbarGroup

std::string_view rawValue(ToolbarGroup group) { return kToolbarRaw[static_cast<std::size_t>(group)]; }

template <>
std::optional<ToolbarGroup> fromRaw<ToolbarGroup>(std::string_view raw) {
  return caseForRaw(kToolbarRaw, kToolbarGroups, raw);
}

template <>
std::span<const ToolbarGroup> allCases<ToolbarGroup>() {
  // The span refers to a constant with static storage, so it stays valid for the whole run.
  return kToolbarGroups;
}

void to_json(Node& node, ToolbarGroup group) { node = rawValue(group); }

void from_json(const Node& node, ToolbarGroup& group) {
  auto raw = decoding::value<std::string>(node);
  auto found = fromRaw<ToolbarGroup>(raw);
  if (!found) decoding::invalidRawValue("ToolbarGroup", raw);
  group = *found;
}

// MARK: ToolbarContribution

bool operator==(const ToolbarContribution& a, const ToolbarContribution& b) {
  // Symbol and tooltip are compared by canonical equivalence, so composed and decomposed spellings
  // of the same text count as equal.
  return a.command == b.command && unicode::canonicallyEqual(a.symbol, b.symbol) &&
         unicode::canonicallyEqual(a.tooltip, b.tooltip) && a.group == b.group && a.order == b.order;
}

// Covers the same five fields as equality; a field added to one has to be added to the other.
std::size_t ToolbarContribution::hash() const {
  std::size_t seed = std::hash<CommandID>()(command);
  hashCombine(seed, unicode::canonicalHash(symbol));
  hashCombine(seed, unicode::canonicalHash(tooltip));
  hashCombine(seed, static_cast<std::size_t>(group));
  hashCombine(seed, std::hash<std::int64_t>()(order));
  return seed;
}

void to_json(Node& node, const ToolbarContribution& contribution) {
  node = Node{{"command", contribution.command},
              {"symbol", contribution.symbol},
              {"tooltip", contribution.tooltip},
              {"group", contribution.group},
              {"order", contribution.order}};
}

void from_json(const Node& node, ToolbarContribution& contribution) {
  const auto& object = decoding::object(node, "ToolbarContribution");
  auto command = decoding::required<CommandID>(object, "command");
  auto symbol = decoding::required<std::string>(object, "symbol");
  auto tooltip = decoding::required<std::string>(object, "tooltip");
  auto group = decoding::required<ToolbarGroup>(object, "group");
  auto order = decoding::required<std::int64_t>(object, "order");
  // Assigned last, so a failed read leaves the given contribution unchanged.
  contribution = ToolbarContribution(std::move(command), std::move(symbol), std::move(tooltip), group, order);
}

}  // namespace sorvex
