#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/KeyboardProfile.h"

namespace sorvex {

// Why one profile could not be read, checked or stored.
struct ProfileError {
  enum class Kind {
    io,                 // `message` is the whole text
    malformed,          // `message` is the decoder's description
    invalidKeyStrokes,  // `items` are the binding texts that do not parse
    unknownCommands,    // `items` are the command identifiers the registry lacks
  };

  Kind kind = Kind::io;
  std::string message;
  std::vector<std::string> items;

  static ProfileError io(std::string message) { return {Kind::io, std::move(message), {}}; }
  static ProfileError malformed(std::string message) { return {Kind::malformed, std::move(message), {}}; }
  static ProfileError invalidKeyStrokes(std::vector<std::string> texts) { return {Kind::invalidKeyStrokes, {}, std::move(texts)}; }
  static ProfileError unknownCommands(std::vector<std::string> ids) { return {Kind::unknownCommands, {}, std::move(ids)}; }

  // "Malformed profile: …", "Unparsable key strokes: a, b", "Unknown commands: a, b", or the
  // message of `io`.
  std::string description() const;

  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

// Reads profile files and checks them against a command registry. Keeps no state.
class ProfileLoader {
 public:
  // Profile files are small; anything larger is refused before it is read.
  static constexpr std::size_t kMaxFileBytes = 4 << 20;

  ProfileLoader() = default;

  // Reads the file (only a regular one) and continues as loadData; a read failure is `io`
  // "Cannot read <path>: <the system's text>".
  std::expected<KeyboardProfile, ProfileError> loadFile(const std::filesystem::path& file) const;
  // Decodes the profile and parses every binding text; command identifiers are not checked.
  std::expected<KeyboardProfile, ProfileError> loadData(std::string_view data) const;

  // The bound identifiers the registry has no descriptor for, once each, sorted; "plugin."
  // commands are never reported. `basedOn` and `suppressedDefaults` are not checked.
  std::vector<std::string> unknownCommands(const KeyboardProfile& profile, const CommandRegistry& registry) const;
  std::expected<void, ProfileError> validate(const KeyboardProfile& profile, const CommandRegistry& registry) const;

  // The file's contents, or the `io` error of loadFile.
  static std::expected<std::string, ProfileError> read(const std::filesystem::path& file);
};

}  // namespace sorvex
