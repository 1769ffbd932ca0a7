#pragma once

#include <functional>
#include <string_view>

namespace sorvex {

// One line to the system log: standard error by default, written in one piece so lines of
// concurrent writers never interleave. A trailing line feed is added (and one already there kept
// single); the sink receives the line without it.
void logLine(std::string_view line);

using LogSink = std::function<void(std::string_view)>;
// Installs a sink for every later line and returns the previous one; an empty sink restores
// standard error. Safe to call while other threads log.
LogSink setLogSink(LogSink sink);

}  // namespace sorvex
