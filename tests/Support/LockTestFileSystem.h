#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Support/TempDir.h"

namespace sorvex::testing {

// A real file system whose locks fail, mounted for one test: the program lock_test_fs passes a
// fresh folder through FUSE and either refuses every lock with ENOLCK or grants every lock to
// everyone. Needs root, /dev/fuse and the program (built where libfuse3 is installed); without
// them `unavailable` says why, for the test to skip.
class LockTestFileSystem {
 public:
  enum class Locks { refused, granted };

  explicit LockTestFileSystem(Locks locks);
  // The same, passing `backing` through instead of a fresh folder.
  LockTestFileSystem(Locks locks, const std::filesystem::path& backing);
  // A file system that hangs: the first look at an item named `name` waits until `release()`.
  struct Hold {
    std::string name;
  };
  LockTestFileSystem(Locks locks, const std::filesystem::path& backing, const Hold& hold);
  ~LockTestFileSystem();
  LockTestFileSystem(const LockTestFileSystem&) = delete;
  LockTestFileSystem& operator=(const LockTestFileSystem&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  // Whether the held look has begun; it then waits for `release`, which lets it answer.
  bool isHolding() const;
  void release();
  // The mount point.
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(std::string_view leaf) const { return mount_ / leaf; }

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  std::string unavailable_;
  pid_t server_ = -1;
  std::filesystem::path held_, release_;
  bool released_ = false;
};

}  // namespace sorvex::testing
