#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

// Completes the last word of a command line from names the caller supplies.
class ShellCompletion {
 public:
  // Complete replacement lines for `prefix` (the line up to the cursor): none when no name
  // matches, one for a single match, and for several the line completed to their common prefix
  // followed by one line per match. Matching ignores letter case; ".." is never offered. The
  // inserted text escapes spaces and single quotes with a backslash. A word typed with quotes
  // or escapes is replaced whole, from where its typed text begins.
  static std::vector<std::string> complete(std::string_view prefix, const std::vector<std::string>& names);
};

}  // namespace sorvex
