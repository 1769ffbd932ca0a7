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

}  // namespace sorvex::machineInfo
