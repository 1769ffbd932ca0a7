#include "SorvexCore/Platform/MountTable.h"

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

TEST(MountTableTest, ParsesMountInfoLines) {
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "37 35 0:5 / /tab\\011and\\134back ro - tmpfs tmp\\040fs rw\n"
      "garbage line\n"
      "38 35 0:6 / relative rw - ext4 /dev/x rw\n"
      "39 35 0:7 / /no-separator rw ext4 /dev/y rw\n"
      "40 35 0:8 / /last rw - nfs4 server:/export ro";
  auto entries = parseMountInfo(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 36u);
  EXPECT_EQ(entries[2].id, 40u);
  EXPECT_EQ(entries[0].mountPoint, "/mnt/parent dir");
  EXPECT_EQ(entries[0].root, "/mnt1");
  EXPECT_EQ(entries[0].fileSystemType, "ext3");
  EXPECT_EQ(entries[0].source, "/dev/root");
  EXPECT_EQ(entries[0].mountOptions, "rw,noatime");
  EXPECT_EQ(entries[0].superOptions, "rw,errors=continue");
  EXPECT_FALSE(entries[0].hasOption("ro"));
  EXPECT_TRUE(entries[0].hasOption("noatime"));
  EXPECT_FALSE(entries[0].hasOption("atime"));

  EXPECT_EQ(entries[1].mountPoint, "/tab\tand\\back");
  EXPECT_EQ(entries[1].source, "tmp fs");
  EXPECT_TRUE(entries[1].hasOption("ro"));
  EXPECT_TRUE(entries[2].hasOption("ro"));  // read-only file system, read-write mount
}

TEST(MountTableTest, ReadsThisProcessTable) {
  auto text = readMountInfo();
  ASSERT_TRUE(text.has_value());
  auto entries = parseMountInfo(*text);
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const MountEntry& e) { return e.mountPoint == "/"; }));
  auto space = volumeSpace("/");
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0);
  EXPECT_FALSE(volumeSpace("/no/such/folder").has_value());
}

TEST(MountTableTest, WatchNoticesAMount) {
  testing::TempDir dir;
  std::atomic<int> changes = 0;
  auto watch = watchMountTable([&] { ++changes; });
  ASSERT_TRUE(watch.has_value());
  if (::mount("sorvex-test", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (changes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_GT(changes, 0);
  watch->reset();  // stops and joins its thread
}

}  // namespace
}  // namespace sorvex
