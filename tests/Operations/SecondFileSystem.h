#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvex::testing {

// Another file system than the temporary folder's, for moves that copy and delete.
struct SecondFileSystem {
  std::filesystem::path root;  // a folder of ours on it
  std::filesystem::path top;   // the top of its mount
  bool isPrivate = false;      // mounted for this run alone: its Trash folders and free space are ours
  std::string reason;          // why there is none
};

inline dev_t deviceOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// The tmpfs that scripts/test mounts for the run, else /dev/shm when it is another file system.
inline SecondFileSystem findSecondFileSystem(const std::filesystem::path& here) {
  SecondFileSystem found;
  if (const char* given = std::getenv("SORVEX_TEST_SECOND_FS"); given && *given) {
    found.top = given;
    found.isPrivate = true;
  } else if (deviceOf("/dev/shm") != 0 && deviceOf("/dev/shm") != deviceOf(here)) {
    found.top = "/dev/shm";
  } else {
    found.reason = "no second file system: SORVEX_TEST_SECOND_FS is unset and /dev/shm is on the temporary folder's";
    return found;
  }
  char name[] = "sorvex-second-XXXXXX";
  std::filesystem::path pattern = found.top / name;
  std::string buffer = pattern.string();
  if (!::mkdtemp(buffer.data())) {
    found.reason = "cannot make a folder on " + found.top.string();
    found.top.clear();
    return found;
  }
  found.root = buffer;
  return found;
}

}  // namespace sorvex::testing
