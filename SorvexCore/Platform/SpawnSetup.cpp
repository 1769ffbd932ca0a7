/*
 * Builds the file actions, which the child runs in the order they were added, and the attributes
 * of one spawn. The constructor queues the folder descriptor and the streams; close() must follow
 * any further duplicates.
 */
#include "SorvexCore/Platform/SpawnSetup.h"

#include <signal.h>

namespace sorvex {

SpawnSetup::SpawnSetup(const int streams[3], const char* directory, int directoryFD)
    : directory_(directoryFD >= 0 ? nullptr : directory) {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  // First: the streams' and the caller's copies may take its number, and the closing takes it.
  if (directoryFD >= 0) posix_spawn_file_actions_addfchdir_np(&actions_, directoryFD);
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream] >= 0) duplicate(streams[stream], stream);
  }
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  // Exec keeps a blocked mask and ignored signals, so both are reset here.
  posix_spawnattr_setsigmask(&attributes_, &noSignals);
  posix_spawnattr_setsigdefault(&attributes_, &allSignals);
  posix_spawnattr_setflags(&attributes_, flags_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

void SpawnSetup::close(int firstClosed) {
  posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed);
  // Null when the constructor queued a folder descriptor, so the folder is set once.
  if (directory_) posix_spawn_file_actions_addchdir_np(&actions_, directory_);
}

void SpawnSetup::newProcessGroup() {
  posix_spawnattr_setpgroup(&attributes_, 0);
  // Setting flags replaces the whole set; flags_ carries the signal bits along.
  flags_ |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes_, flags_);
}

}  // namespace sorvex
