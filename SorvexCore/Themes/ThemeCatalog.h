#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/CatalogFileName.h"
#include "SorvexCore/Themes/Theme.h"
#include "SorvexCore/Themes/ThemeLoader.h"
#include "SorvexCore/Themes/ThemeValidator.h"

namespace sorvex {

// A loaded theme, where it came from and what the validator said of it.
struct ThemeEntry {
  struct Source {
    bool builtIn = true;
    std::filesystem::path url;  // the user file; empty for a built-in theme

    static Source builtInTheme() { return {true, {}}; }
    static Source user(std::filesystem::path url) { return {false, std::move(url)}; }
    friend bool operator==(const Source&, const Source&) = default;
  };

  Theme theme;
  Source source;
  std::vector<ThemeIssue> issues;

  const std::string& name() const { return theme.name; }
  ThemeAppearance appearance() const { return theme.appearance; }
  bool isBuiltIn() const { return source.builtIn; }
  std::optional<std::filesystem::path> fileURL() const {
    return source.builtIn ? std::nullopt : std::optional(source.url);
  }
  friend bool operator==(const ThemeEntry&, const ThemeEntry&) = default;
};

// A theme file that did not load.
struct ThemeLoadFailure {
  std::filesystem::path url;
  ThemeError error;
  friend bool operator==(const ThemeLoadFailure&, const ThemeLoadFailure&) = default;
};

// Every theme the file manager can offer: the built-in folder's and the user folder's, loaded and
// validated, in entry order (built-in first; the preferred names first in their order, the rest
// by the locale's case-insensitive order), and the files that failed. Only built-in themes can be
// parents. Any thread may call it; one lock guards the lists, held by reload for its whole run.
class ThemeCatalog {
 public:
  static constexpr std::string_view defaultLightThemeName = "Corvane Classic";
  static constexpr std::string_view defaultDarkThemeName = "Corvane Dark";

  // The file name of a theme or keyboard-profile name in its user folder.
  static std::string fileName(std::string_view name) { return catalogFileName(name); }
  // "Themes" in the XDG data folder of Sorvex; $SORVEX_SUPPORT_DIR does not move it.
  static std::filesystem::path defaultUserThemesDirectory();
  // "Themes" in the core's resource bundle; none without a bundle or without that folder.
  static std::optional<std::filesystem::path> builtInThemesDirectory();
  // The folder's visible children named "*.json" (any case), in code-point order of their names;
  // empty without a folder or when it cannot be listed.
  static std::vector<std::filesystem::path> jsonFiles(const std::optional<std::filesystem::path>& folder);

  // Creates the user folder when missing (failure ignored), then reloads.
  explicit ThemeCatalog(std::filesystem::path userThemesDirectory = defaultUserThemesDirectory(),
                        std::optional<std::filesystem::path> builtInDirectory = builtInThemesDirectory());
  ThemeCatalog(const ThemeCatalog&) = delete;
  ThemeCatalog& operator=(const ThemeCatalog&) = delete;

  const std::filesystem::path& userThemesDirectory() const { return userThemesDirectory_; }

  void reload();

  std::vector<ThemeEntry> entries() const;
  std::vector<ThemeLoadFailure> failures() const;
  std::vector<ThemeEntry> builtInThemes() const;
  std::vector<ThemeEntry> userThemes() const;
  // Every entry's name in entry order; a shared name is listed twice.
  std::vector<std::string> names() const;
  // The first entry of exactly that name, so a built-in theme shadows a user theme of its name.
  std::optional<ThemeEntry> entry(std::string_view name) const;
  std::optional<Theme> theme(std::string_view name) const;
  std::vector<ThemeEntry> themes(ThemeAppearance appearance) const;
  // A loader whose parents are the built-in themes as they are now.
  ThemeLoader loader() const;
  std::optional<nlohmann::json> builtInDictionary(std::string_view name) const;

 private:
  const std::filesystem::path userThemesDirectory_;
  const std::optional<std::filesystem::path> builtInDirectory_;

  mutable std::mutex lock_;
  std::map<std::string, nlohmann::json, std::less<>> builtInDictionaries_;
  std::vector<ThemeEntry> entries_;
  std::vector<ThemeLoadFailure> failures_;
};

}  // namespace sorvex
