#pragma once

#include <cstdint>
#include <string>

namespace sorvex::machineInfo {

// The kernel's identification (uname); empty when the call fails.
std::string kernelRelease();
std::string machine();
// Installed memory in bytes (pages times page size); 0 when unknown.
std::uint64_t physicalMemory();
// Processors online; at least 1.
unsigned processorCount();
// Processors this process may run on (its affinity mask); at least 1.
unsigned usableProcessorCount();

}  // namespace sorvex::machineInfo
