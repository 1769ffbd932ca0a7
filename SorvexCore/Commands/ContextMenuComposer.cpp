/*
 * Selects the contributions that suit the menu being opened, turns each into an insertion, and
 * leaves merging into the core groups and the final visibility pass to MenuComposer.
 */
#include "SorvexCore/Commands/ContextMenuComposer.h"

#include <string>

namespace sorvex {

ComposedMenu ContextMenuComposer::compose(const std::vector<MenuGroup>& groups,
                                          ContextMenuContribution::Placement placement,
                                          const std::vector<IndexedContribution<ContextMenuContribution>>& contributions,
                                          std::span<const FileItem> targets, const FileItem* cursor, bool isVirtual,
                                          const CommandPredicate& isVisible, const CommandPredicate& isAvailable) {
  std::vector<MenuComposer::Insertion> insertions;
  for (const auto& [index, contribution] : contributions) {
    if (contribution.placement != placement) continue;
    // Over a background, targets and cursor are ignored: a non-virtual panel accepts the
    // contribution, a virtual one needs allowVirtual.
    const bool fits = placement == ContextMenuContribution::Placement::item
                          ? contribution.when.matches(targets, cursor)
                          : !isVirtual || contribution.when.allowVirtual;
    if (!fits) continue;
    // Filtering by availability happens here, per contribution, because the later join applies
    // isVisible to the merged menu as a whole.
    auto nodes = contribution.hideWhenUnavailable ? MenuComposer::filter(contribution.nodes, isAvailable) : contribution.nodes;
    insertions.push_back({contribution.group, contribution.anchor, std::move(nodes), contribution.order, index,
                          "context #" + std::to_string(index)});
  }
  ComposedMenu composed;
  auto merged = MenuComposer::merge(groups, insertions, composed.report);
  composed.nodes = MenuComposer::join(merged, isVisible);
  return composed;
}

}  // namespace sorvex
