#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace sorvex::testing {

// Gives the program a mount namespace of its own, private from the start, where it may have one:
// the mounts other programs make and undo beside it then change nothing here (the agents' fence
// takes any change of the mount table during a read for a move). Called while the program has one
// thread, before its tests start; where no namespace can be made it stays in the one it has.
inline bool ownMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace sorvex::testing
