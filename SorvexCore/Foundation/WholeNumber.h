#pragma once

#include <cmath>

namespace sorvex {

// A finite number without a fraction.
inline bool isWhole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

}  // namespace sorvex
