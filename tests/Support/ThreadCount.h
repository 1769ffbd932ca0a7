#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace sorvex::testing {

// The threads of this program now. A fork is sound for a child that runs library code only while
// this is one: no other thread can hold a lock (the allocator's among them) at the fork.
inline std::size_t threadCount() {
  namespace fs = std::filesystem;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

}  // namespace sorvex::testing
