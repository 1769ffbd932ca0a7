#include "SorvexCore/Platform/CgroupHome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorvex {
namespace {

struct FolderCase {
  std::string mountRoot;
  std::string cgroupPath;
  std::optional<std::string> folder;
};

// Roots longer than a short string's inline buffer, as delegated session cgroups are, show a
// view of the root that outlives its text.
TEST(CgroupHomeTest, TheOwnCgroupIsFoundBelowTheMountsRoot) {
  const std::string session = "/user.slice/user-1000.slice/user@1000.service/app.slice";
  const FolderCase cases[] = {
      {"/", "/user.slice/run", "/sys/fs/cgroup/user.slice/run"},
      {"/", "/", "/sys/fs/cgroup/"},
      {session, session, "/sys/fs/cgroup"},
      {session, session + "/sorvex.scope", "/sys/fs/cgroup/sorvex.scope"},
      {session, session + "x/sorvex.scope", std::nullopt},
      {session, "/user.slice", std::nullopt},
      {session, "/system.slice/other.service", std::nullopt},
  };
  for (const auto& row : cases) {
    MountEntry mount;
    mount.mountPoint = "/sys/fs/cgroup";
    mount.root = row.mountRoot;
    mount.fileSystemType = "cgroup2";
    EXPECT_EQ(CgroupHome::folderIn(mount, row.cgroupPath), row.folder) << row.mountRoot << " " << row.cgroupPath;
  }
}

}  // namespace
}  // namespace sorvex
