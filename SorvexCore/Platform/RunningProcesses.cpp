#include "SorvexCore/Platform/RunningProcesses.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace sorvex {

std::vector<std::string> runningExecutablePaths() {
  std::vector<long> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const std::string_view name(entry->d_name);
      long pid = 0;
      auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<std::string> paths;
  std::array<char, 4096> buffer;
  for (long pid : pids) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0) continue;
    std::string_view path(buffer.data(), static_cast<std::size_t>(length));
    path = path.substr(0, path.find('\0'));
    paths.emplace_back(path);
  }
  return paths;
}

}  // namespace sorvex
