#pragma once

#include <cstdint>

namespace sorvex {

// The counts of what one panel shows and has marked. ".." is never counted; packages count as
// files; a folder adds its size only once one is known.
struct PanelSummary {
  std::int64_t files = 0;
  std::int64_t directories = 0;
  std::int64_t bytes = 0;
  std::int64_t markedFiles = 0;
  std::int64_t markedDirectories = 0;
  std::int64_t markedBytes = 0;
  std::int64_t hiddenCount = 0;  // hidden entries not shown; 0 while hidden entries are shown

  bool hasMarks() const { return markedFiles + markedDirectories > 0; }
  friend bool operator==(const PanelSummary&, const PanelSummary&) = default;
};

}  // namespace sorvex
