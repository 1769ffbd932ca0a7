/*
 * Checks how mount table text turns into the list of volumes, how a path is matched to its volume
 * and when a change is reported. Most tests inject a MountSource whose functions answer from a
 * string, so the results do not depend on the machine. The source reads that string on each call,
 * which lets a test edit the table between refreshes. The last test alone reads the real system.
 */
#include "SorvexCore/FileSystem/VolumeMonitor.h"

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// Builds one line in the layout of /proc/self/mountinfo: id, parent, device, root, mount point,
// options, an optional field, a dash, then type, source and superblock options. The closing "rw"
// is fixed, so a read-only mount is expressed only through the options argument.
std::string mountLine(int id, const std::string& mountPoint, const std::string& type, const std::string& source,
                      const std::string& options = "rw,relatime") {
  return std::to_string(id) + " 1 8:" + std::to_string(id) + " / " + mountPoint + " " + options +
         " shared:1 - " + type + " " + source + " rw\n";
}

struct FakeTable {
  std::string text;
  MountSource source() {
    MountSource source;
    // Captures this, so the table must outlive the source and a monitor made from it, and must
    // stay at its address.
    source.mountInfo = [this] { return std::optional(text); };
    source.space = [](const fs::path& path) -> std::optional<VolumeSpace> {
      if (path.native().find("unreadable") != std::string::npos) return std::nullopt;
      // The free space is the length of the path, which ties each answer to the path asked for:
      // "/" gives 1.
      return VolumeSpace{1000, static_cast<std::int64_t>(path.native().size())};
    };
    source.exists = [](const fs::path&) { return false; };
    return source;
  }
};

std::vector<std::string> names(const std::vector<Volume>& volumes) {
  std::vector<std::string> result;
  for (const auto& v : volumes) result.push_back(v.name);
  return result;
}

// Spaces in mount points are written as octal \040, so the first entry reads "Disk 10" and the
// seventh "Disk 2". The root stands in the middle and "/home" appears twice, so neither the order
// nor the uniqueness can come from the table.
const std::string kTable = mountLine(20, "/media/user/Disk\\04010", "ext4", "/dev/sdc1") +
                           mountLine(21, "/proc", "proc", "proc") +
                           mountLine(22, "/sys/fs/cgroup", "cgroup2", "cgroup2") +
                           mountLine(23, "/run/user/1000", "tmpfs", "tmpfs") +
                           mountLine(24, "/dev/shm", "tmpfs", "tmpfs") +
                           mountLine(25, "/", "ext4", "/dev/sda1") +
                           mountLine(26, "/media/user/Disk\\0402", "vfat", "/dev/sdb1", "ro,nosuid") +
                           mountLine(27, "/mnt/share", "nfs4", "server:/export") +
                           mountLine(28, "/mnt/windows", "cifs", "//host/share") +
                           mountLine(29, "/home", "btrfs", "/dev/sda2") +
                           mountLine(30, "/mnt/image", "iso9660", "/dev/loop3", "ro") +
                           mountLine(31, "/snap/core/1", "squashfs", "/dev/loop4", "ro") +
                           mountLine(32, "/mnt/unreadable", "ext4", "/dev/sdd1") +
                           mountLine(33, "/run/media/user/Stick", "exfat", "/dev/sde1") +
                           mountLine(34, "/home", "xfs", "/dev/sdf1");

TEST(VolumeMonitorTest, VolumesFromAnInjectedMountTable) {
  FakeTable table{kTable};
  auto volumes = VolumeMonitor::currentVolumes(table.source());
  EXPECT_EQ(names(volumes), (std::vector<std::string>{"/", "Disk 2", "Disk 10", "home", "image", "share", "Stick", "windows"}));

  const Volume& root = volumes[0];
  EXPECT_TRUE(root.isRoot);
  EXPECT_EQ(root.icon, Volume::IconHint::system);
  EXPECT_EQ(root.url, "/");
  EXPECT_EQ(root.totalCapacity, 1000);
  EXPECT_EQ(root.availableCapacity, 1);

  const Volume& disk2 = volumes[1];
  EXPECT_EQ(disk2.url, "/media/user/Disk 2");
  EXPECT_TRUE(disk2.isReadOnly);
  EXPECT_TRUE(disk2.isRemovable);
  EXPECT_TRUE(disk2.isEjectable);
  EXPECT_EQ(disk2.icon, Volume::IconHint::removable);
  EXPECT_FALSE(volumes[2].isReadOnly);

  const Volume& home = volumes[3];  // mounted over: the later mount shows
  EXPECT_EQ(home.icon, Volume::IconHint::internalDisk);
  EXPECT_FALSE(home.isRemovable);
  EXPECT_EQ(volumes[4].icon, Volume::IconHint::image);
  for (const Volume* network : {&volumes[5], &volumes[7]}) {
    EXPECT_TRUE(network->isNetwork) << network->name;
    EXPECT_EQ(network->icon, Volume::IconHint::network);
    EXPECT_FALSE(network->isRemovable);
  }
  EXPECT_TRUE(volumes[6].isRemovable);
}

// "iCloud Drive" would precede "zzz" by name, so its last place shows that it is added outside the
// name order. It needs no line in the mount table, only a folder that exists under the home
// directory.
TEST(VolumeMonitorTest, CloudDriveGoesLast) {
  FakeTable table{mountLine(1, "/", "ext4", "/dev/sda1") + mountLine(2, "/mnt/zzz", "ext4", "/dev/sdb1")};
  MountSource source = table.source();
  source.home = "/home/someone";
  source.exists = [](const fs::path& path) { return path == "/home/someone/Library/Mobile Documents/com~apple~CloudDocs"; };
  auto volumes = VolumeMonitor::currentVolumes(source);
  ASSERT_EQ(names(volumes), (std::vector<std::string>{"/", "zzz", "iCloud Drive"}));
  EXPECT_EQ(volumes[2].icon, Volume::IconHint::cloud);
  EXPECT_TRUE(volumes[2].isNetwork);
  EXPECT_FALSE(volumes[2].totalCapacity.has_value());
}

// The deepest mount point that contains the path wins, matched by whole components:
// "/Volumes/Backup Old" shares leading characters with "/Volumes/Backup" but belongs to the root.
// The ".." is resolved before matching.
TEST(VolumeMonitorTest, VolumeContainingAPath) {
  FakeTable table{mountLine(1, "/", "ext4", "/dev/sda1") + mountLine(2, "/Volumes/Backup", "ext4", "/dev/sdb1") +
                  mountLine(3, "/Volumes/Backup/inner", "ext4", "/dev/sdc1")};
  auto monitor = VolumeMonitor::make(table.source());
  ASSERT_EQ(monitor->volumes().size(), 3u);
  EXPECT_EQ(monitor->volume("/Volumes/Backup Old/file")->url, "/");
  EXPECT_EQ(monitor->volume("/Volumes/Backup")->url, "/Volumes/Backup");
  EXPECT_EQ(monitor->volume("/Volumes/Backup/x/../y")->url, "/Volumes/Backup");
  EXPECT_EQ(monitor->volume("/Volumes/Backup/inner/deep")->url, "/Volumes/Backup/inner");
  EXPECT_EQ(monitor->volume("/etc")->url, "/");

  // With no mounts there is not even a root to fall back on, so the answer is empty.
  FakeTable none{""};
  EXPECT_FALSE(VolumeMonitor::make(none.source())->volume("/etc").has_value());
}

TEST(VolumeMonitorTest, RefreshReportsOnlyChanges) {
  FakeTable table{mountLine(1, "/", "ext4", "/dev/sda1")};
  auto monitor = VolumeMonitor::make(table.source());
  int changes = 0;
  std::vector<Volume> seen;
  monitor->onChange = [&](const std::vector<Volume>& volumes) {
    ++changes;
    seen = volumes;
  };
  // make has already read this table, so an unchanged one must not trigger the callback.
  monitor->refresh();
  EXPECT_EQ(changes, 0);
  table.text += mountLine(2, "/media/me/USB", "vfat", "/dev/sdb1");
  monitor->refresh();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(names(seen), (std::vector<std::string>{"/", "USB"}));
  EXPECT_EQ(monitor->volumes(), seen);
  // The new list has become the baseline, so a second refresh stays silent.
  monitor->refresh();
  EXPECT_EQ(changes, 1);
}

TEST(VolumeMonitorTest, IconHintRawValues) {
  // Each hint must survive the trip to its raw value and back, so two hints cannot share one. The
  // lookup is case-sensitive, as the last check shows.
  for (Volume::IconHint icon : allCases<Volume::IconHint>()) EXPECT_EQ(fromRaw<Volume::IconHint>(rawValue(icon)), icon);
  EXPECT_EQ(allCases<Volume::IconHint>().size(), 8u);
  EXPECT_EQ(rawValue(Volume::IconHint::internalDisk), "internalDisk");
  EXPECT_FALSE(fromRaw<Volume::IconHint>("InternalDisk").has_value());
}

// Runs against the machine's own mounts, so it asserts only what holds wherever the root is
// mounted and its space can be read.
TEST(VolumeMonitorTest, TheSystemTableHasTheRoot) {
  auto volumes = VolumeMonitor::currentVolumes();
  ASSERT_FALSE(volumes.empty());
  EXPECT_TRUE(volumes.front().isRoot);
  EXPECT_TRUE(VolumeMonitor::availableCapacity("/").has_value());
  EXPECT_FALSE(VolumeMonitor::availableCapacity("/no/such/place").has_value());
}

}  // namespace
}  // namespace sorvex
