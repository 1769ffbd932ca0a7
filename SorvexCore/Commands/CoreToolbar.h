#pragma once

#include <vector>

#include "SorvexCore/Commands/MenuComposer.h"
#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex {

// The toolbar: the core's eighteen buttons and the composition with contributed ones.
class CoreToolbar {
 public:
  struct Composition {
    std::vector<std::vector<ToolbarContribution>> groups;  // navigation, files, view, tools, app; empty ones left out
    std::vector<ToolbarContribution> trailing;             // possibly empty
  };

  CoreToolbar() = delete;

  // Built once, on first use from any thread; every item has order 0.
  static std::vector<ToolbarContribution> items();

  // The visible core and contributed buttons, each section sorted by order and then by position
  // (core items first), so order 0 lands behind the core items and a negative order before them.
  static Composition compose(const std::vector<ToolbarContribution>& contributions, const CommandPredicate& isVisible);
};

}  // namespace sorvex
