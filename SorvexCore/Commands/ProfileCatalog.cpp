/*
 * Keeps the list of keyboard profiles found in the built-in and user folders, together with the
 * files that failed to load. A reload scans both folders, sorts the results and replaces both
 * lists under one lock, and the accessors return copies taken under that lock. Saving writes a
 * file into the user folder and then reloads, so the list comes from what is on disk. Importing
 * loads and validates a file before passing it to the same save path.
 */
#include "SorvexCore/Commands/ProfileCatalog.h"

#include <algorithm>
#include <array>

#include "SorvexCore/Foundation/CatalogFileName.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/ResourceBundle.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kDisplayOrder = {"Corvane", "Commander", "Native"};

// The rank is the position in kDisplayOrder: "Corvane" gives 0 and "Native" 2, while an unlisted
// name gives 3 because find returns end().
std::size_t displayRank(const std::string& name) {
  auto found = std::find(kDisplayOrder.begin(), kDisplayOrder.end(), name);
  return static_cast<std::size_t>(found - kDisplayOrder.begin());  // unlisted names: after all listed
}

// Names with a leading dot are skipped, which includes a file called just ".json". The extension
// is matched without regard to case, so "Mine.JSON" counts.
bool isProfileFileName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  return unicode::lowercased(fs::path(name).extension().native()) == ".json";
}

ProfileError writeError(const fs::path& file, const SystemError& error) {
  return ProfileError::io("Cannot write " + file.string() + ": " + error.message);
}

}  // namespace

fs::path ProfileCatalog::defaultUserProfilesDirectory() { return sorvex::defaultUserProfilesDirectory(); }

std::optional<fs::path> ProfileCatalog::builtInProfilesDirectory() {
  const auto& bundle = SorvexResources::bundle();
  if (!bundle) return std::nullopt;
  return bundle->resourcePath("Profiles");
}

ProfileCatalog::ProfileCatalog(const CommandRegistry& registry, fs::path userProfilesDirectory,
                               std::optional<fs::path> builtInDirectory)
    : userProfilesDirectory_(std::move(userProfilesDirectory)),
      builtInDirectory_(std::move(builtInDirectory)),
      registry_(registry) {
  (void)createDirectories(userProfilesDirectory_);  // a folder that cannot be made simply lists nothing
  reload();
}

// Appends to both lists without clearing them, so one pair can collect several folders. A folder
// that cannot be opened or listed adds nothing, not even a failure.
void ProfileCatalog::scan(const fs::path& folder, bool builtIn, std::vector<ProfileEntry>& entries,
                          std::vector<ProfileLoadFailure>& failures) const {
  SystemDirectoryReader reader;
  if (!reader.open(folder)) return;
  auto contents = reader.contents();
  if (!contents) return;
  std::vector<std::string> names;
  for (auto& entry : *contents) {
    if (isProfileFileName(entry.name)) names.push_back(std::move(entry.name));
  }
  // Sorting makes the outcome independent of the order in which the directory lists its files; the
  // stable sort in reload keeps this order for entries that tie.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path file = folder / name;
    auto data = ProfileLoader::read(file);
    // A read error and a parse error end up in the same expected value, so the single check below
    // handles both.
    auto profile = data ? loader_.loadData(*data) : std::unexpected(std::move(data.error()));
    if (profile) {
      auto unknown = loader_.unknownCommands(*profile, registry_);
      // One unknown command turns the whole profile into a failure that names the unknown ones; it
      // is not listed in part.
      if (!unknown.empty()) profile = std::unexpected(ProfileError::unknownCommands(std::move(unknown)));
    }
    if (!profile) {
      failures.push_back({file, std::move(profile.error())});
      continue;
    }
    entries.push_back({std::move(*profile), builtIn ? ProfileEntry::Source::builtInProfile() : ProfileEntry::Source::user(file)});
  }
}

// Holds the lock during the whole scan, so readers wait and then see entries and failures from the
// same pass.
void ProfileCatalog::reload() {
  std::lock_guard guard(lock_);
  std::vector<ProfileEntry> entries;
  std::vector<ProfileLoadFailure> failures;
  if (builtInDirectory_) scan(*builtInDirectory_, true, entries, failures);
  scan(userProfilesDirectory_, false, entries, failures);
  // Built-in profiles come first, then rank, then byte order of the names. Built-ins named "Zeta",
  // "Native" and "Commander" have ranks 3, 2 and 1 and end up as "Commander", "Native", "Zeta".
  std::stable_sort(entries.begin(), entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    if (a.isBuiltIn() != b.isBuiltIn()) return a.isBuiltIn();
    const std::size_t rankA = displayRank(a.name()), rankB = displayRank(b.name());
    if (rankA != rankB) return rankA < rankB;
    return a.name() < b.name();
  });
  entries_ = std::move(entries);
  failures_ = std::move(failures);
}

std::vector<ProfileEntry> ProfileCatalog::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

std::vector<ProfileLoadFailure> ProfileCatalog::failures() const {
  std::lock_guard guard(lock_);
  return failures_;
}

std::vector<std::string> ProfileCatalog::names() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.name());
  return names;
}

// The caller must hold lock_ and stop using the pointer before releasing it, because a reload
// replaces entries_. If a user profile shares a built-in's name, the built-in is found, as it
// sorts first.
const ProfileEntry* ProfileCatalog::findLocked(std::string_view name) const {
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const ProfileEntry& entry) { return entry.name() == name; });
  return found == entries_.end() ? nullptr : &*found;
}

std::optional<KeyboardProfile> ProfileCatalog::profile(std::string_view name) const {
  std::lock_guard guard(lock_);
  if (const auto* entry = findLocked(name)) return entry->profile;
  return std::nullopt;
}

std::optional<KeyboardProfile> ProfileCatalog::defaultProfile() const {
  std::lock_guard guard(lock_);
  if (const auto* entry = findLocked(defaultProfileName)) return entry->profile;
  // Without a profile of the default name, the first in display order stands in; nullopt means
  // that nothing could be loaded.
  if (entries_.empty()) return std::nullopt;
  return entries_.front().profile;
}

// Sorted keys keep the text stable, so equal content does not produce differences in key order
// between saves.
std::expected<std::string, ProfileError> ProfileCatalog::encode(const KeyboardProfile& profile) {
  auto text = JSONWriter::write(nlohmann::json(profile), JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true});
  if (!text) return std::unexpected(ProfileError::io("Cannot encode the profile: " + text.error().description()));
  return std::move(*text);
}

std::expected<void, ProfileError> ProfileCatalog::save(const KeyboardProfile& profile) {
  if (profile.name.empty()) return std::unexpected(ProfileError::io("Cannot save a profile without a name"));
  auto data = encode(profile);
  if (!data) return std::unexpected(std::move(data.error()));
  const fs::path file = userProfilesDirectory_ / catalogFileName(profile.name);
  if (auto written = writeFileAtomically(file, *data); !written) return std::unexpected(writeError(file, written.error()));
  // Takes lock_ itself, so save must not be called with the lock held.
  reload();
  return {};
}

// Leaves the catalog alone: a file exported into the user folder is listed only after the next
// reload.
std::expected<void, ProfileError> ProfileCatalog::exportProfile(const KeyboardProfile& profile, const fs::path& file) const {
  auto data = encode(profile);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto written = writeFileAtomically(file, *data); !written) return std::unexpected(writeError(file, written.error()));
  return {};
}

std::expected<std::string, ProfileError> ProfileCatalog::importProfile(const fs::path& file) {
  auto profile = loader_.loadFile(file);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Validation precedes saving, so a rejected profile never reaches the user folder.
  if (auto valid = loader_.validate(*profile, registry_); !valid) return std::unexpected(std::move(valid.error()));
  if (auto saved = save(*profile); !saved) return std::unexpected(std::move(saved.error()));
  return profile->name;
}

}  // namespace sorvex
