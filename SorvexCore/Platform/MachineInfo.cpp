#include "SorvexCore/Platform/MachineInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace sorvex::machineInfo {

std::string kernelRelease() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return name.release;
}

std::string machine() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return name.machine;
}

std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

unsigned processorCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace sorvex::machineInfo
