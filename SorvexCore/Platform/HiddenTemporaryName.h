#pragma once

#include <string>


namespace sorvex {

// A hidden name that no one else picks (".sorvex-copy-" and 16 random hex digits): where an item
// is built beside its target before it takes its final name.
std::string hiddenTemporaryName();

}  // namespace sorvex
