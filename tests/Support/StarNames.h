#pragma once

#include <string>
#include <vector>

namespace sorvex::testing {

// Names that hold "*", and which of them masks select: a mask's "*" is a wildcard wherever it
// stands, also where it meets a "*" of the name.
inline const std::vector<std::string> kStarNames = {"a*b", "*star.h", "report*2024.pdf", "*old*.bak", "a*", "*",
                                                    "plain.h"};

struct StarMaskCase {
  const char* mask;
  std::vector<std::string> selects;  // in the order of kStarNames
};

inline const std::vector<StarMaskCase> kStarMasks = {
    {"a*", {"a*b", "a*"}},
    {"*.h", {"*star.h", "plain.h"}},
    {"report*", {"report*2024.pdf"}},
    {"*.bak", {"*old*.bak"}},
    {"*b", {"a*b"}},
    {"a?b", {"a*b"}},
    {"?", {"*"}},
    {"*r*.*", {"*star.h", "report*2024.pdf"}},
    {"*o*d*.*;a*b", {"a*b", "*old*.bak"}},
    {"a*c", {}},
};

// The names of kStarNames that `selects` leaves out, in their order.
inline std::vector<std::string> starNamesLeftBy(const std::vector<std::string>& selects) {
  std::vector<std::string> left;
  for (const auto& name : kStarNames) {
    bool selected = false;
    for (const auto& chosen : selects) selected = selected || chosen == name;
    if (!selected) left.push_back(name);
  }
  return left;
}

}  // namespace sorvex::testing
