#include "SorvexCore/Platform/CgroupHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/OwnerMark.h"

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
  std::mutex mutex;  // held while a cgroup is made
  OwnedFD folder;
  // Whether runs have cgroups here, settled by the first run: before it no run of ours can have
  // touched the folder, so a refusal then is the machine's, and one later is a run's doing.
  enum class Standing { unsettled, usable, none } standing = Standing::unsettled;
};

Home& home() {
  static Home* shared = new Home;  // never destroyed: runs may end while the process exits
  return *shared;
}

constexpr std::string_view kRunPrefix = "sorvex-run-";

// A name no run can guess: a run that made the next names in advance would take our runs' cgroups.
// It holds who we are for good (OwnerMark: machine, boot, pid namespace, pid and start time), so that
// a later owner can tell whether we have gone: a pid alone may be handed to another.
std::string freshName() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return std::string(kRunPrefix) + OwnerMark::current().text() + "-" + hex;
}

// Whether the owner a run cgroup's name gives ("sorvex-run-<owner mark>-<16 hex digits>") has
// gone; a name that does not say, or an owner that cannot be judged, is taken for living.
bool ownerGone(std::string_view name) {
  constexpr std::size_t kRandom = 16;
  if (!name.starts_with(kRunPrefix) || name.size() < kRunPrefix.size() + kRandom + 2) return false;
  if (name[name.size() - kRandom - 1] != '-') return false;
  const auto owner = OwnerMark::parse(name.substr(kRunPrefix.size(), name.size() - kRunPrefix.size() - kRandom - 1));
  return owner && owner->liveness() == OwnerMark::Liveness::dead;
}

// Removes the run cgroups that owners now gone left here (an owner that died while a run it could
// not end yet lived): each with the cgroups its run made inside it, only where empty (a cgroup that
// holds a process cannot be removed), never one whose owner lives.
void removeLeftRunCgroups(int home) {
  const auto names = namesIn(home);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!ownerGone(name)) continue;
    OwnedFD folder(::openat(home, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    OwnedFD parent(::fcntl(home, F_DUPFD_CLOEXEC, 0));
    if (!folder || !parent) continue;
    RunCgroup(std::move(parent), name, std::move(folder)).remove();
  }
}

std::unexpected<SystemError> refused(int error) {
  return std::unexpected(SystemError{error, std::string("the run's cgroup could not be made: ") + std::strerror(error)});
}

// Makes one cgroup in the home folder.
std::expected<RunCgroup, SystemError> makeIn(int home) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = freshName();
    if (::mkdirat(home, name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return refused(errno);
    }
    OwnedFD folder(::openat(home, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int error = errno;
    OwnedFD parent(::fcntl(home, F_DUPFD_CLOEXEC, 0));
    if (!folder || !parent) {
      ::unlinkat(home, name.c_str(), AT_REMOVEDIR);
      return refused(folder ? EMFILE : error);
    }
    // cgroup.kill came with Linux 5.14; without it a run could not be ended at once.
    if (::faccessat(folder.get(), "cgroup.kill", W_OK, AT_EACCESS) != 0) {
      ::unlinkat(home, name.c_str(), AT_REMOVEDIR);
      return refused(ENOTSUP);
    }
    return RunCgroup(std::move(parent), name, std::move(folder));
  }
  return refused(EEXIST);
}

}  // namespace

std::optional<std::string> CgroupHome::folderIn(const MountEntry& mount, std::string_view cgroupPath) {
  // The mount shows the hierarchy from its root on: the cgroup must lie at or below it.
  const std::string_view root = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
  if (!cgroupPath.starts_with(root) || (cgroupPath.size() > root.size() && cgroupPath[root.size()] != '/'))
    return std::nullopt;
  return mount.mountPoint.native() + std::string(cgroupPath.substr(root.size()));
}

std::expected<std::optional<RunCgroup>, SystemError> CgroupHome::makeRunCgroup() {
  Home& place = home();
  std::lock_guard lock(place.mutex);
  if (place.standing == Home::Standing::none) return std::nullopt;
  if (place.standing == Home::Standing::unsettled) {
    place.folder = openOwnCgroup();
    // clone3(CLONE_INTO_CGROUP) asks for write access to the cgroup.procs of our own cgroup.
    if (!place.folder || ::faccessat(place.folder.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0) {
      place.standing = Home::Standing::none;
      return std::nullopt;
    }
    removeLeftRunCgroups(place.folder.get());
    auto first = makeIn(place.folder.get());
    if (!first && first.error().code != EMFILE && first.error().code != ENFILE) {
      place.standing = Home::Standing::none;
      return std::nullopt;
    }
    if (first) place.standing = Home::Standing::usable;
    if (!first) return std::unexpected(first.error());
    return std::optional<RunCgroup>(std::move(*first));
  }
  auto made = makeIn(place.folder.get());
  if (!made) return std::unexpected(made.error());
  return std::optional<RunCgroup>(std::move(*made));
}

}  // namespace sorvex
