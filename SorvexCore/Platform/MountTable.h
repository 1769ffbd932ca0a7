#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The mount table of this process (/proc/self/mountinfo), the space of a mounted file system
// (statvfs) and notice of mounts and unmounts.
namespace sorvex {

struct MountEntry {
  std::uint64_t id = 0;              // the mount's id, as statx's STATX_MNT_ID gives it
  std::filesystem::path mountPoint;  // octal escapes ("\040" for a space) undone
  std::string root;                  // the folder of the file system that is mounted there
  std::uint64_t device = 0;          // the file system's major:minor, as st_dev holds it
  std::string fileSystemType;        // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;                // "/dev/sda1", "server:/export", ...
  std::string mountOptions;          // per mount: "rw,nosuid,relatime"
  std::string superOptions;          // per file system

  bool hasOption(std::string_view option) const;  // in either option list
  // The folders an overlay is made of (lowerdir, upperdir, workdir and the added layers), as its
  // options name them; none for another file system.
  std::vector<std::string> layers() const;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Every well-formed line of mountinfo text, in the table's order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// The text of /proc/self/mountinfo; none when it cannot be read.
std::optional<std::string> readMountInfo();

struct VolumeSpace {
  std::int64_t total = 0;      // bytes
  std::int64_t available = 0;  // bytes free for an unprivileged user
};
// statvfs of any path on the file system.
std::expected<VolumeSpace, int> volumeSpace(const std::filesystem::path& path);

// Calls `changed` on a thread of its own whenever something is mounted or unmounted (poll on the
// mount table), until the handle is destroyed; destruction waits for a call under way.
class MountTableWatch {
 public:
  virtual ~MountTableWatch() = default;
};
std::expected<std::unique_ptr<MountTableWatch>, int> watchMountTable(std::function<void()> changed);

}  // namespace sorvex
