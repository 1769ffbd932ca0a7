/*
 * Makes a disk image, formats it and runs the matching FUSE server on it as a child process for
 * the life of the object. The constructor checks privileges and programs before mount() builds
 * anything, and each failure leaves its reason in unavailable_ and stops there. What was started
 * is recorded in server_ and loop_, and the destructor undoes just that.
 */
#include "Support/FuseDisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Support/FuseServer.h"

// Declared here because POSIX leaves that to the program; it hands the server our environment.
extern char** environ;

namespace sorvex::testing {

namespace {

struct Tools {
  const char* mkfs;
  const char* server;
  const char* package;
};

Tools toolsOf(FuseDisk::Format format) {
  if (format == FuseDisk::Format::exfat) return {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "exfat-fuse"};
  return {"/usr/sbin/mkfs.fat", "/usr/bin/fusefat", "fusefat"};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

FuseDisk::FuseDisk(Format format) : mount_(dir_.mkdir("mount")) {
  unavailable_ = fuseUnavailable();
  if (!unavailable_.empty()) return;
  const Tools tools = toolsOf(format);
  for (const char* program : {tools.mkfs, tools.server}) {
    if (::access(program, X_OK) != 0) {
      ADD_FAILURE() << program << " is missing: scripts/setup-test-deps installs " << tools.package;
      unavailable_ = std::string(program) + " is missing";
      return;
    }
  }
  mount(format);
}

void FuseDisk::mount(Format format) {
  const Tools tools = toolsOf(format);
  const std::filesystem::path image = dir_ / "disk.img";
  // truncate makes a sparse file, so the 64 MiB take up almost no space until written.
  auto made = runShell("truncate -s 64M '" + image.string() + "' && " + tools.mkfs + " '" + image.string() + "'");
  if (made.exitCode != 0) {
    ADD_FAILURE() << tools.mkfs << " failed: " << made.err;
    unavailable_ = "the image could not be made";
    return;
  }
  std::string device = image.string();
  std::vector<std::string> arguments;
  if (format == Format::exfat) {
    // As root it mounts a block device only.
    auto attached = runShell("losetup -f --show '" + image.string() + "'");
    if (attached.exitCode != 0) {
      unavailable_ = "no loop device for the exFAT image: " + trimmed(attached.err);
      return;
    }
    loop_ = trimmed(attached.out);
    // -d keeps it in the foreground, as a child of ours; its debug lines go nowhere.
    arguments = {tools.server, "-d", loop_, mount_.string()};
  } else {
    arguments = {tools.server, "-f", "-o", "rw+", device, mount_.string()};
  }
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, which must not change or go away before the
  // spawn.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from waiting on it.
    server_ = -1;
    unavailable_ = std::string(tools.server) + " could not be started";
    return;
  }
  // When the server ended early this sets server_ to -1; after a timeout the pid stays, so the
  // destructor still reaps it.
  unavailable_ = awaitMount(server_, mount_, tools.server);
}

FuseDisk::~FuseDisk() {
  // The server goes first, as it works on the loop device that is detached next.
  if (server_ >= 0) unmountAndReap(server_, mount_);
  if (!loop_.empty()) (void)runShell("losetup -d '" + loop_ + "'");
}

}  // namespace sorvex::testing
