#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/RunningProcesses.h"

namespace sorvex::testing {

// Whether a process has ended: gone from the table, or a zombie nobody reaps.
inline bool hasEnded(pid_t pid) {
  auto listing = runningProcess(pid);
  return !listing || listing->state == 'Z' || listing->state == 'X';
}

// Waits (pumping the main queue) until every process has ended.
inline bool allEnd(const std::vector<pid_t>& pids, double seconds = 10) {
  return runMainUntil([&] { return std::all_of(pids.begin(), pids.end(), hasEnded); }, seconds);
}

// Our own children that have not ended.
inline std::vector<pid_t> liveChildren() {
  std::vector<pid_t> found;
  for (const auto& listing : runningProcesses()) {
    if (listing.parent == ::getpid() && listing.state != 'Z' && listing.state != 'X') found.push_back(listing.pid);
  }
  return found;
}

}  // namespace sorvex::testing
