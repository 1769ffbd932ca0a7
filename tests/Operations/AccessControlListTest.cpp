// POSIX ACLs travel with copies and moves as cp -a carries them, on every road a copy takes; where
// the destination refuses them, the copy's rights are never wider than the source's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "OperationTestSupport.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "Support/SeparateRun.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

constexpr const char* kAccess = "system.posix_acl_access";
constexpr const char* kDefault = "system.posix_acl_default";

// One entry of an ACL in the kernel's form.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;
};
constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// The xattr value of an ACL: a version 2 header, then the entries (in the kernel's order: by tag,
// then id), all little-endian.
std::string aclValue(const std::vector<AclEntry>& entries) {
  std::string value;
  auto little = [&](std::uint32_t number, int width) {
    for (int i = 0; i < width; ++i) value.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
  };
  little(2, 4);
  for (const auto& entry : entries) {
    little(entry.tag, 2);
    little(entry.permissions, 2);
    little(entry.id, 4);
  }
  return value;
}

// The 0640 file of the report: a named user may read and write it, so its mode shows the mask, 0660.
std::vector<AclEntry> namedWriter() {
  return {{kOwner, 6}, {kUser, 6, 65534}, {kOwningGroup, 4}, {kMask, 6}, {kOther, 0}};
}

std::vector<AclEntry> folderDefaults() {
  return {{kOwner, 7}, {kOwningGroup, 5}, {kGroup, 7, 65534}, {kMask, 7}, {kOther, 0}};
}

std::optional<std::string> aclOf(const fs::path& path, const char* name) {
  std::string value(512, '\0');
  ssize_t length = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (length < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(length));
  return value;
}

bool setAcl(const fs::path& path, const char* name, const std::vector<AclEntry>& entries) {
  const std::string value = aclValue(entries);
  return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// What a copy must show of an item: its mode and both ACLs.
void expectSameAccess(const fs::path& copy, const fs::path& original) {
  EXPECT_EQ(permissionsOf(copy), permissionsOf(original)) << copy;
  EXPECT_EQ(aclOf(copy, kAccess), aclOf(original, kAccess)) << copy;
  EXPECT_EQ(aclOf(copy, kDefault), aclOf(original, kDefault)) << copy;
}

// The tmpfs that scripts/test mounts for the run, else /dev/shm when it is another file system.
std::optional<fs::path> otherFileSystem(const fs::path& here) {
  auto device = [](const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
  };
  if (const char* given = std::getenv("SORVEX_TEST_SECOND_FS"); given && *given) return fs::path(given);
  if (device("/dev/shm") != 0 && device("/dev/shm") != device(here)) return fs::path("/dev/shm");
  return std::nullopt;
}

class AccessControlListTest : public testing::OperationTest {
 protected:
  void SetUp() override {
    auto probe = dir.write("probe");
    if (!setAcl(probe, kAccess, namedWriter())) GTEST_SKIP() << "the temporary folder's file system keeps no ACLs";
  }
  void TearDown() override {
    if (!elsewhere.empty()) fs::remove_all(elsewhere);
  }
  // A folder of ours on another file system that keeps ACLs; empty when there is none.
  fs::path makeElsewhere() {
    if (!elsewhere.empty()) return elsewhere;
    auto other = otherFileSystem(dir.path());
    if (!other) return {};
    std::string pattern = (*other / "sorvex-acl-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    elsewhere = pattern;
    if (!setAcl(elsewhere, kDefault, folderDefaults())) return {};
    ::lremovexattr(elsewhere.c_str(), kDefault);
    return elsewhere;
  }
  // A file, a FIFO and a folder (with a file inside) with ACLs, under `name`.
  fs::path makeSources(const std::string& name) {
    auto folder = dir.mkdir("src/" + name);
    auto file = dir.write("src/" + name + "/file", "data");
    EXPECT_EQ(::chmod(file.c_str(), 0640), 0);
    EXPECT_TRUE(setAcl(file, kAccess, namedWriter()));
    EXPECT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(setAcl(folder / "fifo", kAccess, namedWriter()));
    auto inner = dir.mkdir("src/" + name + "/inner");
    EXPECT_TRUE(setAcl(inner, kAccess, {{kOwner, 7}, {kUser, 7, 65534}, {kOwningGroup, 5}, {kMask, 7}, {kOther, 0}}));
    EXPECT_TRUE(setAcl(inner, kDefault, folderDefaults()));
    dir.write("src/" + name + "/inner/deep", "deep");
    EXPECT_TRUE(setAcl(folder, kDefault, folderDefaults()));
    return folder;
  }
  fs::path elsewhere;
};

// Every road of a copy carries them: in-kernel copy, a verified copy built under a hidden name, a
// replacement, folders, special files, and across file systems the plain reads and the move.
TEST_F(AccessControlListTest, CopiesAndMovesKeepThemAsCpDoes) {
  struct Road {
    std::string name;
    bool move = false;
    bool verify = false;
    bool elsewhere = false;
    ConflictPolicy policy = ConflictPolicy::ask;
  };
  const Road roads[] = {
      {"copy"}, {"verified", false, true}, {"moved-merge", true}, {"replaced", false, false, false, ConflictPolicy::overwrite},
      {"copied-across", false, false, true}, {"moved-across", true, false, true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fs::path into = dir.mkdir("dst-" + road.name);
    if (road.elsewhere) {
      if (makeElsewhere().empty()) continue;  // no second file system with ACLs here
      into = elsewhere / road.name;
      fs::create_directory(into);
    }
    auto source = makeSources(road.name);
    // The reference, made before the move takes the source away.
    const fs::path reference = dir / ("reference-" + road.name);
    auto copied = testing::runShell("cp -a '" + source.string() + "' '" + reference.string() + "'");
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    if (road.move && !road.elsewhere) dir.mkdir("dst-" + road.name + "/" + road.name);  // a merge: copy and delete
    if (road.policy == ConflictPolicy::overwrite) {
      dir.write("dst-" + road.name + "/" + road.name + "/file", "old");
    }
    auto request = road.move ? FileOperationRequest::move({source}, into, road.policy)
                             : testing::copyRequest({source}, into, road.policy, road.verify);
    auto operation = run(std::move(request));
    EXPECT_EQ(operation->state(), OperationState::finished());
    EXPECT_TRUE(operation->errors().empty());
    const fs::path made = into / road.name;
    for (const char* item : {".", "file", "fifo", "inner", "inner/deep"}) expectSameAccess(made / item, reference / item);
    EXPECT_EQ(readFile(made / "file"), "data");
    EXPECT_EQ(permissionsOf(made / "file"), 0660u);
    EXPECT_EQ(aclOf(made / "file", kAccess), aclValue(namedWriter()));
  }
}

// A folder with a default ACL hands one to every item made in it; a copy of an item without one
// is its source's mode and nothing more, as with cp -a.
TEST_F(AccessControlListTest, AnACLInheritedFromTheDestinationGoesWhenTheSourceHasNone) {
  auto file = dir.write("src/plain", "plain");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto folder = dir.mkdir("src/folder");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  auto into = dir.mkdir("dst");
  ASSERT_TRUE(setAcl(into, kDefault, folderDefaults()));
  auto reference = dir.mkdir("reference");
  ASSERT_TRUE(setAcl(reference, kDefault, folderDefaults()));
  auto copied = testing::runShell("cp -a '" + file.string() + "' '" + folder.string() + "' '" + reference.string() + "'");
  ASSERT_EQ(copied.exitCode, 0) << copied.err;

  auto operation = run(testing::copyRequest({file, folder}, into, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  for (const char* name : {"plain", "folder"}) {
    expectSameAccess(into / name, reference / name);
    EXPECT_EQ(aclOf(into / name, kAccess), std::nullopt) << name;
    EXPECT_EQ(aclOf(into / name, kDefault), std::nullopt) << name;
  }
  EXPECT_EQ(permissionsOf(into / "plain"), 0600u);
  EXPECT_EQ(permissionsOf(into / "folder"), 0700u);
}

// Copies each of ITEMS ("d" or "f" for a folder or a file, then its name, one a line) from SOURCE
// onto a ramfs mounted at MOUNT and reports the mode each copy got (07777 for none). It runs in a
// program of its own with a mount namespace of its own, so that the mount never reaches the test's.
int copyOntoRamfs() {
  const fs::path mountPoint = testing::separateValue("MOUNT");
  if (::mount("sorvex-test", mountPoint.c_str(), "ramfs", 0, nullptr) != 0) return 2;
  const fs::path sources = testing::separateValue("SOURCE");
  FileManager& files = SystemFileManager::shared();
  std::istringstream items(testing::separateValue("ITEMS"));
  for (std::string item; std::getline(items, item);) {
    const bool folder = item.front() == 'd';
    const fs::path source = sources / item.substr(1);
    const fs::path target = mountPoint / item.substr(1);
    bool made = folder ? files.createDirectory(target) && files.copyMetadata(source, target)
                       : files.copyItem(source, target, [](std::int64_t) { return true; }).has_value();
    struct stat status {};
    mode_t mode = made && ::lstat(target.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
    if (::write(testing::separateReports(), &mode, sizeof mode) != sizeof mode) return 3;
  }
  return 0;
}

[[maybe_unused]] const bool kCopyOntoRamfsRegistered = testing::registerSeparateWork("copy-onto-ramfs", copyOntoRamfs);

// A destination whose file system refuses ACLs (a ramfs, mounted in a mount namespace of a child's
// own) loses the named entries; the owning group then gets what the ACL let it do, never the mask.
TEST_F(AccessControlListTest, WhereTheDestinationRefusesThemNoRightWidens) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Row {
    const char* name;
    bool folder;
    mode_t mode;
    std::vector<AclEntry> acl;
    mode_t made;
  };
  const Row rows[] = {
      {"named-writer", false, 0640, namedWriter(), 0640},
      {"mask-narrower", false, 0660, {{kOwner, 6}, {kOwningGroup, 6}, {kGroup, 6, 65534}, {kMask, 4}, {kOther, 4}}, 0644},
      {"group-narrower", false, 0600, {{kOwner, 6}, {kUser, 7, 65534}, {kOwningGroup, 0}, {kMask, 7}, {kOther, 0}}, 0600},
      {"folder", true, 0750, {{kOwner, 7}, {kUser, 7, 65534}, {kOwningGroup, 5}, {kMask, 7}, {kOther, 0}}, 0750},
      {"setgid-folder", true, 02750, {{kOwner, 7}, {kOwningGroup, 1}, {kGroup, 7, 65534}, {kMask, 7}, {kOther, 0}}, 02710},
  };
  auto mountPoint = dir.mkdir("ramfs");
  for (const Row& row : rows) {
    auto source = row.folder ? dir.mkdir(std::string("src/") + row.name) : dir.write(std::string("src/") + row.name, "x");
    ASSERT_EQ(::chmod(source.c_str(), row.mode), 0);
    ASSERT_TRUE(setAcl(source, kAccess, row.acl));
  }
  std::string items;
  for (const Row& row : rows) items += std::string(row.folder ? "d" : "f") + row.name + "\n";
  testing::SeparateWorker copier(
      {{"SOURCE", (dir / "src").string()}, {"MOUNT", mountPoint.string()}, {"ITEMS", items}},
      testing::Mounts::ownNamespace, "copy-onto-ramfs");
  ASSERT_TRUE(copier.started());
  for (const Row& row : rows) {
    mode_t made = 0;
    ASSERT_TRUE(copier.read(&made, sizeof made)) << "the copier could not mount";
    EXPECT_EQ(made, row.made) << row.name;
  }
  const int status = copier.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace sorvex
