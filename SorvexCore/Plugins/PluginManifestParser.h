#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Commands/FileMatch.h"
#include "SorvexCore/Plugins/PluginManifest.h"

namespace sorvex {

// One finding about a plugin.json, at its place in the file: "" for the whole file, then keys and
// indexes ("commands[3].id", "settings.fields[1].kind").
struct PluginManifestIssue {
  std::string path;
  std::string message;
  bool isWarning = false;

  PluginManifestIssue() = default;
  PluginManifestIssue(std::string path, std::string message, bool warning = false)
      : path(std::move(path)), message(std::move(message)), isWarning(warning) {}

  // "error: commands[0].title: is required", "warning: colour: unknown key (ignored)".
  std::string description() const;
  friend bool operator==(const PluginManifestIssue&, const PluginManifestIssue&) = default;
};

// The error with which a caller refuses a plugin; the parser itself never fails.
struct PluginManifestError {
  std::vector<PluginManifestIssue> issues;
  // The description of every error (not the warnings), one per line.
  std::string description() const;
};

// Reads plugin.json and checks every key, collecting every finding instead of stopping at the
// first. A manifest comes out only when no finding is an error.
class PluginManifestParser {
 public:
  static constexpr std::size_t kMaxFileBytes = 999'999;

  struct Result {
    std::optional<PluginManifest> manifest;
    std::vector<PluginManifestIssue> issues;  // in the order the checks ran
  };

  // Reads folder/plugin.json; `sorvexVersion` is the running host's version.
  static Result load(const std::filesystem::path& folder, std::string_view sorvexVersion);
  // The same for the bytes of a plugin.json; without a folder the checks of files are skipped.
  static Result parse(std::string_view data, const std::optional<std::filesystem::path>& folder,
                      std::string_view sorvexVersion);

  // Where a help page file lies: folder/helpFolder/fileName, a "/"-led help folder included, so
  // a page is always looked for inside the plugin folder.
  static std::filesystem::path helpFile(const std::filesystem::path& folder, std::string_view helpFolder,
                                        std::string_view fileName);

  // Receives the place and the message of one finding.
  using Report = std::function<void(const std::string& path, const std::string& message)>;
  // One file-match object; problems are reported and the defaults kept, so a match always results.
  static FileMatch parseFileMatch(const nlohmann::json::object_t& object, const std::string& path, const Report& err);
  // The match of "contextMenu": true and of an empty file-match object.
  static FileMatch defaultFileMatch();

 private:
  static std::optional<PluginManifest::Command> parseCommand(const nlohmann::json::object_t& entry,
                                                             const std::string& path, const Report& err,
                                                             const Report& warn);
  static void readCommands(const nlohmann::json::object_t& root, PluginManifest& manifest,
                           std::vector<PluginManifestIssue>& issues);
};

}  // namespace sorvex
