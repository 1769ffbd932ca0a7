/*
 * Checks the reading of mount tables in the form of /proc/self/mountinfo: text goes through
 * parseMountInfo into MountEntry values, which then answer questions about their options and
 * overlay layers. The parsing tests work on fixed strings and need no mounts. The last two use the
 * running system: one reads the real table and asks for a volume's size, the other mounts a tmpfs
 * to wake a watch and is skipped where mounting fails.
 */
#include "SorvexCore/Platform/MountTable.h"

#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

TEST(MountTableTest, ParsesEachFieldByItsPlace) {
  struct Case {
    const char* line;
    std::optional<MountEntry> expected;  // none: the line is skipped
  };
  // Takes its arguments in the order the fields stand in a line, so that a case can be compared
  // with its text from left to right. The second number (35 in the first case) and the optional
  // fields before the dash, such as master:1, have no place in the expected entry.
  auto entry = [](std::uint64_t id, std::uint64_t device, std::string root, std::string point, std::string options, std::string type,
                  std::string source, std::string super) {
    return MountEntry{.id = id,
                      .mountPoint = std::move(point),
                      .root = std::move(root),
                      .device = device,
                      .fileSystemType = std::move(type),
                      .source = std::move(source),
                      .mountOptions = std::move(options),
                      .superOptions = std::move(super)};
  };
  // An escape is a backslash and three octal digits: \040 is 32, a space, and \134 is 92, the
  // backslash itself. Fields end at each single space, so two spaces in a row hold an empty field.
  // A line may stop after its source, which leaves the super options empty, but one that stops
  // after the type is skipped. So is one whose number has a stray character, as in 0:1x or 4x.
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue",
       entry(36, makedev(98, 0), "/mnt1", "/mnt/parent dir", "rw,noatime", "ext3", "/dev/root", "rw,errors=continue")},
      // mount -t tmpfs "" /mnt: the kernel writes the empty source as an empty field.
      {"41 22 0:50 / /mnt rw,relatime shared:30 - tmpfs  rw,size=64k",
       entry(41, makedev(0, 50), "/", "/mnt", "rw,relatime", "tmpfs", "", "rw,size=64k")},
      {"42 22 0:51 / /empty rw - tmpfs  ro", entry(42, makedev(0, 51), "/", "/empty", "rw", "tmpfs", "", "ro")},
      {"37 35 0:5 /a\\134b /tab\\011and\\012feed ro - tmpfs tmp\\040fs rw",
       entry(37, makedev(0, 5), "/a\\b", "/tab\tand\nfeed", "ro", "tmpfs", "tmp fs", "rw")},
      // What is not a whole escape stays as written.
      {"43 22 0:52 / /odd\\04 rw - tmpfs a\\9x rw", entry(43, makedev(0, 52), "/", "/odd\\04", "rw", "tmpfs", "a\\9x", "rw")},
      {"44 22 259:65536 /sub /data rw - btrfs /dev/nvme0n1p2 rw",
       entry(44, makedev(259, 65536), "/sub", "/data", "rw", "btrfs", "/dev/nvme0n1p2", "rw")},
      {"40 35 0:8 / /last rw - nfs4 server:/export", entry(40, makedev(0, 8), "/", "/last", "rw", "nfs4", "server:/export", "")},
      {"garbage line", std::nullopt},
      {"", std::nullopt},
      {"38 35 0:6 / relative rw - ext4 /dev/x rw", std::nullopt},
      {"39 35 0:7 / /no-separator rw ext4 /dev/y rw", std::nullopt},
      {"45 22 0:53 / /short rw - tmpfs", std::nullopt},
      {"46 22 x:1 / /bad-device rw - tmpfs tmpfs rw", std::nullopt},
      {"47 22 0:1x / /bad-device rw - tmpfs tmpfs rw", std::nullopt},
      {"4x 22 0:1 / /bad-id rw - tmpfs tmpfs rw", std::nullopt},
  };
  // Collects the same lines into one table, to show that a skipped line does not take its
  // neighbours with it and that entries keep the order of their lines.
  std::string table;
  std::vector<MountEntry> expected;
  for (const auto& c : cases) {
    // The line is passed without a line feed, so text that ends in an unfinished line must still
    // yield its entry.
    auto parsed = parseMountInfo(c.line);
    if (c.expected) {
      EXPECT_EQ(parsed, std::vector<MountEntry>{*c.expected}) << c.line;
      expected.push_back(*c.expected);
    } else {
      EXPECT_TRUE(parsed.empty()) << c.line;
    }
    table += std::string(c.line) + "\n";
  }
  EXPECT_EQ(parseMountInfo(table), expected);
}

TEST(MountTableTest, OptionsAreLookedUpInBothLists) {
  auto entries = parseMountInfo("36 35 98:0 / /m rw,noatime - ext3 /dev/root ro,errors=continue\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].hasOption("noatime"));
  EXPECT_TRUE(entries[0].hasOption("ro"));  // read-only file system, read-write mount
  // An option matches only as a whole: atime is not found inside noatime, nor errors in
  // errors=continue.
  EXPECT_FALSE(entries[0].hasOption("atime"));
  EXPECT_FALSE(entries[0].hasOption("errors"));
}

TEST(MountTableTest, AnOverlayNamesItsLayers) {
  // Layers are expected in the order the options name them, with the upper and work folders
  // counted among them. A plain colon parts two names, and "::" leaves no empty name between them.
  // The comma written as \054 belongs to the name and must not end the option:
  // /with\054comma\040space gives the single layer "/with,comma space".
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"lowerdir=/l1:/l2,upperdir=/u,workdir=/w", {"/l1", "/l2", "/u", "/w"}},
      {"rw,lowerdir=/a\\:b::/data,redirect_dir=on", {"/a:b", "/data"}},  // "\:" in a name, "::" data layers
      {"lowerdir=/with\\054comma\\040space,xino=off", {"/with,comma space"}},
      {"lowerdir+=/x,lowerdir+=/y,datadir+=/z", {"/x", "/y", "/z"}},
      {"rw,index=off", {}},
  };
  for (const auto& [options, layers] : cases) {
    SCOPED_TRACE(options);
    auto entries = parseMountInfo("40 35 0:50 / /o rw - overlay overlay " + std::string(options) + "\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].layers(), layers);
  }
  auto other = parseMountInfo("40 35 0:50 / /o rw - tmpfs lowerdir=/x rw\n");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(other[0].layers().empty());
}

// The real table differs between machines, so this asks only for an entry mounted at / and a total
// size above zero. A folder that does not exist must give no value rather than a size of zero.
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
  // Atomic because the watch calls back from its own thread while this one polls. It is declared
  // before the watch, and so outlives it, since the callback holds a reference.
  std::atomic<int> changes = 0;
  auto watch = watchMountTable([&] { ++changes; });
  ASSERT_TRUE(watch.has_value());
  // The watch must already be running here, as this mount is the change it has to notice.
  if (::mount("sorvex-test", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN";
  }
  // Polling stops at the first change or after kPatience seconds. Either way the tmpfs is
  // unmounted before the temporary folder is cleaned up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
  while (changes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::umount2(dir.path().c_str(), MNT_DETACH);
  // Unmounting changes the table too, so the count may be more than one by now.
  EXPECT_GT(changes, 0);
  watch->reset();  // stops and joins its thread
}

}  // namespace
}  // namespace sorvex
