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

#include "Support/MainQueue.h"

extern char** environ;

namespace sorvex::testing {
namespace {

bool isMountedOver(const std::filesystem::path& mount) {
  struct stat inside, parent;
  return ::stat(mount.c_str(), &inside) == 0 && ::stat(mount.parent_path().c_str(), &parent) == 0 &&
         inside.st_dev != parent.st_dev;
}

// Waits for the server to end, killing it when it does not within the suite's patience.
void reap(pid_t server) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  int status = 0;
  while (::waitpid(server, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(server, SIGKILL);
      ::waitpid(server, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

LockTestFileSystem::LockTestFileSystem(Locks locks) : mount_(dir_.mkdir("mount")) {
  const std::filesystem::path program = binaryPath("lock_test_fs");
  if (::geteuid() != 0) {
    unavailable_ = "mounting a FUSE file system needs root";
    return;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    unavailable_ = "lock_test_fs was not built (no libfuse3)";
    return;
  }
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    unavailable_ = "/dev/fuse cannot be opened";
    return;
  }
  ::close(fuse);
  const std::string backing = dir_.mkdir("backing").native();
  const char* mode = locks == Locks::refused ? "refuse" : "grant";
  char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), const_cast<char*>(backing.c_str()),
                       const_cast<char*>(mount_.c_str()), nullptr};
  if (::posix_spawn(&server_, program.c_str(), nullptr, nullptr, arguments, environ) != 0) {
    server_ = -1;
    unavailable_ = "lock_test_fs could not be started";
    return;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  while (!isMountedOver(mount_)) {
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      unavailable_ = "lock_test_fs could not mount (exit status " + std::to_string(status) + ")";
      return;
    }
    if (std::chrono::steady_clock::now() > limit) {
      unavailable_ = "lock_test_fs did not mount in time";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LockTestFileSystem::~LockTestFileSystem() {
  if (server_ < 0) return;
  if (isMountedOver(mount_) && ::umount2(mount_.c_str(), 0) != 0) (void)::umount2(mount_.c_str(), MNT_DETACH);
  reap(server_);
}

}  // namespace sorvex::testing
