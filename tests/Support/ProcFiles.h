#pragma once

#include <fstream>
#include <string>

namespace sorvex::testing {

// The address range of this process's last mapping ("ffffffffff600000-ffffffffff601000" where a
// vsyscall page is mapped): what /proc/self/smaps describes last, tens of kilobytes in. The file
// says its size is 0 and hands out a few kilobytes per read.
inline std::string lastMappingOfThisProcess() {
  std::ifstream maps("/proc/self/maps");
  std::string line, last;
  while (std::getline(maps, line)) {
    if (!line.empty()) last = line;
  }
  return last.substr(0, last.find(' '));
}

}  // namespace sorvex::testing
