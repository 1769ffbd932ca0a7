#pragma once

#include <spawn.h>

namespace sorvex {

// The file actions and attributes of one posix_spawn. The child starts with every signal at its
// default action and an empty signal mask, its streams 0 to 2 from `streams` (-1 keeps ours), in
// the folder open as `directoryFD`, else in `directory` (null keeps ours), and with no descriptor
// of ours from `firstClosed` on.
class SpawnSetup {
 public:
  SpawnSetup(const int streams[3], const char* directory, int directoryFD = -1);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Actions added before close() run before the closing and the change of folder by its path.
  void duplicate(int fd, int as) { posix_spawn_file_actions_adddup2(&actions_, fd, as); }
  // Closes every descriptor from `firstClosed` on and enters the folder; call once, last.
  void close(int firstClosed);
  // The child leads a new process group.
  void newProcessGroup();

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  const char* directory_;
  short flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
};

}  // namespace sorvex
