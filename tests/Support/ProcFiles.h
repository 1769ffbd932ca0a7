#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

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

// The whole of /proc/<pid>/<name>, or "" once the process has ended. A read of an ending
// process's file fails with ESRCH, which std::ifstream's buffer throws at an istreambuf_iterator.
inline std::string procFile(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace sorvex::testing
