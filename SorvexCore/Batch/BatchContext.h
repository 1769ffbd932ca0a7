#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"

namespace sorvex {

// The folders as the steps planned so far will have left them, for one planning run: each folder
// is read from disk once, and what steps note as added or removed corrects that listing. Names
// within a folder compare by their entry key (precomposed, then lower-cased), so names that
// differ only in letter case or composition are one entry. No lock: one planning thread uses it.
class BatchContext {
 public:
  struct Listing {
    std::string name;
    bool isDirectory = false;
    friend bool operator==(const Listing&, const Listing&) = default;
  };

  BatchContext(std::optional<std::filesystem::path> base, std::vector<BatchItem> items,
               std::function<bool()> isCancelled);
  BatchContext(const BatchContext&) = delete;
  BatchContext& operator=(const BatchContext&) = delete;

  const std::optional<std::filesystem::path>& base() const { return base_; }
  const std::vector<BatchItem>& originalItems() const { return originalItems_; }
  bool isCancelled() const { return isCancelled_ && isCancelled_(); }
  // The registry's capture-date reader as it stands now.
  const BatchStepRegistry::ExifDateReader& exifDate() const { return BatchStepRegistry::exifDate; }

  // The planned entries of the folder, in the localized standard order of their names.
  std::vector<Listing> contents(const std::filesystem::path& folder);
  std::vector<std::string> names(const std::filesystem::path& folder);
  bool exists(const std::filesystem::path& url);
  bool isDirectory(const std::filesystem::path& url);
  void noteRemoved(const std::filesystem::path& url);
  // Also records every parent folder that neither the disk nor an earlier note provides.
  void noteAdded(const std::filesystem::path& url, bool isDirectory);
  // The URL, or the first of "<base> N.<ext>" (N = 2...9999) neither planned to exist nor in
  // `reserved`; the URL itself when all are taken. Records nothing.
  std::filesystem::path uniqueURL(const std::filesystem::path& url, const std::unordered_set<std::string>& reserved);

  // The standardized folder, "/", and the entry key of the name.
  static std::string reservationKey(const std::filesystem::path& url);
  // Relative to the base when below it, else "~/..." below the home folder, else the full path.
  std::string display(const std::filesystem::path& url) const;
  static std::string display(const std::filesystem::path& url, const std::optional<std::filesystem::path>& base);

  static std::string entryKey(std::string_view name);
  // The same, written into `storage` unless it is the name itself: no allocation for most names.
  static std::string_view entryKey(std::string_view name, std::string& storage);

 private:
  struct Entry {
    std::string name;
    bool isDirectory = false;
  };
  using EntryMap = std::unordered_map<std::string, Entry>;

  const EntryMap& diskEntries(const std::string& folderKey);

  std::optional<std::filesystem::path> base_;
  std::vector<BatchItem> originalItems_;
  std::function<bool()> isCancelled_;
  std::unordered_map<std::string, EntryMap> disk_;
  std::unordered_map<std::string, EntryMap> added_;
  std::unordered_map<std::string, std::unordered_set<std::string>> removed_;
  // Per folder and name: every numbered candidate below this number was found to exist. Names
  // are only ever added between removals, so this holds until a removal in that folder.
  std::unordered_map<std::string, std::unordered_map<std::string, int>> takenBelow_;
};

}  // namespace sorvex
