#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex {

// One named group of a menu; contributions address it by `id` ("files.change").
struct MenuGroup {
  std::string id;
  std::vector<MenuNode> nodes;

  MenuGroup() = default;
  MenuGroup(std::string id, std::vector<MenuNode> nodes) : id(std::move(id)), nodes(std::move(nodes)) {}
  // One command entry without a title of its own per id, in order.
  static MenuGroup commands(std::string id, const std::vector<CommandID>& commands);

  friend bool operator==(const MenuGroup&, const MenuGroup&) = default;
  std::size_t hash() const;
};

// One menu: its groups in display order.
struct MenuModel {
  MenuID id = MenuID::app;
  std::string title;
  std::vector<MenuGroup> groups;

  MenuModel() = default;
  MenuModel(MenuID id, std::string title, std::vector<MenuGroup> groups)
      : id(id), title(std::move(title)), groups(std::move(groups)) {}

  friend bool operator==(const MenuModel&, const MenuModel&) = default;
  std::size_t hash() const;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::MenuGroup> {
  std::size_t operator()(const sorvex::MenuGroup& group) const noexcept { return group.hash(); }
};
template <>
struct std::hash<sorvex::MenuModel> {
  std::size_t operator()(const sorvex::MenuModel& menu) const noexcept { return menu.hash(); }
};
