#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/UserDefaults.h"
#include "SorvexCore/Themes/Theme.h"
#include "SorvexCore/Themes/ThemeCatalog.h"
#include "SorvexCore/Themes/ThemeColor.h"
#include "SorvexCore/Themes/ThemeLoader.h"

namespace sorvex {

class DirectoryWatcher;
class DispatchWorkItem;

// Which theme the file manager shows, and everyone told about it: the user's choice lives in user
// defaults, the system appearance and accent come from the host, observers hear on the main thread
// after every change. It also duplicates, exports, imports and deletes user themes, and reloads
// the catalogue shortly after the user themes folder changes.
class ThemeManager : public std::enable_shared_from_this<ThemeManager> {
 public:
  using Observer = std::function<void(const Theme&)>;

  class ObserverToken {
   public:
    friend bool operator==(const ObserverToken&, const ObserverToken&) = default;
    friend auto operator<=>(const ObserverToken&, const ObserverToken&) = default;

   private:
    friend class ThemeManager;
    explicit ObserverToken(std::uint64_t id) : id_(id) {}
    std::uint64_t id_;
  };

  static constexpr std::string_view lightThemeKey = "theme.light";
  static constexpr std::string_view darkThemeKey = "theme.dark";
  static constexpr std::string_view followsSystemAppearanceKey = "theme.followsSystemAppearance";
  static constexpr std::string_view useSystemAccentKey = "theme.useSystemAccent";
  // A burst of folder events closer than this gives one reload, this long after the last.
  static constexpr double reloadDelay = 0.25;

  // Neither reloads nor notifies. A manager that watches must be made on the main thread.
  static std::shared_ptr<ThemeManager> make(std::shared_ptr<ThemeCatalog> catalog, std::shared_ptr<UserDefaults> defaults,
                                            bool watchUserThemes);
  ~ThemeManager();
  ThemeManager(const ThemeManager&) = delete;
  ThemeManager& operator=(const ThemeManager&) = delete;

  ThemeCatalog& catalog() const { return *catalog_; }

  std::string lightThemeName() const;
  void setLightThemeName(std::string name);
  std::string darkThemeName() const;
  void setDarkThemeName(std::string name);
  // A stored value that is not a Boolean counts as true.
  bool followsSystemAppearance() const;
  void setFollowsSystemAppearance(bool follows);
  bool useSystemAccent() const;
  void setUseSystemAccent(bool use);
  // These two notify only when the value changes.
  ThemeAppearance systemAppearance() const;
  void setSystemAppearance(ThemeAppearance appearance);
  std::optional<ThemeColor> accentOverride() const;
  void setAccentOverride(std::optional<ThemeColor> accent);

  std::string activeThemeName() const;
  // The active theme, else the default of the system appearance, else the reference theme of an
  // empty catalogue, else the first entry; with the system accent applied where allowed.
  Theme currentTheme() const;

  // Makes a catalogue theme the choice for its appearance; an unknown name does nothing.
  void select(std::string_view name);
  void cycleTheme();

  ObserverToken addObserver(Observer observer);
  void removeObserver(const ObserverToken& token);

  // A new user theme: a small child of a built-in theme, else a full copy without "inherits". It
  // replaces the user theme of that name, never another file (see duplicateTarget).
  std::expected<std::filesystem::path, ThemeError> duplicate(const Theme& theme, std::string_view newName);
  // The theme without "inherits", pretty-printed with sorted keys. ("export" is a keyword.)
  std::expected<void, ThemeError> exportTheme(const Theme& theme, const std::filesystem::path& url) const;
  // Checks a theme file and puts its bytes into the user folder, replacing a file of its name all
  // at once; returns the theme's name. A theme with a validation error is refused.
  std::expected<std::string, ThemeError> importTheme(const std::filesystem::path& url);
  // Removes a user theme's file; a built-in or unknown name does nothing.
  std::expected<void, ThemeError> deleteUserTheme(std::string_view name);
  void reload();

  // The accent rule on its own: the twelve accent fields take `accent`, the four texts on them
  // white or a dark grey, whichever reads better.
  static Theme applyingAccent(Theme theme, const ThemeColor& accent);

 private:
  struct Private {};

 public:
  ThemeManager(Private, std::shared_ptr<ThemeCatalog> catalog, std::shared_ptr<UserDefaults> defaults);

 private:
  void notify();
  void folderChanged();
  std::expected<void, ThemeError> write(const std::filesystem::path& url, const nlohmann::json& object,
                                        bool intoThemesFolder) const;
  std::filesystem::path duplicateTarget(std::string_view newName) const;

  const std::shared_ptr<ThemeCatalog> catalog_;
  const std::shared_ptr<UserDefaults> defaults_;

  mutable std::mutex lock_;
  std::map<ObserverToken, Observer> observers_;
  std::uint64_t nextObserverID_ = 0;
  ThemeAppearance systemAppearance_ = ThemeAppearance::light;
  std::optional<ThemeColor> accentOverride_;

  std::shared_ptr<DirectoryWatcher> watcher_;
  std::shared_ptr<DispatchWorkItem> pendingReload_;  // main queue only
};

}  // namespace sorvex
