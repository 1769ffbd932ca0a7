#include "SorvexCore/Platform/DescriptorFacts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace sorvex {

std::optional<FileIdentity> DescriptorFacts::identity(int fd) {
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<std::string> DescriptorFacts::path(int fd) {
  if (fd < 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (!target.starts_with('/')) return std::nullopt;  // "pipe:[…]", "anon_inode:…"
  constexpr std::string_view removed = " (deleted)";
  if (target.ends_with(removed)) target.resize(target.size() - removed.size());
  return target;
}

int DescriptorFacts::openRefusingMagicLinks(int directoryFD, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, directoryFD, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: the descriptor is still judged by what it is, not by the name.
  do {
    fd = ::openat(directoryFD, path, flags);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

std::optional<std::vector<FileIdentity>> DescriptorFacts::identitiesUpToRoot(int fd, int maxDepth) {
  auto identity = DescriptorFacts::identity(fd);
  if (!identity) return std::nullopt;
  std::vector<FileIdentity> chain{*identity};
  int current = -1;
  std::optional<std::vector<FileIdentity>> result;
  for (int depth = 0; depth < maxDepth; ++depth) {
    int parent;
    do {
      parent = ::openat(current >= 0 ? current : fd, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (parent < 0 && errno == EINTR);
    if (current >= 0) ::close(current);
    current = parent;
    if (current < 0) break;
    auto above = DescriptorFacts::identity(current);
    if (!above) break;
    if (*above == chain.back()) {  // the root is its own parent
      result = std::move(chain);
      break;
    }
    chain.push_back(*above);
  }
  if (current >= 0) ::close(current);
  return result;
}

}  // namespace sorvex
