/*
 * Builds command groups and computes the hashes of groups and whole menus, where a menu's hash
 * takes in each group's hash and a group's hash takes in each node's.
 */
#include "SorvexCore/Commands/MenuModel.h"
#include "SorvexCore/Foundation/HashCombine.h"

#include <functional>

namespace sorvex {
namespace {

}  // namespace

MenuGroup MenuGroup::commands(std::string id, const std::vector<CommandID>& commands) {
  std::vector<MenuNode> nodes;
  nodes.reserve(commands.size());
  for (const auto& command : commands) nodes.push_back(MenuNode::command(command));
  return MenuGroup(std::move(id), std::move(nodes));
}

std::size_t MenuGroup::hash() const {
  // Plain std::hash fits here because the defaulted equality compares the id byte for byte.
  std::size_t seed = std::hash<std::string>()(id);
  for (const auto& node : nodes) hashCombine(seed, node.hash());
  return seed;
}

std::size_t MenuModel::hash() const {
  std::size_t seed = static_cast<std::size_t>(id);
  hashCombine(seed, std::hash<std::string>()(title));
  for (const auto& group : groups) hashCombine(seed, group.hash());
  return seed;
}

}  // namespace sorvex
