#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "Support/TempDir.h"

namespace sorvex::testing {

// A disk of a file system users plug in, mounted through the FUSE server a desktop uses for it,
// for one test: a fresh image made by its mkfs and mounted by Debian's exfat-fuse (on a loop
// device, as it wants a block device when run as root) or fusefat. Both keep coarse times (exFAT
// whole seconds, FAT two), neither has hard links nor RENAME_NOREPLACE. Without root, /dev/fuse or
// a loop device `unavailable` says why, for the test to skip; missing programs fail the test
// (scripts/setup-test-deps installs them).
class FuseDisk {
 public:
  enum class Format { exfat, fat };

  explicit FuseDisk(Format format);
  ~FuseDisk();
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  // The mount point.
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(std::string_view leaf) const { return mount_ / leaf; }

 private:
  void mount(Format format);

  TempDir dir_;
  std::filesystem::path mount_;
  std::string unavailable_;
  std::string loop_;
  pid_t server_ = -1;
};

}  // namespace sorvex::testing
