#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/FileSystem/Volume.h"
#include "SorvexCore/Platform/MountTable.h"

namespace sorvex {

// Where the volume list comes from. The system source reads /proc/self/mountinfo and statvfs;
// tests feed their own table.
struct MountSource {
  // The mountinfo text; none gives no volumes.
  std::function<std::optional<std::string>()> mountInfo;
  // The space of a mount point; none when it is no folder or cannot be read, which leaves the
  // mount out (as a volume whose values cannot be read).
  std::function<std::optional<VolumeSpace>(const std::filesystem::path&)> space;
  // Whether something exists at a path (the iCloud Drive folder).
  std::function<bool(const std::filesystem::path&)> exists;
  // The user's home folder; empty for none.
  std::filesystem::path home;

  static MountSource system();
};

// The mounted volumes, kept current: root first, then by name in the order a file browser shows
// names ("Disk 2" before "Disk 10"), the iCloud Drive folder last when it exists. Pseudo file
// systems (proc, sysfs, tmpfs, cgroup, ...) and mounts below /proc, /sys, /dev, /run (except
// /run/media) and /snap are left out; network volumes are known by their file system type,
// read-only ones by the "ro" option. Removable and ejectable are the mounts under /media and
// /run/media, where the desktop mounts removable media; a loop device is a disk image.
//
// Made and used on the main thread. It notices mounts and unmounts by watching the mount table,
// coalesced for 0.5 s, and then calls `refresh()`.
class VolumeMonitor : public std::enable_shared_from_this<VolumeMonitor> {
 public:
  static std::shared_ptr<VolumeMonitor> make(MountSource source = MountSource::system());
  ~VolumeMonitor();
  VolumeMonitor(const VolumeMonitor&) = delete;
  VolumeMonitor& operator=(const VolumeMonitor&) = delete;

  const std::vector<Volume>& volumes() const { return volumes_; }
  // Called with the new list after a refresh that changed it.
  std::function<void(const std::vector<Volume>&)> onChange;

  // Lists the volumes again; stores them and calls onChange only when the list differs.
  void refresh();

  // The volume holding `url`: the longest volume path equal to its path or followed in it by "/";
  // the earlier volume among equally long ones.
  std::optional<Volume> volume(const std::filesystem::path& url) const;

  // The sorted list, from any thread.
  static std::vector<Volume> currentVolumes(const MountSource& source = MountSource::system());
  // Free bytes for an unprivileged user on the volume holding `url`; none when unreadable.
  static std::optional<std::int64_t> availableCapacity(const std::filesystem::path& url);

  static constexpr double coalesceSeconds = 0.5;
  // Whether a mount of this file system type ("nfs4", "fuse.sshfs", ...) lives on another computer.
  static bool isNetworkFileSystem(std::string_view type);

 private:
  struct Private {};

 public:
  VolumeMonitor(Private, MountSource source);

 private:
  void mountTableChanged();

  MountSource source_;
  std::vector<Volume> volumes_;
  std::unique_ptr<MountTableWatch> watch_;
  bool pending_ = false;  // main queue only
};

}  // namespace sorvex
