/*
 * Builds the volume list from mount table text and keeps a stored copy current. A change in the
 * mount table is passed to the main queue, where mountTableChanged starts one delayed refresh;
 * refresh lists again through currentVolumes and reports only a differing list. The listing itself
 * is static and works on the MountSource it is given, so it touches no monitor state. Lookups by
 * path read the stored list, not the system.
 */
#include "SorvexCore/FileSystem/VolumeMonitor.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

constexpr std::array<std::string_view, 29> kPseudoFileSystems = {
    "autofs",     "binfmt_misc", "bpf",        "cgroup",   "cgroup2",     "configfs",   "debugfs",  "devpts",
    "devtmpfs",   "efivarfs",    "fusectl",    "hugetlbfs", "mqueue",     "nsfs",       "proc",     "pstore",
    "ramfs",      "rpc_pipefs",  "securityfs", "selinuxfs", "sysfs",      "tmpfs",      "tracefs",  "rootfs",
    "fuse.gvfsd-fuse", "fuse.portal", "fuse.xdg-document-portal", "nfsd", "overlay"};

constexpr std::array<std::string_view, 22> kNetworkFileSystems = {
    "nfs",        "nfs4",       "cifs",       "smb3",          "smbfs",        "ncpfs",      "afs",
    "ceph",       "glusterfs",  "9p",         "davfs",         "lustre",       "beegfs",     "gpfs",
    "afpfs",      "fuse.sshfs", "fuse.rclone", "fuse.s3fs",    "fuse.glusterfs", "fuse.afpfs", "fuse.cephfs",
    "fuse.davfs2"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Matches the folder itself or a path continuing with "/" right after it: for "/run", "/run/user"
// matches but "/running" does not. The size test keeps the index inside the path.
bool isBelow(const std::string& path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Mounts that belong to the system rather than to the user.
bool isHiddenMountPoint(const std::string& path) {
  // Tested first, because the "/run" entry below would otherwise hide the media mounts too.
  if (isBelow(path, "/run/media")) return false;
  for (std::string_view folder : {"/proc", "/sys", "/dev", "/run", "/snap", "/var/lib/docker"}) {
    if (isBelow(path, folder)) return true;
  }
  return false;
}

bool isRemovableMountPoint(const std::string& path) {
  // The sizes 7 and 11 are the lengths of "/media/" and "/run/media/", so at least one character
  // must follow the prefix.
  return (path.starts_with("/media/") && path.size() > 7) || (path.starts_with("/run/media/") && path.size() > 11);
}

std::string lastComponent(const std::filesystem::path& path) {
  // The filename of "/" is empty, which would leave the root volume without a name.
  if (path.native() == "/") return "/";
  return unicode::sanitizedUTF8(path.filename().native());
}

bool comesBefore(const Volume& a, const Volume& b) {
  if (a.isRoot != b.isRoot) return a.isRoot;
  bool aCloud = a.icon == Volume::IconHint::cloud;
  bool bCloud = b.icon == Volume::IconHint::cloud;
  // Answering false here, even when both are cloud entries, keeps this a strict ordering, which
  // the sort requires: no entry may come before its equal.
  if (aCloud) return false;
  if (bCloud) return true;
  return unicode::localizedStandardCompare(a.name, b.name) < 0;
}

}  // namespace

bool VolumeMonitor::isNetworkFileSystem(std::string_view type) { return contains(kNetworkFileSystems, type); }

MountSource MountSource::system() {
  MountSource source;
  // Each function reads the system when called, so one source serves repeated refreshes; only the
  // home folder is fixed here.
  source.mountInfo = [] { return readMountInfo(); };
  source.space = [](const std::filesystem::path& mountPoint) -> std::optional<VolumeSpace> {
    // A file bind-mounted over another (as containers do with /etc/hosts) is no volume.
    auto status = fileStatus(mountPoint);
    if (!status || !status->isDirectory()) return std::nullopt;
    auto space = volumeSpace(mountPoint);
    if (!space) return std::nullopt;
    return *space;
  };
  source.exists = [](const std::filesystem::path& path) { return fileStatus(path).has_value(); };
  source.home = homeDirectory();
  return source;
}

std::vector<Volume> VolumeMonitor::currentVolumes(const MountSource& source) {
  std::vector<Volume> volumes;
  auto text = source.mountInfo ? source.mountInfo() : std::nullopt;
  // Unreadable text counts as an empty table, so no mounts are listed, but the cloud folder can
  // still be added further down.
  std::vector<MountEntry> entries = text ? parseMountInfo(*text) : std::vector<MountEntry>{};

  // A mount point mounted over again shows the later mount only.
  std::unordered_map<std::string, std::size_t> lastAt;
  for (std::size_t index = 0; index < entries.size(); ++index) lastAt[entries[index].mountPoint.native()] = index;

  for (std::size_t index = 0; index < entries.size(); ++index) {
    const MountEntry& entry = entries[index];
    const std::string& path = entry.mountPoint.native();
    // With "/mnt/a" at indexes 1 and 2, lastAt holds 2 and index 1 is skipped. This runs before
    // the filters, so a tmpfs mounted over a disk removes that path from the list instead of
    // bringing back the covered disk.
    if (lastAt[path] != index) continue;
    bool isRoot = path == "/";
    // The root is exempt from both filters, so a system whose root is an overlay, as in
    // containers, still lists it.
    if (!isRoot && (contains(kPseudoFileSystems, entry.fileSystemType) || isHiddenMountPoint(path))) continue;
    auto space = source.space ? source.space(entry.mountPoint) : std::nullopt;
    if (!space) continue;

    Volume volume;
    volume.url = entry.mountPoint;
    volume.name = lastComponent(entry.mountPoint);
    volume.isRoot = isRoot;
    volume.isNetwork = isNetworkFileSystem(entry.fileSystemType);
    // A network mount below /media is not removable, and so not ejectable either.
    volume.isRemovable = !volume.isNetwork && isRemovableMountPoint(path);
    volume.isEjectable = volume.isRemovable;
    volume.isReadOnly = entry.hasOption("ro");
    if (isRoot) {
      volume.icon = Volume::IconHint::system;
    } else if (volume.isNetwork) {
      volume.icon = Volume::IconHint::network;
    } else if (volume.isRemovable) {
      volume.icon = Volume::IconHint::removable;
    } else {
      volume.icon = Volume::IconHint::internalDisk;
    }
    // Overrides the icon chosen above but leaves the flags alone: a loop device mounted at
    // /media/x shows as an image and stays removable and ejectable.
    if (!isRoot && entry.source.starts_with("/dev/loop")) volume.icon = Volume::IconHint::image;
    volume.totalCapacity = space->total;
    volume.availableCapacity = space->available;
    volumes.push_back(std::move(volume));
  }

  if (!source.home.empty() && source.exists) {
    std::filesystem::path cloud = source.home / "Library/Mobile Documents/com~apple~CloudDocs";
    if (source.exists(cloud)) {
      // Both capacities stay unset, as this is a folder and not a mount whose space was read.
      volumes.push_back(Volume{.url = cloud, .name = "iCloud Drive", .icon = Volume::IconHint::cloud, .isNetwork = true});
    }
  }

  // Being stable, the sort leaves volumes whose names compare equal in mount table order.
  std::stable_sort(volumes.begin(), volumes.end(), comesBefore);
  return volumes;
}

std::optional<std::int64_t> VolumeMonitor::availableCapacity(const std::filesystem::path& url) {
  auto space = volumeSpace(url);
  if (!space) return std::nullopt;
  return space->available;
}

VolumeMonitor::VolumeMonitor(Private, MountSource source) : source_(std::move(source)) {}

VolumeMonitor::~VolumeMonitor() = default;

std::shared_ptr<VolumeMonitor> VolumeMonitor::make(MountSource source) {
  auto monitor = std::make_shared<VolumeMonitor>(Private{}, std::move(source));
  // The first list is stored directly, so onChange is not called for it.
  monitor->volumes_ = currentVolumes(monitor->source_);
  std::weak_ptr<VolumeMonitor> weak = monitor;
  // The callback only queues work, so monitor state is touched on the main queue alone. It holds a
  // weak pointer, so neither the watch nor a queued block keeps the monitor alive.
  auto watch = watchMountTable([weak] {
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->mountTableChanged();
    });
  });
  // Without a watch the monitor is still returned with its first list, but then changes only when
  // refresh is called.
  if (watch) monitor->watch_ = std::move(*watch);
  return monitor;
}

void VolumeMonitor::mountTableChanged() {
  // Later changes join the delay already running and do not restart it: events at 0, 0.2 and 0.4 s
  // lead to one refresh about 0.5 s after the first. A steady stream of mounts therefore cannot
  // postpone the refresh forever.
  if (pending_) return;
  pending_ = true;
  std::weak_ptr<VolumeMonitor> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(coalesceSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before refreshing, so a change reported from here on starts a new delay.
    self->pending_ = false;
    self->refresh();
  });
}

void VolumeMonitor::refresh() {
  auto fresh = currentVolumes(source_);
  // The comparison includes the capacities, so a change in free space alone also counts as a new
  // list.
  if (fresh == volumes_) return;
  // Stored before the call, so a handler that asks for volumes() sees the new list.
  volumes_ = std::move(fresh);
  if (onChange) onChange(volumes_);
}

std::optional<Volume> VolumeMonitor::volume(const std::filesystem::path& url) const {
  const std::string path = standardizedPath(url).native();
  const Volume* best = nullptr;
  for (const auto& volume : volumes_) {
    const std::string& root = volume.url.native();
    // The root "/" already ends in a slash, so any absolute path below it matches without a
    // further one. For "/media/usb/a" both "/" and "/media/usb" hold, and the longer wins;
    // "/media/usb2" is not held by "/media/usb".
    bool holds = path == root || (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
    if (holds && (!best || root.size() > best->url.native().size())) best = &volume;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace sorvex
