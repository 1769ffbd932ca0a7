#pragma once

#include <string>

#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// The cgroup v2 of one contained run: a folder beside the owner's own processes that holds every
// process of the run from its start (clone3 with CLONE_INTO_CGROUP) whatever the run does, since a
// process can only leave a cgroup for one whose folder it may write, and that ends them all with
// one write, forks under way included. CgroupHome makes them.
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
  // Waits until no process is in it; false when the time ran out first.
  bool waitUntilEmpty(double seconds) const;
  // Removes the folder; only an empty cgroup goes.
  void remove() const;

 private:
  OwnedFD parent_;
  std::string name_;
  OwnedFD folder_;
};

}  // namespace sorvex
