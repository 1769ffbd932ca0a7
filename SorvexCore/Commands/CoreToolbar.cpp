/*
 * Holds the core's toolbar buttons and merges them with contributed ones. The fixed list is built
 * once and read in place when composing, while callers who ask for it get a copy. Composing first
 * drops the invisible buttons, then sorts what is left into one list for each group, with the
 * trailing group kept apart from the others.
 */
#include "SorvexCore/Commands/CoreToolbar.h"

#include <algorithm>

namespace sorvex {
namespace {

// Returns a reference to the static list, so compose can walk it without copying.
const std::vector<ToolbarContribution>& coreItems() {
  using G = ToolbarGroup;
  // Position in this list decides the order within a group, since the order values are all equal.
  // The shortcuts in the tooltips are plain text and do not follow a change of key binding.
  static const std::vector<ToolbarContribution> items{
      {CommandID::back, "chevron.left", "Back", G::navigation, 0},
      {CommandID::forward, "chevron.right", "Forward", G::navigation, 0},
      {CommandID::parentDirectory, "arrow.up", "Parent directory", G::navigation, 0},
      {CommandID::refresh, "arrow.clockwise", "Refresh", G::navigation, 0},
      {CommandID::copy, "doc.on.doc", "Copy to other panel (F5)", G::files, 0},
      {CommandID::move, "arrow.right.doc.on.clipboard", "Move to other panel (F6)", G::files, 0},
      {CommandID::newDirectory, "folder.badge.plus", "New directory (F7)", G::files, 0},
      {CommandID::trash, "trash", "Move to Trash (F8)", G::files, 0},
      {CommandID::view, "eye", "View (F3)", G::view, 0},
      {CommandID::quickView, "sidebar.right", "Quick View", G::view, 0},
      {CommandID::edit, "pencil", "Edit (F4)", G::view, 0},
      {CommandID::pack, "archivebox", "Pack\u2026", G::tools, 0},
      {CommandID::share, "square.and.arrow.up", "Share\u2026", G::tools, 0},
      {CommandID::openTerminal, "terminal", "Open Terminal here", G::tools, 0},
      {CommandID::commandPalette, "command", "Command palette", G::app, 0},
      {CommandID::nextTheme, "paintpalette", "Next theme", G::app, 0},
      {CommandID::preferences, "gearshape", "Settings", G::app, 0},
      {CommandID::help, "questionmark.circle", "Help (F1). Shift+F1: click any element for help", G::trailing, 0},
  };
  return items;
}

}  // namespace

std::vector<ToolbarContribution> CoreToolbar::items() { return coreItems(); }

// For example, contributions A with order 0 and B with order -1 in the files group give B, copy,
// move, newDirectory, trash, A, if all are visible.
CoreToolbar::Composition CoreToolbar::compose(const std::vector<ToolbarContribution>& contributions,
                                              const CommandPredicate& isVisible) {
  std::vector<ToolbarContribution> kept;
  // Core items have to come first: the stable sort later keeps this sequence among equal orders.
  // The list holds pointers, so neither vector is copied.
  for (const auto* list : {&coreItems(), &contributions}) {
    for (const auto& item : *list) {
      // Visibility is asked once for each item, before grouping, so a group can end up empty.
      if (isVisible(item.command)) kept.push_back(item);
    }
  }
  // A stable sort by order keeps the position as the second key.
  auto section = [&](ToolbarGroup group) {
    std::vector<ToolbarContribution> items;
    std::copy_if(kept.begin(), kept.end(), std::back_inserter(items), [&](const auto& item) { return item.group == group; });
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    return items;
  };
  Composition composed;
  // The order of the groups comes from allCases, not from the order of the items.
  for (ToolbarGroup group : allCases<ToolbarGroup>()) {
    if (group == ToolbarGroup::trailing) continue;
    // An empty group is skipped, so an index into groups does not identify a particular
    // ToolbarGroup.
    if (auto items = section(group); !items.empty()) composed.groups.push_back(std::move(items));
  }
  composed.trailing = section(ToolbarGroup::trailing);
  return composed;
}

}  // namespace sorvex
