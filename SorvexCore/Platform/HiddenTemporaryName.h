#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/OwnerMark.h"

namespace sorvex {

// A hidden name that no one else picks: where an item is built beside its target before it takes
// its final name. ".sorvex-copy-", the maker's OwnerMark, "-" and 16 random hex digits: one that a
// kill leaves behind says whose it was, so that nothing removes it while its maker lives.
std::string hiddenTemporaryName();

// The maker a name made by hiddenTemporaryName names; none for any other name.
std::optional<OwnerMark> hiddenTemporaryMaker(std::string_view name);

// A hidden name of the same form that carries no maker, so that no sweep ever takes what it holds.
std::string unmarkedHiddenName();

}  // namespace sorvex
