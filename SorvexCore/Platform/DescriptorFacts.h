#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvex {

// Device and inode: what makes two names the same file or folder.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// What an open descriptor is, asked of the descriptor itself rather than of a name that may since
// lead elsewhere.
struct DescriptorFacts {
  DescriptorFacts() = delete;

  static std::optional<FileIdentity> identity(int fd);
  // The path the kernel keeps for the object (from /proc/self/fd), without the " (deleted)" it
  // appends to a removed one; none when it cannot be read or is no path.
  static std::optional<std::string> path(int fd);
  // openat(2) following every ordinary link but refusing the /proc "magic" links that lead to
  // open descriptors rather than names (ELOOP). -1 with errno on failure.
  static int openRefusingMagicLinks(int directoryFD, const char* path, int flags);
  // The identities of the folder `fd` and of every folder above it ("..", as the kernel sees it
  // now), up to the root; needs no permission to read them. None when one cannot be reached or
  // the chain is deeper than `maxDepth`.
  static std::optional<std::vector<FileIdentity>> identitiesUpToRoot(int fd, int maxDepth = 4096);
};

}  // namespace sorvex
