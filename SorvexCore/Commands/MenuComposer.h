#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Commands/MenuModel.h"
#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex {

// A contribution with the index of the module that made it.
template <class Contribution>
struct IndexedContribution {
  std::int64_t index = 0;
  Contribution contribution;
};

// A composed menu: its entries, with one separator between groups, and a line per anchor that
// was not found.
struct ComposedMenu {
  std::vector<MenuNode> nodes;
  std::vector<std::string> report;
};

using CommandPredicate = std::function<bool(const CommandID&)>;

// Builds a menu from its core groups and the contributions: entries go in by anchor and order,
// commands that are not visible and emptied groups and submenus drop out, separators go between
// groups. Keeps no state.
class MenuComposer {
 public:
  // One contribution prepared for merging.
  struct Insertion {
    std::string group;
    MenuAnchor anchor;
    std::vector<MenuNode> nodes;
    std::int64_t order = 0;  // lower goes first
    std::int64_t index = 0;  // the contributing module's
    std::string source;      // "module #3", "context #3": names it in report lines
  };

  MenuComposer() = delete;

  // Only the contributions for this menu count; the menu's title plays no part.
  static ComposedMenu compose(const MenuModel& menu, const std::vector<IndexedContribution<MenuContribution>>& contributions,
                              const CommandPredicate& isVisible);

  // Places the insertions, by order, then module index, then position. An anchor command that is
  // not a top-level command of its group puts the nodes at the group's end with a report line; a
  // group the list lacks is added at its end.
  static std::vector<MenuGroup> merge(std::vector<MenuGroup> groups, const std::vector<Insertion>& insertions,
                                      std::vector<std::string>& report);
  // The visible entries of every group that keeps some, a separator between two groups.
  static std::vector<MenuNode> join(const std::vector<MenuGroup>& groups, const CommandPredicate& isVisible);
  // Drops invisible commands and submenus left empty; dynamic entries and separators stay.
  static std::vector<MenuNode> filter(const std::vector<MenuNode>& nodes, const CommandPredicate& isVisible);
  // No separator first, last or after another one; only the top level.
  static std::vector<MenuNode> clean(const std::vector<MenuNode>& nodes);
};

}  // namespace sorvex
