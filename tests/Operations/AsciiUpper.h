/*
 * Uppercases text bytewise; the unsigned cast keeps toupper's argument non-negative, as it
 * requires.
 */
#pragma once

#include <cctype>
#include <string>

namespace sorvex::testing {

inline std::string asciiUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace sorvex::testing
