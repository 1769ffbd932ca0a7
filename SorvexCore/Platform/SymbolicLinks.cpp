#include "SorvexCore/Platform/SymbolicLinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvex {
namespace {

using Skip = std::function<bool(std::string_view, bool)>;

// Walks the open folder `fd` (taken over and closed) whose path relative to the top is `prefix`.
void walk(int fd, const std::string& prefix, const Skip& skip, std::vector<std::string>& links) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info;
    if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + name;
    const bool isFolder = S_ISDIR(info.st_mode);
    if (skip && skip(relative, isFolder)) continue;
    if (S_ISLNK(info.st_mode)) {
      links.push_back(std::move(relative));
    } else if (isFolder) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walk(child, relative, skip, links);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::expected<std::vector<std::string>, SystemError> symbolicLinksBelow(const std::filesystem::path& folder,
                                                                       const Skip& skip) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError::fromErrno(errno));
  std::vector<std::string> links;
  walk(fd, "", skip, links);
  return links;
}

}  // namespace sorvex
