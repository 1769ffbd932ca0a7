#include "SorvexCore/Platform/CgroupHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/MountTable.h"

namespace sorvex {

namespace {

// The path of our cgroup v2 (the "0::" line of /proc/self/cgroup), relative to the root of our
// cgroup namespace; none without one.
std::optional<std::string> ownCgroupPath() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return std::nullopt;
}

// The folder of our own cgroup, opened; invalid when no mounted cgroup v2 shows it.
OwnedFD openOwnCgroup() {
  const auto path = ownCgroupPath();
  const auto table = readMountInfo();
  if (!path || !table) return {};
  for (const MountEntry& mount : parseMountInfo(*table)) {
    if (mount.fileSystemType != "cgroup2") continue;
    const auto folder = CgroupHome::folderIn(mount, *path);
    if (!folder) continue;
    OwnedFD opened(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened) return opened;
  }
  return {};
}

struct Home {
  std::once_flag opened;
  OwnedFD folder;
  std::atomic<bool> usable{true};
  std::atomic<unsigned> count{0};
};

Home& home() {
  static Home* shared = new Home;  // never destroyed: runs may end while the process exits
  std::call_once(shared->opened, [] {
    shared->folder = openOwnCgroup();
    // clone3(CLONE_INTO_CGROUP) asks for write access to the cgroup.procs of our own cgroup.
    if (!shared->folder || ::faccessat(shared->folder.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0) {
      shared->usable = false;
    }
  });
  return *shared;
}

}  // namespace

std::optional<std::string> CgroupHome::folderIn(const MountEntry& mount, std::string_view cgroupPath) {
  // The mount shows the hierarchy from its root on: the cgroup must lie at or below it.
  const std::string_view root = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
  if (!cgroupPath.starts_with(root) || (cgroupPath.size() > root.size() && cgroupPath[root.size()] != '/'))
    return std::nullopt;
  return mount.mountPoint.native() + std::string(cgroupPath.substr(root.size()));
}

std::optional<RunCgroup> CgroupHome::makeRunCgroup() {
  Home& place = home();
  if (!place.usable) return std::nullopt;
  const std::string prefix = "sorvex-run-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + std::to_string(++place.count);
    if (::mkdirat(place.folder.get(), name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // left behind by an earlier process with our pid
      place.usable = false;
      return std::nullopt;
    }
    OwnedFD folder(::openat(place.folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    OwnedFD parent(::fcntl(place.folder.get(), F_DUPFD_CLOEXEC, 0));
    RunCgroup made(std::move(parent), name, std::move(folder));
    // cgroup.kill came with Linux 5.14; without it a run could not be ended at once.
    if (made.folderDescriptor() < 0 || made.parentDescriptor() < 0 ||
        ::faccessat(made.folderDescriptor(), "cgroup.kill", W_OK, AT_EACCESS) != 0) {
      ::unlinkat(place.folder.get(), name.c_str(), AT_REMOVEDIR);
      place.usable = false;
      return std::nullopt;
    }
    return made;
  }
  return std::nullopt;
}

void CgroupHome::giveUp() { home().usable = false; }

}  // namespace sorvex
