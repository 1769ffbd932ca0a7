/*
 * Knows a fixed table of cloud services and links them to folders and to running applications. A
 * path or an account folder is matched to a service by its text, through forPath and
 * forFolderName, and accounts lists the folders under a storage root with titles to show. Whether
 * an application runs is judged from the paths of running executables, read through a cache that
 * threads share under a lock. ensureRunning combines this check with launch and a polling wait.
 */
#include "SorvexCore/Integrations/CloudProvider.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/FileSystem/ListingToken.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/RunningProcesses.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

// Members are initialised in declaration order, so connectable must stay below the four rows it
// copies. iCloud Drive is not in it and has no folder prefix; forPath recognises it by its own
// folder instead.
struct Table {
  CloudProvider iCloudDrive{"icloud", "iCloud Drive", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  CloudProvider oneDrive{"onedrive", "OneDrive",
                         std::vector<std::string>{"com.microsoft.OneDrive-mac", "com.microsoft.OneDrive"},
                         "OneDrive", "OneDrive", "https://apps.apple.com/app/microsoft-onedrive/id823766827"};
  CloudProvider googleDrive{"googledrive", "Google Drive", std::vector<std::string>{"com.google.drivefs"},
                            "Google Drive", "GoogleDrive", "https://www.google.com/drive/download/"};
  CloudProvider dropbox{"dropbox", "Dropbox", std::vector<std::string>{"com.getdropbox.dropbox"}, "Dropbox",
                        "Dropbox", "https://www.dropbox.com/install"};
  CloudProvider box{"box", "Box", std::vector<std::string>{"com.box.desktop"}, "Box", "Box",
                    "https://www.box.com/resources/downloads"};
  std::vector<CloudProvider> connectable{oneDrive, googleDrive, dropbox, box};
};

// Built on first call, so other static objects can use the table during start-up, and the
// references handed out stay valid while the program runs.
const Table& table() {
  static const Table rows;
  return rows;
}

// The leading slash makes the bundle name match whole: "/Dropbox.app/Contents/MacOS/" is not found
// in a path through MyDropbox.app. Any executable in that folder of the bundle counts.
std::string bundleMarker(const std::string& appName) { return "/" + appName + ".app/Contents/MacOS/"; }

bool anyPathContains(const std::vector<std::string>& paths, const std::string& marker) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return path.find(marker) != std::string::npos; });
}

}  // namespace

const CloudProvider& CloudProvider::iCloudDrive() { return table().iCloudDrive; }
const CloudProvider& CloudProvider::oneDrive() { return table().oneDrive; }
const CloudProvider& CloudProvider::googleDrive() { return table().googleDrive; }
const CloudProvider& CloudProvider::dropbox() { return table().dropbox; }
const CloudProvider& CloudProvider::box() { return table().box; }
const std::vector<CloudProvider>& CloudProvider::connectable() { return table().connectable; }

// Tries the iCloud folder first, then takes the name just below CloudStorage:
// /home/u/Library/CloudStorage/OneDrive-Work/a.txt leaves "OneDrive-Work", which forFolderName
// maps to OneDrive.
std::optional<CloudProvider> CloudProvider::forPath(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const std::string text = standardizedPath(path).string();
  constexpr std::string_view kMobileDocuments = "/Library/Mobile Documents";
  if (text.find(std::string(kMobileDocuments) + "/") != std::string::npos || text.ends_with(kMobileDocuments)) {
    return iCloudDrive();
  }
  constexpr std::string_view kCloudStorage = "/Library/CloudStorage/";
  const std::size_t found = text.find(kCloudStorage);
  // The constant ends in a slash, so CloudStorage named without anything after it belongs to no
  // provider.
  if (found == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(found + kCloudStorage.size());
  // find_first_not_of gives npos when nothing but slashes is left; min turns that into the full
  // length, as removing more than the view holds is undefined. The empty name then matches no
  // provider.
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
  return forFolderName(rest.substr(0, rest.find('/')));
}

// The prefix must be the whole name or be followed by '-' or a space, with case respected: "Box"
// and "Box-Work" are Box, "Boxes" is nothing.
std::optional<CloudProvider> CloudProvider::forFolderName(std::string_view name) {
  for (const CloudProvider& provider : connectable()) {
    if (!provider.folderPrefix) continue;
    const std::string& prefix = *provider.folderPrefix;
    if (name == prefix) return provider;
    // The size test must come before the index, which would otherwise read past the end of the
    // view.
    if (name.starts_with(prefix) && name.size() > prefix.size() &&
        (name[prefix.size()] == '-' || name[prefix.size()] == ' ')) {
      return provider;
    }
  }
  return std::nullopt;
}

std::filesystem::path CloudProvider::storageRoot() { return homeDirectory() / "Library" / "CloudStorage"; }

// Turns "GoogleDrive-Work" into "Google Drive (Work)" and plain "Dropbox" into "Dropbox". Without
// a provider the folder name is the title.
std::string CloudProvider::Account::title() const {
  const std::string last = unicode::sanitizedUTF8(standardizedPath(url).filename().string());
  if (!provider || !provider->folderPrefix) return last;
  std::string_view rest(last);
  // Cuts by length without comparing, relying on the provider having been chosen by forFolderName
  // from this same name. The clamp covers a shorter name.
  rest.remove_prefix(std::min(provider->folderPrefix->size(), rest.size()));
  rest.remove_prefix(std::min(rest.find_first_not_of("- "), rest.size()));
  if (rest.empty()) return provider->name;
  return provider->name + " (" + std::string(rest) + ")";
}

// A root that cannot be opened or read gives an empty list, the same as one without accounts.
std::vector<CloudProvider::Account> CloudProvider::accounts(const std::filesystem::path& root) {
  SystemDirectoryReader reader;
  if (!reader.open(root)) return {};
  auto entries = reader.contents();
  if (!entries) return {};
  std::vector<Account> accounts;
  for (const FallbackDirectoryEntry& entry : *entries) {
    // Hidden entries and plain files are left out, while a link to a folder counts as a folder.
    // Folders of an unknown service stay, with no provider.
    if (entry.name.starts_with('.') || !entry.isDirectoryFollowingLinks) continue;
    accounts.push_back(Account{forFolderName(entry.name), root / entry.name});
  }
  // Titles are computed once and sorted with their positions, rather than rebuilt in each
  // comparison. The stable sort keeps equal titles in listing order.
  std::vector<std::pair<std::string, std::size_t>> titles;
  for (std::size_t i = 0; i < accounts.size(); ++i) titles.emplace_back(accounts[i].title(), i);
  std::stable_sort(titles.begin(), titles.end(), [](const auto& a, const auto& b) {
    return unicode::localizedStandardCompare(a.first, b.first) < 0;
  });
  std::vector<Account> sorted;
  sorted.reserve(accounts.size());
  // Each position occurs exactly once, so no account is moved from twice.
  for (const auto& [title, index] : titles) sorted.push_back(std::move(accounts[index]));
  return sorted;
}

std::optional<std::string> CloudProvider::bundleID() const {
  if (!bundleIDs || bundleIDs->empty()) return std::nullopt;
  return bundleIDs->front();
}

// The shared folder is searched before the one in the home folder, so it wins when both hold the
// application.
std::optional<std::filesystem::path> CloudProvider::appURL() const {
  if (!appName) return std::nullopt;
  const std::string bundle = *appName + ".app";
  for (const std::filesystem::path& folder : {std::filesystem::path("/Applications"), homeDirectory() / "Applications"}) {
    std::filesystem::path candidate = folder / bundle;
    if (fileStatus(candidate)) return candidate;
  }
  return std::nullopt;
}

// A service without bundle identifiers has no application to look for and counts as installed.
bool CloudProvider::isInstalled() const { return !bundleIDs || appURL().has_value(); }

bool CloudProvider::isRunning() const {
  // With no application there is nothing to wait for, so ensureRunning succeeds at once for such a
  // service.
  if (!appName) return true;
  return anyPathContains(runningExecutables(), bundleMarker(*appName));
}

// Returns a copy of the executable paths, at most about a second old, so that repeated checks do
// not scan the processes each time.
std::vector<std::string> CloudProvider::runningExecutables() {
  struct Cache {
    double at = 0;
    std::vector<std::string> paths;
  };
  static std::mutex cacheLock;
  static std::optional<Cache> cached;
  // Held while the table is read, so concurrent callers share one reading.
  std::lock_guard lock(cacheLock);
  // The -1 marks an empty cache and fails the range test below.
  const double age = cached ? Clock::shared()->uptime() - cached->at : -1;
  if (cached && age >= 0 && age < 1.0) return cached->paths;  // a clock that moved back reads again
  std::vector<std::string> paths = runningExecutablePaths();
  for (std::string& path : paths) {
    // Only paths with invalid bytes are rewritten; valid ones are kept exactly.
    if (!unicode::isValidUTF8(path)) path = unicode::sanitizedUTF8(path);
  }
  // Stamped after the reading, so a slow scan does not use up its own second of validity.
  cached = Cache{Clock::shared()->uptime(), paths};
  return paths;
}

bool CloudProvider::launch(bool /*activate*/) const {
  // Nothing to start for a service without an application; Linux has no bundle to open for one.
  return !bundleIDs.has_value();
}

bool CloudProvider::ensureRunning(double timeout, double settle, const ListingToken* token) const {
  if (isRunning()) return true;
  // launch succeeds only for a service without bundle identifiers, so an application that has them
  // and is not running gives false here at once, without using the timeout.
  if (!launch(false)) return false;
  const double deadline = Clock::shared()->uptime() + timeout;
  const std::string marker = bundleMarker(appName.value_or(std::string()));
  for (;;) {
    // Looks before testing the token and the deadline, so even a timeout of 0 gets one check.
    // appName is set at this point, since isRunning returns true without it.
    if (anyPathContains(runningExecutables(), marker)) {
      // Gives the new process time to become ready; a negative settle counts as none.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(settle, 0.0)));
      return true;
    }
    if (token && token->isCancelled()) return false;
    if (Clock::shared()->uptime() > deadline) return false;
    // Polls four times a second, but the cached list can serve several polls, so a start may be
    // noticed about a second late.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace sorvex
