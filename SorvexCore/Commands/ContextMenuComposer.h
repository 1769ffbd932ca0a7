#pragma once

#include <span>
#include <vector>

#include "SorvexCore/Commands/FileMatch.h"
#include "SorvexCore/Commands/MenuComposer.h"
#include "SorvexCore/FileSystem/FileItem.h"

namespace sorvex {

// Builds a context menu like MenuComposer, from the contributions whose placement and file match
// fit: over items the match is tested against the targets or the cursor item; over a background
// only whether a virtual panel is allowed counts. Keeps no state.
class ContextMenuComposer {
 public:
  ContextMenuComposer() = delete;

  // `groups` are CoreMenus::itemContext() or backgroundContext(). Core entries pass `isVisible`
  // only; entries of a contribution that hides unavailable commands pass `isAvailable` too.
  static ComposedMenu compose(const std::vector<MenuGroup>& groups, ContextMenuContribution::Placement placement,
                              const std::vector<IndexedContribution<ContextMenuContribution>>& contributions,
                              std::span<const FileItem> targets, const FileItem* cursor, bool isVirtual,
                              const CommandPredicate& isVisible, const CommandPredicate& isAvailable);
};

}  // namespace sorvex
