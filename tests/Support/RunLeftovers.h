#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/RunningProcesses.h"

// What a run leaves behind, told by process (pid and start time, from /proc), never by output.
namespace sorvex::testing {

// A variable whose value marks a process (and what it starts) as well as an argument does.
inline constexpr const char* kMarkVariable = "SORVEX_RUN_MARK";

// A number no other process here carries as an argument ("3<case>.<our pid><count>"); handed to
// `sleep` it marks the processes of one case.
std::string runMarker(int caseNumber);

// The text with every "@" replaced by the marker.
std::string withMarker(std::string text, const std::string& marker);

// Every process now whose arguments hold `marker` as one whole argument, or whose environment
// sets kMarkVariable to it.
std::vector<ProcessListing> markedProcesses(const std::string& marker);

// Whether the listed process still runs: the same pid with the same start time, not a zombie.
bool stillRuns(const ProcessListing& listing);

// Waits (pumping the main queue) until at least `count` processes carry the marker, and returns
// what carries it then; fewer when the generous guard ran out.
std::vector<ProcessListing> waitForMarked(const std::string& marker, std::size_t count);

// Waits (pumping the main queue) until none of `seen` runs and no process carries the marker;
// the guard is generous, the answer never depends on it unless something escaped.
bool noneLeft(const std::vector<ProcessListing>& seen, const std::string& marker);

// The same for many runs at once (the processes seen of all of them, and their markers), reading
// /proc once a round for all: returns the markers still carried when the guard ran out, or none,
// and sets `goneAt` to when the look that found nothing began (a look at a busy /proc is slow).
std::vector<std::string> markersLeft(const std::vector<ProcessListing>& seen, const std::vector<std::string>& markers,
                                     std::chrono::steady_clock::time_point& goneAt);

// Runs this test program again as a host that runs only `hostTest` (a disabled test), with
// `environment` added to ours. The host is no contained run: killing it is its owner's end.
std::shared_ptr<Process> startOwnerHost(const std::string& hostTest, const std::map<std::string, std::string>& environment);

}  // namespace sorvex::testing
