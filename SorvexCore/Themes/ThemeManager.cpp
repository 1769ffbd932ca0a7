/*
 * Works out which theme is showing and tells observers when that may have changed. Name, follow
 * and accent choices go to user defaults, while system appearance, accent and observers sit in the
 * object under lock_. Setters store first and then call notify, which rebuilds the theme from the
 * catalogue and delivers it on the main thread. File operations write or remove a file, reload the
 * catalogue and notify in that order, so observers see the new contents. A folder watch leads to
 * the same end through a delayed background reload.
 */
#include "SorvexCore/Themes/ThemeManager.h"

#include <algorithm>

#include "SorvexCore/FileSystem/DirectoryWatcher.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Themes/ThemeValidator.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// The two candidates for text drawn on an accent colour; applyingAccent picks between them.
constexpr ThemeColor kWhite{1, 1, 1, 1};
constexpr ThemeColor kDarkGrey{0.05, 0.05, 0.05, 1};

// Builds the message from a verb, the path and the system's own text, as in "Cannot write <path>:
// <message>".
ThemeError fileError(std::string_view verb, const fs::path& url, const SystemError& error) {
  return ThemeError::io("Cannot " + std::string(verb) + " " + url.string() + ": " + error.message);
}

}  // namespace

std::shared_ptr<ThemeManager> ThemeManager::make(std::shared_ptr<ThemeCatalog> catalog, std::shared_ptr<UserDefaults> defaults,
                                                 bool watchUserThemes) {
  // make_shared needs a public constructor, so the Private argument, a type outside code cannot
  // name, steers callers to this function.
  auto manager = std::make_shared<ThemeManager>(Private{}, std::move(catalog), std::move(defaults));
  if (watchUserThemes) {
    // The manager owns the watcher, so a strong pointer in the callback would form a cycle and the
    // manager would never be destroyed. The watch is set up here and not in the constructor
    // because a weak pointer can be taken only once a shared_ptr owns the object.
    std::weak_ptr<ThemeManager> weak = manager;
    // Without a folder there is no watch, and no error.
    manager->watcher_ = DirectoryWatcher::make(manager->catalog_->userThemesDirectory(), 0, [weak] {
      if (auto self = weak.lock()) self->folderChanged();
    });
  }
  return manager;
}

ThemeManager::ThemeManager(Private, std::shared_ptr<ThemeCatalog> catalog, std::shared_ptr<UserDefaults> defaults)
    : catalog_(std::move(catalog)), defaults_(std::move(defaults)) {}

// Cancels a reload still waiting out its delay. One already under way finds the weak pointer
// expired and skips the notification.
ThemeManager::~ThemeManager() {
  if (pendingReload_) pendingReload_->cancel();
}

std::string ThemeManager::lightThemeName() const {
  return defaults_->string(lightThemeKey).value_or(std::string(ThemeCatalog::defaultLightThemeName));
}

// Stores the name without looking it up in the catalogue; currentTheme falls back if no theme has
// it.
void ThemeManager::setLightThemeName(std::string name) {
  defaults_->set(lightThemeKey, std::move(name));
  notify();
}

std::string ThemeManager::darkThemeName() const {
  return defaults_->string(darkThemeKey).value_or(std::string(ThemeCatalog::defaultDarkThemeName));
}

void ThemeManager::setDarkThemeName(std::string name) {
  defaults_->set(darkThemeKey, std::move(name));
  notify();
}

// With nothing stored the answer is true, so only a stored Boolean false turns following off.
bool ThemeManager::followsSystemAppearance() const {
  auto value = defaults_->object(followsSystemAppearanceKey);
  if (!value) return true;
  const bool* flag = std::get_if<bool>(&*value);
  return flag == nullptr || *flag;
}

void ThemeManager::setFollowsSystemAppearance(bool follows) {
  defaults_->set(followsSystemAppearanceKey, follows);
  notify();
}

bool ThemeManager::useSystemAccent() const { return defaults_->boolean(useSystemAccentKey); }

void ThemeManager::setUseSystemAccent(bool use) {
  defaults_->set(useSystemAccentKey, use);
  notify();
}

ThemeAppearance ThemeManager::systemAppearance() const {
  std::lock_guard guard(lock_);
  return systemAppearance_;
}

// The comparison and the store share one hold of the lock. The inner block ends before notify,
// which takes the same non-recursive mutex and would deadlock if it were still held.
void ThemeManager::setSystemAppearance(ThemeAppearance appearance) {
  {
    std::lock_guard guard(lock_);
    if (systemAppearance_ == appearance) return;
    systemAppearance_ = appearance;
  }
  notify();
}

std::optional<ThemeColor> ThemeManager::accentOverride() const {
  std::lock_guard guard(lock_);
  return accentOverride_;
}

// An empty value removes the override, and currentTheme then leaves the theme's own accent colours
// alone. As in setSystemAppearance, the lock is released before notify.
void ThemeManager::setAccentOverride(std::optional<ThemeColor> accent) {
  {
    std::lock_guard guard(lock_);
    if (accentOverride_ == accent) return;
    accentOverride_ = accent;
  }
  notify();
}

// The dark name counts only while following a dark system. When not following, the light name is
// the single choice, even if it names a dark theme.
std::string ThemeManager::activeThemeName() const {
  if (followsSystemAppearance() && systemAppearance() == ThemeAppearance::dark) return darkThemeName();
  return lightThemeName();
}

Theme ThemeManager::applyingAccent(Theme theme, const ThemeColor& accent) {
  // The higher contrast against the accent wins, and a tie goes to white: ratios of 5 for white
  // and 4 for dark grey give white, 3 and 6 give dark grey.
  const ThemeColor text =
      ThemeColor::contrastRatio(kWhite, accent) >= ThemeColor::contrastRatio(accent, kDarkGrey) ? kWhite : kDarkGrey;
  for (ThemeColor* field : {&theme.cursor.background, &theme.cursor.inactiveOutline, &theme.headers.activeBackground,
                            &theme.headers.sortIndicator, &theme.functionBar.modifierTint, &theme.volumeBar.selectedBackground,
                            &theme.semantic.accent, &theme.semantic.progress, &theme.semantic.dropTarget,
                            &theme.dialogs.controlTint, &theme.dialogs.defaultButton, &theme.dialogs.focusRing}) {
    *field = accent;
  }
  // These texts lie on fields that have just taken the accent, so their old colours might no
  // longer be readable there.
  for (ThemeColor* field : {&theme.cursor.text, &theme.headers.activeText, &theme.volumeBar.selectedText,
                            &theme.dialogs.defaultButtonText}) {
    *field = text;
  }
  return theme;
}

Theme ThemeManager::currentTheme() const {
  const ThemeAppearance appearance = systemAppearance();
  auto theme = catalog_->theme(activeThemeName());
  // The stored name may belong to a theme that has been deleted or renamed. The fallback goes by
  // the system appearance even when the user does not follow it.
  if (!theme) {
    theme = catalog_->theme(appearance == ThemeAppearance::dark ? ThemeCatalog::defaultDarkThemeName
                                                                : ThemeCatalog::defaultLightThemeName);
  }
  if (!theme) {
    auto entries = catalog_->entries();
    theme = entries.empty() ? Theme::schemaReference() : std::move(entries.front().theme);
  }
  auto accent = accentOverride();
  // Three conditions must hold together: the host has supplied an accent, the theme allows it, and
  // the user has asked for it.
  if (accent && theme->allowsSystemAccent && useSystemAccent()) return applyingAccent(std::move(*theme), *accent);
  return std::move(*theme);
}

void ThemeManager::select(std::string_view name) {
  auto entry = catalog_->entry(name);
  if (!entry) return;
  const bool dark = entry->appearance() == ThemeAppearance::dark;
  // While following, a dark theme goes under the dark key and a light one under the light key, so
  // choosing a dark theme on a light system is stored but not shown yet. When not following, the
  // light key takes either kind, since activeThemeName reads only that one.
  defaults_->set(followsSystemAppearance() && dark ? darkThemeKey : lightThemeKey, std::string(name));
  notify();
}

void ThemeManager::cycleTheme() {
  const auto names = catalog_->names();
  if (names.empty()) return;
  const auto found = std::find(names.begin(), names.end(), activeThemeName());
  // Steps to the next name and wraps at the end: with A, B, C the active C gives A. An active name
  // missing from the list also gives the first.
  const std::string next = found == names.end() || found + 1 == names.end() ? names.front() : *(found + 1);
  if (!followsSystemAppearance()) {
    setLightThemeName(next);
    return;
  }
  auto entry = catalog_->entry(next);
  // A theme of the other appearance could not show while following, as select would store it under
  // the key not in use. Following is therefore switched off and the name goes under the light key,
  // which is then the one read.
  if (!entry || entry->appearance() != systemAppearance()) {
    setFollowsSystemAppearance(false);
    setLightThemeName(next);
    return;
  }
  // Here the theme matches the system appearance, so select stores it under the key in use and it
  // shows at once.
  select(next);
}

ThemeManager::ObserverToken ThemeManager::addObserver(Observer observer) {
  std::lock_guard guard(lock_);
  // Ids only count upwards, and the map is ordered by them, so observers are called in the order
  // they were added. Adding one does not call it; a caller that needs the present theme asks
  // currentTheme.
  ObserverToken token(nextObserverID_++);
  observers_.emplace(token, std::move(observer));
  return token;
}

// An unknown or already removed token erases nothing. A notification that copied its observers
// earlier can still reach the removed one.
void ThemeManager::removeObserver(const ObserverToken& token) {
  std::lock_guard guard(lock_);
  observers_.erase(token);
}

void ThemeManager::notify() {
  // Observers are copied under the lock and called after it is released, so an observer may add or
  // remove observers, or call a setter, without deadlocking. The theme is built once, and every
  // observer in the round gets the same one.
  std::vector<Observer> observers;
  {
    std::lock_guard guard(lock_);
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
  }
  if (observers.empty()) return;
  Theme theme = currentTheme();
  if (isMainThread()) {
    for (const auto& observer : observers) observer(theme);
    return;
  }
  // The block owns its observers and theme and does not refer to the manager, so it stays valid if
  // the manager is destroyed before it runs. The theme is the one current at the time of the call.
  DispatchQueue::main().async([observers = std::move(observers), theme = std::move(theme)] {
    for (const auto& observer : observers) observer(theme);
  });
}

void ThemeManager::reload() {
  // The catalogue comes first, because notify reads the theme from it.
  catalog_->reload();
  notify();
}

void ThemeManager::folderChanged() {
  // Each event replaces the waiting reload with a new one: events at 0, 0.1 and 0.3 seconds give
  // one reload at about 0.55.
  if (pendingReload_) pendingReload_->cancel();
  // The worker holds the catalogue, never the manager: a manager it held could end there, after
  // its owner let it go, still watching the folder and scheduling on the clock.
  std::weak_ptr<ThemeManager> weak = weak_from_this();
  pendingReload_ = std::make_shared<DispatchWorkItem>([weak, catalog = catalog_] {
    catalog->reload();
    // The file work runs on the utility queue, and only the notification returns to the main
    // queue, where the manager is looked up again in case it has gone.
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->notify();
    });
  });
  DispatchQueue::global(QualityOfService::utility).asyncAfter(reloadDelay, pendingReload_);
}

std::expected<void, ThemeError> ThemeManager::write(const fs::path& url, const nlohmann::json& object,
                                                    bool intoThemesFolder) const {
  // The text is complete before any file is touched, so an object that cannot be serialised leaves
  // the old file as it was.
  auto text = JSONWriter::write(object, JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true});
  if (!text) return std::unexpected(ThemeError::invalid("", "Not serialisable: " + text.error().description()));
  // In the themes folder a link is replaced itself: its target lies outside, where no theme file goes.
  auto written = intoThemesFolder ? replaceFileAtomically(url, *text) : writeFileAtomically(url, *text);
  if (!written) return std::unexpected(fileError("write", url, written.error()));
  return {};
}

// A user theme of that name is replaced in its own file. Any other file under the name, another
// theme's ("My Theme" and "my-theme" share "my-theme.json") or not a theme at all, is kept: the
// duplicate takes the first free "<name>-N.json".
fs::path ThemeManager::duplicateTarget(std::string_view newName) const {
  if (auto existing = catalog_->entry(newName); existing && !existing->isBuiltIn()) return existing->source.url;
  const fs::path folder = catalog_->userThemesDirectory();
  const std::string file = ThemeCatalog::fileName(newName);
  const std::string stem = file.substr(0, file.size() - std::string_view(".json").size());
  fs::path candidate = folder / file;
  // Tries "my-theme.json", then "my-theme-2.json", "my-theme-3.json" and so on until nothing is
  // found at the path. The stem is cut by the length of ".json", so fileName must return a name
  // with that ending.
  for (unsigned long long n = 2; fileStatus(candidate); ++n) candidate = folder / (stem + "-" + std::to_string(n) + ".json");
  return candidate;
}

std::expected<fs::path, ThemeError> ThemeManager::duplicate(const Theme& theme, std::string_view newName) {
  nlohmann::json object;
  auto entry = catalog_->entry(theme.name);
  if (entry && entry->isBuiltIn()) {
    // The child holds just these fields and names its parent, so from the theme passed in only
    // name, author and appearance are used.
    object = {{"name", std::string(newName)},
              {"author", theme.author},
              {"version", "1.0"},
              {"appearance", std::string(rawValue(theme.appearance))},
              {"inherits", theme.name}};
  } else {
    // Also taken when the catalogue has no theme of this name: with no built-in parent to rely on,
    // the copy must carry every value itself.
    object = theme;
    object["name"] = std::string(newName);
    object.erase("inherits");
  }
  const fs::path target = duplicateTarget(newName);
  if (auto written = write(target, object, true); !written) return std::unexpected(std::move(written.error()));
  // Reached only after a successful write; on failure the catalogue stays as it is and observers
  // hear nothing.
  reload();
  return target;
}

std::expected<void, ThemeError> ThemeManager::exportTheme(const Theme& theme, const fs::path& url) const {
  Theme copy = theme;
  copy.inherits.reset();
  return write(url, nlohmann::json(copy), false);
}

std::expected<std::string, ThemeError> ThemeManager::importTheme(const fs::path& url) {
  const ThemeLoader loader = catalog_->loader();
  auto data = ThemeLoader::read(url);
  if (!data) return std::unexpected(std::move(data.error()));
  auto theme = loader.loadData(*data);
  if (!theme) return std::unexpected(std::move(theme.error()));
  // Only an error stops the import, and the first one found becomes the result. Warnings are let
  // through.
  for (const auto& issue : ThemeValidator().validate(*theme)) {
    if (issue.severity == ThemeIssue::Severity::error) return std::unexpected(ThemeError::invalid(issue.path, issue.message));
  }
  // The file name comes from the theme's own name, not from the name of the imported file.
  const fs::path target = catalog_->userThemesDirectory() / ThemeCatalog::fileName(theme->name);
  // The checked bytes replace the old file all at once, so a failed write keeps the old theme, and
  // a link there is replaced itself, never written through; importing the target itself leaves it
  // as it is.
  if (!isSameFile(url, target)) {
    if (auto written = replaceFileAtomically(target, *data); !written) {
      return std::unexpected(fileError("write", target, written.error()));
    }
  }
  reload();
  return std::move(theme->name);
}

std::expected<void, ThemeError> ThemeManager::deleteUserTheme(std::string_view name) {
  auto entry = catalog_->entry(name);
  // Reports success, so deleting a theme twice is no error.
  if (!entry || entry->isBuiltIn()) return {};
  if (auto removed = removeFile(entry->source.url); !removed) {
    return std::unexpected(fileError("remove", entry->source.url, removed.error()));
  }
  // The stored choice is not cleared. If it named this theme, currentTheme falls back once the
  // catalogue no longer has it.
  reload();
  return {};
}

}  // namespace sorvex
