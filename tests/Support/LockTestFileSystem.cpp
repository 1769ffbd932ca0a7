#include "Support/LockTestFileSystem.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "Support/FuseServer.h"

extern char** environ;

namespace sorvex::testing {

LockTestFileSystem::LockTestFileSystem(Locks locks) : LockTestFileSystem(locks, {}) {}

LockTestFileSystem::LockTestFileSystem(Locks locks, const std::filesystem::path& given) : mount_(dir_.mkdir("mount")) {
  const std::filesystem::path program = binaryPath("lock_test_fs");
  unavailable_ = fuseUnavailable();
  if (!unavailable_.empty()) return;
  if (::access(program.c_str(), X_OK) != 0) {
    unavailable_ = "lock_test_fs was not built (no libfuse3)";
    return;
  }
  const std::string backing = given.empty() ? dir_.mkdir("backing").native() : given.native();
  const char* mode = locks == Locks::refused ? "refuse" : "grant";
  char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), const_cast<char*>(backing.c_str()),
                       const_cast<char*>(mount_.c_str()), nullptr};
  if (::posix_spawn(&server_, program.c_str(), nullptr, nullptr, arguments, environ) != 0) {
    server_ = -1;
    unavailable_ = "lock_test_fs could not be started";
    return;
  }
  unavailable_ = awaitMount(server_, mount_, "lock_test_fs");
}

LockTestFileSystem::~LockTestFileSystem() {
  if (server_ >= 0) unmountAndReap(server_, mount_);
}

}  // namespace sorvex::testing
