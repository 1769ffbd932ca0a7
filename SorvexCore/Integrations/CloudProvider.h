#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

class ListingToken;

// A cloud-storage service the file manager knows, with what the computer has of it: which paths
// it owns, its account folders in the cloud-storage folder, and whether its application is
// installed and running.
struct CloudProvider {
  std::string id;  // the ledger's key
  std::string name;
  std::optional<std::vector<std::string>> bundleIDs;
  std::optional<std::string> appName;       // the application bundle's name without ".app"
  std::optional<std::string> folderPrefix;  // of its folders in the cloud-storage folder
  std::optional<std::string> installURL;

  static const CloudProvider& iCloudDrive();
  static const CloudProvider& oneDrive();
  static const CloudProvider& googleDrive();
  static const CloudProvider& dropbox();
  static const CloudProvider& box();
  // The providers with folders in the cloud-storage folder, in lookup order.
  static const std::vector<CloudProvider>& connectable();

  // The provider that owns a path; none for a relative path (not a location in the file system).
  static std::optional<CloudProvider> forPath(const std::filesystem::path& path);
  // The provider of a folder in the cloud-storage folder: its prefix alone, or followed by "-" or a
  // space. Exact and case-sensitive.
  static std::optional<CloudProvider> forFolderName(std::string_view name);
  // ~/Library/CloudStorage
  static std::filesystem::path storageRoot();

  struct Account;  // one folder in the cloud-storage folder
  // The visible folders (links to folders count) in `root`, sorted by title in the localized
  // standard order; none when `root` cannot be listed.
  static std::vector<Account> accounts(const std::filesystem::path& root);

  std::optional<std::string> bundleID() const;
  // "<appName>.app" in /Applications, else in ~/Applications.
  std::optional<std::filesystem::path> appURL() const;
  bool isInstalled() const;
  // Whether a running program lies inside "/<appName>.app/Contents/MacOS/".
  bool isRunning() const;

  // The executable paths of all running processes, read at most once a second for the process.
  static std::vector<std::string> runningExecutables();

  // Yes when nothing needs starting. Linux has no application bundle to open, so a provider with an
  // application is never started here: no.
  bool launch(bool activate) const;
  // Yes when the application runs or has nothing to run; otherwise starts it and waits up to
  // `timeout` seconds (then `settle` more) for its process. No when the token is cancelled.
  bool ensureRunning(double timeout, double settle, const ListingToken* token) const;

  friend bool operator==(const CloudProvider&, const CloudProvider&) = default;
};

struct CloudProvider::Account {
  std::optional<CloudProvider> provider;  // none for a service not in the table
  std::filesystem::path url;
  // "OneDrive (Work)" for "OneDrive - Work"; the provider's name alone when nothing follows its
  // prefix; the folder's name without a provider.
  std::string title() const;
  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace sorvex
