/*
 * Checks how cloud providers are recognised from paths and folder names, how a storage folder is
 * turned into a list of accounts, and how a provider's application is found, started and seen
 * running. The naming tests are tables of input and expected result. The others build real
 * folders, links and a real child process in a temporary directory, and steer the code through the
 * HOME variable and a shared manual clock. That clock decides when the cached list of running
 * programs is read again, so the last test depends on the order of its steps.
 */
#include "SorvexCore/Integrations/CloudProvider.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "Support/ScopedEnv.h"
#include "SorvexCore/FileSystem/ListingToken.h"
#include "SorvexCore/Integrations/CloudFiles.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Reduces a provider to its id so the tables can compare plain strings; no provider stays nullopt
// instead of becoming an empty string.
std::optional<std::string> providerID(const std::optional<CloudProvider>& provider) {
  if (!provider) return std::nullopt;
  return provider->id;
}

TEST(CloudProviderTest, PathsAndFolderNames) {
  struct Case {
    const char* path;
    std::optional<std::string> provider;
    bool cloudLocation;
  };
  // The two results are independent: CloudStorage itself, or a folder in it with an unknown name,
  // is a cloud location without a provider. Names match as whole components, so "Mobile
  // Documentsx" fails, and case counts, so "dropbox" has no provider. "Box-Work/../Dropbox" gives
  // dropbox because the ".." is resolved first. Where both kinds of folder occur in one path,
  // icloud wins in either order.
  const std::vector<Case> table = {
      {"relative/Library/CloudStorage/Dropbox/x", std::nullopt, false},
      {"/Users/a/Library/Mobile Documents", "icloud", true},
      {"/Users/a/Library/Mobile Documents/com~apple~CloudDocs/x.txt", "icloud", true},
      {"/Users/a/Library/Mobile Documentsx", std::nullopt, false},
      {"/Users/a/Library/CloudStorage", std::nullopt, true},
      {"/Users/a/Library/CloudStorage/", std::nullopt, true},
      {"/Users/a/Library/CloudStorage/OneDrive-Personal/Documents/x.docx", "onedrive", true},
      {"/Users/a/Library/CloudStorage/GoogleDrive-Work/My Drive/x", "googledrive", true},
      {"/Users/a/Library/CloudStorage/dropbox/x", std::nullopt, true},
      {"/Users/a/Library/CloudStorage/Dropbox", "dropbox", true},
      {"/Users/a/Library/CloudStorage/Box-Work/../Dropbox/x", "dropbox", true},
      {"/Users/a/Library/CloudStorage/Box/Library/Mobile Documents/x", "icloud", true},
      {"/Users/a/Library/Mobile Documents/Library/CloudStorage/Box/x", "icloud", true},
      {"/home/a/Documents/x", std::nullopt, false},
  };
  for (const auto& row : table) {
    EXPECT_EQ(providerID(CloudProvider::forPath(row.path)), row.provider) << row.path;
    EXPECT_EQ(CloudFiles::isCloudLocation(row.path), row.cloudLocation) << row.path;
  }

  // After the prefix the name must end or go on with a hyphen or a space: "Box-Work" and "Box
  // Work" are box, "Boxes" is nothing. "Google Drive" fails because the folder prefix is
  // "GoogleDrive", without the space.
  const std::vector<std::pair<const char*, std::optional<std::string>>> names = {
      {"Box", "box"},          {"Box-Work", "box"},           {"Box Work", "box"},
      {"Boxes", std::nullopt}, {"", std::nullopt},            {"OneDrive-Personal", "onedrive"},
      {"OneDrive - Work", "onedrive"}, {"OneDriveX", std::nullopt}, {"onedrive-x", std::nullopt},
      {"GoogleDrive-a@b.c", "googledrive"}, {"Google Drive", std::nullopt}, {"Dropbox", "dropbox"},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(providerID(CloudProvider::forFolderName(name)), id) << name;

  // The part after the prefix goes in parentheses once its separator is removed, so " - Work"
  // becomes "(Work)". "Dropbox-" leaves nothing after the separator and gets no parentheses.
  // Without a provider the folder name itself is the title.
  const std::vector<std::pair<const char*, const char*>> titles = {
      {"OneDrive-Personal", "OneDrive (Personal)"}, {"OneDrive - Work", "OneDrive (Work)"},
      {"GoogleDrive-Work", "Google Drive (Work)"}, {"Dropbox", "Dropbox"},
      {"Dropbox-", "Dropbox"},                      {"Box-Box", "Box (Box)"},
      {"Shared", "Shared"},
  };
  for (const auto& [folder, title] : titles) {
    CloudProvider::Account account{CloudProvider::forFolderName(folder), fs::path("/s") / folder};
    EXPECT_EQ(account.title(), title) << folder;
  }
}

TEST(CloudProviderTest, Rows) {
  // Comparing vectors fixes the order as well as the content. iCloud Drive is not in the list; it
  // has no bundle ID either.
  EXPECT_EQ(CloudProvider::connectable(), (std::vector<CloudProvider>{CloudProvider::oneDrive(), CloudProvider::googleDrive(),
                                                                       CloudProvider::dropbox(), CloudProvider::box()}));
  EXPECT_EQ(CloudProvider::googleDrive().appName, "Google Drive");
  EXPECT_EQ(CloudProvider::googleDrive().folderPrefix, "GoogleDrive");
  EXPECT_EQ(CloudProvider::oneDrive().bundleID(), "com.microsoft.OneDrive-mac");
  EXPECT_EQ(CloudProvider::iCloudDrive().bundleID(), std::nullopt);
  for (const auto& provider : CloudProvider::connectable()) EXPECT_TRUE(provider.installURL) << provider.id;
}

TEST(CloudProviderTest, AccountsOfAFolder) {
  ScopedEnv lang("LANG", "en_US.UTF-8");
  TempDir dir;
  const fs::path root = dir.mkdir("CloudStorage");
  // Hidden entries and plain files must not become accounts, not even "Box-File", whose name alone
  // would match a provider.
  dir.write("CloudStorage/.DS_Store", "x");
  dir.mkdir("CloudStorage/.Trash");
  dir.write("CloudStorage/file.txt", "x");
  dir.write("CloudStorage/Box-File", "x");
  dir.mkdir("CloudStorage/OneDrive - Work");
  dir.mkdir("CloudStorage/Box-Box");
  dir.mkdir("CloudStorage/Shared");
  dir.mkdir("elsewhere/Dropbox");
  // A link to a folder counts as an account, while the link to a missing target on the next line
  // is dropped.
  fs::create_directory_symlink(dir / "elsewhere/Dropbox", root / "Dropbox");
  fs::create_symlink(dir / "missing", root / "Box-Dangling");
  std::vector<std::string> titles;
  std::vector<CloudProvider::Account> accounts = CloudProvider::accounts(root);
  for (const auto& account : accounts) titles.push_back(account.title());
  // The folders were made in another order, so this also shows that the result is sorted.
  EXPECT_EQ(titles, (std::vector<std::string>{"Box (Box)", "Dropbox", "OneDrive (Work)", "Shared"}));
  ASSERT_EQ(accounts.size(), 4u);
  // The account keeps the path of the link under the root, not the link's target under
  // "elsewhere".
  EXPECT_EQ(accounts[1].url, root / "Dropbox");
  EXPECT_EQ(accounts[1].provider, CloudProvider::dropbox());
  EXPECT_EQ(accounts[3].provider, std::nullopt);
  EXPECT_TRUE(CloudProvider::accounts(dir / "missing").empty());
  EXPECT_TRUE(CloudProvider::accounts(dir / "CloudStorage/file.txt").empty());
}

TEST(CloudProviderTest, InstalledApplications) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  dir.mkdir("Applications/Dropbox.app");
  EXPECT_EQ(CloudProvider::storageRoot(), dir / "Library/CloudStorage");
  EXPECT_EQ(CloudProvider::dropbox().appURL(), dir / "Applications/Dropbox.app");
  EXPECT_TRUE(CloudProvider::dropbox().isInstalled());
  EXPECT_EQ(CloudProvider::oneDrive().appURL(), std::nullopt);
  EXPECT_FALSE(CloudProvider::oneDrive().isInstalled());
  // iCloud Drive has no application to look for, so it counts as installed and running and each
  // launch succeeds, although appURL is empty.
  const CloudProvider& iCloud = CloudProvider::iCloudDrive();
  EXPECT_EQ(iCloud.appURL(), std::nullopt);
  EXPECT_TRUE(iCloud.isInstalled());
  EXPECT_TRUE(iCloud.isRunning());
  EXPECT_TRUE(iCloud.launch(true));
  EXPECT_TRUE(iCloud.launch(false));
  EXPECT_TRUE(iCloud.ensureRunning(20, 2, nullptr));
  // Linux has no bundle to open: a provider with an application is not started here.
  EXPECT_FALSE(CloudProvider::dropbox().launch(false));
  ListingToken token;
  token.cancel();
  // With the token already cancelled, the call gives false for an application that is not running.
  EXPECT_FALSE(CloudProvider::oneDrive().ensureRunning(20, 2, &token));
  EXPECT_FALSE(CloudProvider::oneDrive().ensureRunning(0, 0, nullptr));
}

TEST(CloudProviderTest, RunningApplicationsFromTheProcessTable) {
  auto clock = std::make_shared<ManualClock>();
  Clock::setShared(clock);
  // The destructor also runs when an ASSERT leaves the test early, so the manual clock does not
  // stay in place for later tests.
  struct Restore {
    ~Restore() { Clock::setShared(nullptr); }
  } restore;
  TempDir dir;
  // A copy of sleep at the path of a bundle's executable plays the application, since running
  // programs are recognised by their executable path.
  const fs::path program = dir / "Dropbox.app/Contents/MacOS/Dropbox";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);

  EXPECT_FALSE(CloudProvider::dropbox().isRunning());  // fills the cache
  auto process = Process::spawn({.executable = program,
                                 .arguments = {"600"},
                                 .standardInput = ProcessStream::null,
                                 .standardOutput = ProcessStream::null,
                                 .standardError = ProcessStream::null});
  ASSERT_TRUE(process) << process.error().description();
  EXPECT_FALSE(CloudProvider::dropbox().isRunning());  // within the second: the same list
  // A list that is exactly one second old is already stale, so this step makes the next call see
  // the new process.
  clock->advance(1.0);
  EXPECT_TRUE(CloudProvider::dropbox().isRunning());
  // This can only succeed because the program already runs: launching Dropbox gives false here, as
  // the test above shows.
  EXPECT_TRUE(CloudProvider::dropbox().ensureRunning(20, 2, nullptr));
  bool seen = false;
  for (const auto& path : CloudProvider::runningExecutables()) seen = seen || path == program.string();
  EXPECT_TRUE(seen);
  (*process)->signal(SIGKILL);
  (*process)->wait();
  // The process is gone after the kill and the wait, but the cached list still holds it until the
  // clock moves on.
  clock->advance(1.0);
  EXPECT_FALSE(CloudProvider::dropbox().isRunning());
}

}  // namespace
}  // namespace sorvex
