#pragma once

#include <string>
#include <vector>

#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex::testing {

// A node list in one line, to compare composed menus at a glance: commands by id (with their own
// title in quotes), "|" for a separator, "<id>" for a dynamic entry, "id[…]" for a submenu.
inline std::string menuText(const std::vector<MenuNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) {
    if (!text.empty()) text += ' ';
    if (const auto* command = node.as<MenuNode::Command>()) {
      text += command->id.rawValue;
      if (command->title) text += " '" + *command->title + "'";
    } else if (node.as<MenuNode::Separator>() != nullptr) {
      text += '|';
    } else if (const auto* dynamic = node.as<MenuNode::Dynamic>()) {
      text += '<' + dynamic->id + '>';
    } else if (const auto* submenu = node.as<MenuNode::Submenu>()) {
      text += submenu->id + '[' + menuText(submenu->children) + ']';
    }
  }
  return text;
}

}  // namespace sorvex::testing
