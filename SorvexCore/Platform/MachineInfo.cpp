/*
 * Answers questions about the kernel, memory and processors by asking the system anew on each
 * call, with a fallback value when it gives no answer.
 */
#include "SorvexCore/Platform/MachineInfo.h"

#include <sched.h>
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
  // Both factors are widened first, so the product does not overflow where long has 32 bits:
  // 4194304 pages of 4096 bytes give 17179869184.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

unsigned processorCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned usableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This can fail where the kernel's mask is larger than cpu_set_t; the online count then stands
  // in.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return processorCount();
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace sorvex::machineInfo
