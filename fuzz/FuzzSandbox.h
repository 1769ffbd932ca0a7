#pragma once
// For targets whose code writes files where the input says: the process gets a mount namespace of
// its own in which everything is read-only but the given folders and libFuzzer's own (its corpus
// folders, its artifact folder and TMPDIR), so no input can change a file outside the fixture.
// Call from LLVMFuzzerInitialize, before any thread starts.
#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex::fuzz {

inline void confineWrites(int argc, char** argv, std::vector<std::filesystem::path> writable) {
  namespace fs = std::filesystem;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (!argument.starts_with("-")) {
      writable.emplace_back(argument);
    } else if (argument.starts_with("-artifact_prefix=")) {
      fs::path prefix(argument.substr(17));
      writable.push_back(argument.ends_with("/") ? prefix : prefix.parent_path());
    } else if (argument.starts_with("-exact_artifact_path=")) {
      writable.push_back(fs::path(argument.substr(21)).parent_path());
    }
  }
  if (const char* temporary = std::getenv("TMPDIR")) writable.emplace_back(temporary);
  auto fail = [](const char* what) {
    std::perror(what);
    std::abort();
  };
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
  std::vector<fs::path> folders;
  for (auto path : writable) {
    if (path.empty()) path = ".";
    std::error_code ignored;
    fs::create_directories(path, ignored);
    path = fs::canonical(path, ignored);
    if (!path.empty() && fs::is_directory(path)) folders.push_back(path);
  }
  // A folder inside another is writable with it and needs no mount of its own.
  std::ranges::sort(folders);
  std::vector<fs::path> bound;
  for (const auto& path : folders) {
    auto inside = [&](const fs::path& outer) {
      auto [end, _] = std::ranges::mismatch(outer, path);
      return end == outer.end();
    };
    if (!bound.empty() && inside(bound.back())) continue;
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind");
    bound.push_back(path);
  }
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_RDONLY;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
    fail("mount_setattr read-only");
  }
  attributes = {};
  attributes.attr_clr = MOUNT_ATTR_RDONLY;
  for (const auto& path : bound) {
    if (::syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(), AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
      fail("mount_setattr writable");
    }
  }
  // The working directory still lies in the mounts beneath the new ones, read-only now; relative
  // corpus and artifact folders, as libFuzzer is often given them, must reach the writable ones.
  std::error_code ignored;
  if (auto here = fs::current_path(ignored); !ignored) fs::current_path(here, ignored);
}

}  // namespace sorvex::fuzz
