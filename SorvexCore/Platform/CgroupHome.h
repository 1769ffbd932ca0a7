#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/RunCgroup.h"

namespace sorvex {

// Where this process makes the cgroups of its contained runs: the folder of its own cgroup v2,
// when cgroup v2 is mounted and that folder is ours to write (a desktop session delegates the
// application's own cgroup to the user; root may write any). Runs' cgroups are named
// "sorvex-run-<our pid>-<count>".
class CgroupHome {
 public:
  // A new cgroup for one run; none when no cgroup can be had here. The first "no" is kept: later
  // calls give none at once.
  static std::optional<RunCgroup> makeRunCgroup();
  // From now on makeRunCgroup gives none: a start into one of its cgroups failed.
  static void giveUp();
  // Where a cgroup v2 mount shows the cgroup at `cgroupPath` (relative to the hierarchy's root);
  // none when the mount shows another part of the hierarchy.
  static std::optional<std::string> folderIn(const MountEntry& mount, std::string_view cgroupPath);
};

}  // namespace sorvex
