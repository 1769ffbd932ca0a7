#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/KeyboardProfile.h"
#include "SorvexCore/Commands/ProfileLoader.h"

namespace sorvex {

// A loaded profile and where it came from.
struct ProfileEntry {
  struct Source {
    bool builtIn = true;
    std::filesystem::path url;  // the user file; empty for a built-in profile

    static Source builtInProfile() { return {true, {}}; }
    static Source user(std::filesystem::path url) { return {false, std::move(url)}; }
    friend bool operator==(const Source&, const Source&) = default;
  };

  KeyboardProfile profile;
  Source source;

  const std::string& name() const { return profile.name; }
  bool isBuiltIn() const { return source.builtIn; }
  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

// A profile file that did not load.
struct ProfileLoadFailure {
  std::filesystem::path url;
  ProfileError error;
  friend bool operator==(const ProfileLoadFailure&, const ProfileLoadFailure&) = default;
};

// The keyboard profiles of the built-in folder and of the user's folder: those that load, in
// display order, and why the others did not. The host creates one; the registry must outlive it.
//
// One lock guards the lists; reload holds it for the whole rescan and consults the registry
// (through the registry's own lock) meanwhile. Writes happen outside it.
class ProfileCatalog {
 public:
  static constexpr std::string_view defaultProfileName = "Corvane";

  // "Profiles" in the XDG data folder of Sorvex; $SORVEX_SUPPORT_DIR does not move it.
  static std::filesystem::path defaultUserProfilesDirectory();
  // "Profiles" in the core's resource bundle; none without a bundle or without that folder.
  static std::optional<std::filesystem::path> builtInProfilesDirectory();

  // Creates the user folder when missing (failure ignored), then reloads.
  explicit ProfileCatalog(const CommandRegistry& registry,
                          std::filesystem::path userProfilesDirectory = defaultUserProfilesDirectory(),
                          std::optional<std::filesystem::path> builtInDirectory = builtInProfilesDirectory());
  ProfileCatalog(const ProfileCatalog&) = delete;
  ProfileCatalog& operator=(const ProfileCatalog&) = delete;

  const std::filesystem::path& userProfilesDirectory() const { return userProfilesDirectory_; }

  // Rescans both folders: built-in profiles first, then the user's; within each the names of
  // "Corvane", "Commander", "Native" first in that order, then the others by name. A file that
  // fails is listed in `failures` and the scan goes on.
  void reload();

  std::vector<ProfileEntry> entries() const;
  std::vector<ProfileLoadFailure> failures() const;
  std::vector<std::string> names() const;
  // The first entry of that name, so a built-in profile shadows a user profile of its name.
  std::optional<KeyboardProfile> profile(std::string_view name) const;
  // "Corvane", else the first entry, else none.
  std::optional<KeyboardProfile> defaultProfile() const;

  // Writes the profile into the user folder under ThemeCatalog's file name of its name, replacing
  // a file of that name, then reloads. The profile is not checked. A profile without a name is
  // refused, since its file (".json") would be hidden from every scan. On failure nothing is
  // reloaded.
  std::expected<void, ProfileError> save(const KeyboardProfile& profile);
  // Writes the profile to that file; no reload. ("export" is a keyword.)
  std::expected<void, ProfileError> exportProfile(const KeyboardProfile& profile, const std::filesystem::path& file) const;
  // Reads, checks and saves a profile file; returns its name. Nothing is written unless the
  // file loads and names only known commands.
  std::expected<std::string, ProfileError> importProfile(const std::filesystem::path& file);

  // The exact bytes of a profile file: pretty-printed, sorted keys, "/" written as "\/".
  static std::expected<std::string, ProfileError> encode(const KeyboardProfile& profile);

 private:
  void scan(const std::filesystem::path& folder, bool builtIn, std::vector<ProfileEntry>& entries,
            std::vector<ProfileLoadFailure>& failures) const;
  const ProfileEntry* findLocked(std::string_view name) const;

  const std::filesystem::path userProfilesDirectory_;
  const std::optional<std::filesystem::path> builtInDirectory_;
  const CommandRegistry& registry_;
  const ProfileLoader loader_;

  mutable std::mutex lock_;
  std::vector<ProfileEntry> entries_;
  std::vector<ProfileLoadFailure> failures_;
};

}  // namespace sorvex
