/*
 * Runs the lock_test_fs program as a FUSE server over a backing folder, telling it to refuse or
 * grant locks. With a Hold, the two sides meet through two paths: a mark at held_, which
 * isHolding() looks for, and a FIFO at release_, which release() opens to let the server go on.
 */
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
#include <utility>
#include <vector>

#include "Support/FuseServer.h"

extern char** environ;

namespace sorvex::testing {

LockTestFileSystem::LockTestFileSystem(Locks locks) : LockTestFileSystem(locks, {}) {}

LockTestFileSystem::LockTestFileSystem(Locks locks, const std::filesystem::path& given)
    : LockTestFileSystem(locks, given, Hold{}) {}

LockTestFileSystem::LockTestFileSystem(Locks locks, const std::filesystem::path& given, const Hold& hold)
    : mount_(dir_.mkdir("mount")) {
  const std::filesystem::path program = binaryPath("lock_test_fs");
  unavailable_ = fuseUnavailable();
  if (!unavailable_.empty()) return;
  if (::access(program.c_str(), X_OK) != 0) {
    unavailable_ = "lock_test_fs was not built (no libfuse3)";
    return;
  }
  // Without a given folder the files live in a fresh one beside the mount point.
  const std::string backing = given.empty() ? dir_.mkdir("backing").native() : given.native();
  const char* mode = locks == Locks::refused ? "refuse" : "grant";
  std::vector<std::string> texts = {program.native(), mode, backing, mount_.native()};
  // Without a hold name held_ stays empty, so isHolding() is false and release() does nothing.
  if (!hold.name.empty()) {
    held_ = dir_.path() / "held";
    release_ = dir_.path() / "release";
    ::mkfifo(release_.c_str(), 0600);
    texts.insert(texts.end(), {hold.name, held_.native(), release_.native()});
  }
  std::vector<char*> arguments;
  for (auto& text : texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);
  if (::posix_spawn(&server_, program.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) {
    server_ = -1;
    unavailable_ = "lock_test_fs could not be started";
    return;
  }
  unavailable_ = awaitMount(server_, mount_, "lock_test_fs");
}

LockTestFileSystem::~LockTestFileSystem() {
  // Let a held server go on before unmounting, which needs it to respond.
  release();
  if (server_ >= 0) unmountAndReap(server_, mount_);
}

bool LockTestFileSystem::isHolding() const { return !held_.empty() && std::filesystem::exists(held_); }

void LockTestFileSystem::release() {
  // The held look opens the FIFO once it has made its mark: this open waits for it.
  if (!isHolding() || std::exchange(released_, true)) return;
  // Opening for writing blocks until a reader has the FIFO open; closing without a byte gives that
  // reader end of file.
  const int fifo = ::open(release_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fifo >= 0) ::close(fifo);
}

}  // namespace sorvex::testing
