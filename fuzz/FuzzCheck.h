#pragma once
// What every fuzz target does with a property that must hold for any input.
#include <cstdio>
#include <cstdlib>

namespace sorvex::fuzz {

inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace sorvex::fuzz
