#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/RunCgroup.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// Where this process makes the cgroups of its contained runs: the folder of its own cgroup v2,
// when cgroup v2 is mounted and that folder is ours to write (a desktop session delegates the
// application's own cgroup to the user; root may write any). Runs' cgroups are named
// "sorvex-run-<our OwnerMark>-<64 random bits>"; before we make our first, the empty ones of owners
// that have gone are removed.
class CgroupHome {
 public:
  // A new cgroup for one run; none when no cgroup can be had here (so the first run found), an
  // error when one can but this run's could not be made (a run of ours may have filled or locked
  // the folder): the run must not start without it.
  static std::expected<std::optional<RunCgroup>, SystemError> makeRunCgroup();
  // Where a cgroup v2 mount shows the cgroup at `cgroupPath` (relative to the hierarchy's root);
  // none when the mount shows another part of the hierarchy.
  static std::optional<std::string> folderIn(const MountEntry& mount, std::string_view cgroupPath);
};

}  // namespace sorvex
