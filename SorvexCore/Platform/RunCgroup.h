#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// The cgroup v2 of one contained run: a folder beside the owner's own processes that holds every
// process of the run from its start (clone3 with CLONE_INTO_CGROUP) and ends them all with one
// write, forks under way included, and those of the cgroups the run makes inside it. A process
// may leave it for any cgroup whose folder it may write, as the owner's own (ContainedRun.h says
// which runs are then beyond reach). CgroupHome makes them.
class RunCgroup {
 public:
  // `parent` is the folder that holds the cgroup's folder `name`, `folder` that folder.
  RunCgroup(OwnedFD parent, std::string name, OwnedFD folder)
      : parent_(std::move(parent)), name_(std::move(name)), folder_(std::move(folder)) {}

  int parentDescriptor() const { return parent_.get(); }
  int folderDescriptor() const { return folder_.get(); }
  const std::string& name() const { return name_; }

  // SIGKILL to every process in the cgroup at once (cgroup.kill); false when the system refused.
  bool kill() const;
  // Whether a process that has not ended is in it.
  bool isPopulated() const;
  // The processor time its processes have used, ended ones and those of the cgroups inside it
  // included (cpu.stat, which every cgroup v2 has); none when it cannot be read.
  std::optional<double> processorSeconds() const;
  // Whether the process `pid` is in it or in a cgroup the run made inside it.
  bool holds(pid_t pid) const;
  // Waits until no process is in it; false when the time ran out first.
  bool waitUntilEmpty(double seconds) const;
  // Removes the folder with every cgroup the run made inside it, the deepest first; only empty
  // cgroups go. False when one stays.
  bool remove() const;

 private:
  OwnedFD parent_;
  std::string name_;
  OwnedFD folder_;
};

}  // namespace sorvex
