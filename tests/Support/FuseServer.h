#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "Support/MainQueue.h"

namespace sorvex::testing {

// What the test file systems served through FUSE share: whether a mount point has a file system
// over it, and the end of its server.
inline bool isMountedOver(const std::filesystem::path& mount) {
  struct stat inside, parent;
  return ::stat(mount.c_str(), &inside) == 0 && ::stat(mount.parent_path().c_str(), &parent) == 0 &&
         inside.st_dev != parent.st_dev;
}

// Why no FUSE file system can be mounted here; empty when one can.
inline std::string fuseUnavailable() {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return "/dev/fuse cannot be opened";
  ::close(fuse);
  return {};
}

// Waits until the server `name` started as `server` has mounted at `mount`; why not, when it ended
// first (`server` is then -1) or took too long.
inline std::string awaitMount(pid_t& server, const std::filesystem::path& mount, const std::string& name) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  while (!isMountedOver(mount)) {
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) {
      server = -1;
      return name + " could not mount (exit status " + std::to_string(status) + ")";
    }
    if (std::chrono::steady_clock::now() > limit) return name + " did not mount in time";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// Waits for the server to end once unmounted, killing it when it does not within the bound.
inline void reapServer(pid_t server) {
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

// Unmounts `mount` and waits for its server to end.
inline void unmountAndReap(pid_t server, const std::filesystem::path& mount) {
  if (isMountedOver(mount) && ::umount2(mount.c_str(), 0) != 0) (void)::umount2(mount.c_str(), MNT_DETACH);
  reapServer(server);
}

}  // namespace sorvex::testing
