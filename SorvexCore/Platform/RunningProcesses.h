#pragma once

#include <string>
#include <vector>

namespace sorvex {

// The executable path of every process whose /proc/<pid>/exe link this process may read, in
// process-id order, as raw bytes. Processes that end meanwhile or hide their
// link are left out.
std::vector<std::string> runningExecutablePaths();

}  // namespace sorvex
