#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/OwnerMark.h"

namespace sorvex {

// The hidden name an item goes under while its replacement takes its name, where the file system
// cannot swap two names: ".sorvex-aside-", this process's OwnerMark, "-", six random characters,
// "." and the item's own name. A kill between the steps leaves it there; a later run that meets it
// (see Aside) knows from the name alone whose it was and where it belongs. A name too long for
// that gets a hidden name without a maker (unmarkedHiddenName), which nothing restores or removes.
std::string asideName(std::string_view target);

// What a name made by asideName says: the item's own name and the process that set it aside.
struct Aside {
  std::string target;
  OwnerMark owner;
  // None for any other name.
  static std::optional<Aside> of(std::string_view name);
};

}  // namespace sorvex
