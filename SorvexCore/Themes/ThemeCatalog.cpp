/*
 * Lists theme files in two folders, loads them and answers lookups from the result. A reload makes
 * two passes over the built-in files: the first gathers their raw objects by name, the second
 * decodes each one with a loader that finds parents in that map, so a theme may inherit from a
 * file that sorts after its own. User files are decoded last against the same map. The new lists
 * are built in locals and moved into the members at the end, and the queries copy out of them
 * under the same lock, so a caller's result survives later reloads.
 */
#include "SorvexCore/Themes/ThemeCatalog.h"

#include <algorithm>
#include <array>
#include <memory>

#include "SorvexCore/Foundation/ResourceBundle.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using Dictionaries = std::map<std::string, nlohmann::json, std::less<>>;

// The position in this list is the sort rank, and a name must match a theme's name exactly, case
// included. Keep the array size in step with the list, since a spare slot would hold an empty
// name.
constexpr std::array<std::string_view, 7> kPreferredOrder = {
    "Corvane Classic", "Corvane Dark", "Maravel Blue", "Graphite", "Solarized Light", "Solarized Dark", "High Contrast"};

// "Graphite" gives 3; a name not in the list gives 7, the list's size, and so ranks behind every
// preferred one.
std::size_t rank(const std::string& name) {
  return static_cast<std::size_t>(std::find(kPreferredOrder.begin(), kPreferredOrder.end(), name) - kPreferredOrder.begin());
}

// Source decides before rank: a user theme named "Corvane Dark" has rank 1 and leads the user
// themes, but still follows every built-in one.
bool comesFirst(const ThemeEntry& a, const ThemeEntry& b) {
  if (a.isBuiltIn() != b.isBuiltIn()) return a.isBuiltIn();
  const std::size_t rankA = rank(a.name()), rankB = rank(b.name());
  if (rankA != rankB) return rankA < rankB;
  return unicode::localizedCaseInsensitiveCompare(a.name(), b.name()) < 0;
}

// The closure shares ownership of the map, so a loader holding it may outlive the function, or the
// catalog, that made it.
ThemeLoader::Resolver resolverOver(std::shared_ptr<const Dictionaries> dictionaries) {
  return [dictionaries = std::move(dictionaries)](const std::string& name) -> std::optional<nlohmann::json> {
    auto found = dictionaries->find(name);
    if (found == dictionaries->end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace

// The qualifier picks the namespace's free function; without it the name would find this member
// and call itself for ever.
fs::path ThemeCatalog::defaultUserThemesDirectory() { return sorvex::defaultUserThemesDirectory(); }

std::optional<fs::path> ThemeCatalog::builtInThemesDirectory() {
  const auto& bundle = SorvexResources::bundle();
  if (!bundle) return std::nullopt;
  return bundle->resourcePath("Themes");
}

std::vector<fs::path> ThemeCatalog::jsonFiles(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  SystemDirectoryReader reader;
  if (!reader.open(*folder)) return {};
  auto contents = reader.contents();
  if (!contents) return {};
  std::vector<std::string> names;
  for (auto& entry : *contents) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    // Only the extension is lowercased, and only for the test: "Night.JSON" is accepted and keeps
    // its spelling, which the path built below needs on a case-sensitive file system.
    if (unicode::lowercased(fs::path(entry.name).extension().native()) == ".json") names.push_back(std::move(entry.name));
  }
  // UTF-8 byte order is code-point order.
  std::stable_sort(names.begin(), names.end());
  std::vector<fs::path> files;
  files.reserve(names.size());
  for (const auto& name : names) files.push_back(*folder / name);
  return files;
}

ThemeCatalog::ThemeCatalog(fs::path userThemesDirectory, std::optional<fs::path> builtInDirectory)
    : userThemesDirectory_(std::move(userThemesDirectory)), builtInDirectory_(std::move(builtInDirectory)) {
  (void)createDirectories(userThemesDirectory_);  // a folder that cannot be made simply lists nothing
  // Loads at once, so the catalog can be queried as soon as it exists; the price is file reading
  // inside the constructor.
  reload();
}

// Readers wait for the whole run and then see the new lists together, never a mix of old and new.
// The mutex is not recursive, so code in here must use the members directly and not call
// entries(), loader() or another method that locks.
void ThemeCatalog::reload() {
  std::lock_guard guard(lock_);
  const auto builtInFiles = jsonFiles(builtInDirectory_);
  // Each built-in file is read once; the first pass keeps its bytes (or why it could not be read).
  std::vector<std::expected<std::string, ThemeError>> builtInData;
  auto dictionaries = std::make_shared<Dictionaries>();
  for (const auto& file : builtInFiles) {
    auto data = ThemeLoader::read(file);
    if (data) {
      // A file that does not parse is passed over silently here; the second pass reports it. An
      // object without a string "name" cannot be a parent, yet it is still tried as a theme.
      if (auto object = ThemeLoader::dictionary(*data)) {
        auto name = object->find("name");
        if (name != object->end() && name->is_string()) {
          // Copied out before the next line, which moves away the object that `name` points into.
          std::string key = name->get<std::string>();
          (*dictionaries)[std::move(key)] = std::move(*object);
        }
      }
    }
    // Pushed for failed reads too, because the second pass pairs this list with builtInFiles by
    // index.
    builtInData.push_back(std::move(data));
  }
  const ThemeLoader loader(resolverOver(dictionaries));
  const ThemeValidator validator;
  std::vector<ThemeEntry> entries;
  std::vector<ThemeLoadFailure> failures;
  // Puts each file in exactly one list, failures or entries.
  auto add = [&](const fs::path& file, const std::expected<std::string, ThemeError>& data, ThemeEntry::Source source) {
    auto theme = data ? loader.loadData(*data) : std::unexpected(data.error());
    if (!theme) {
      failures.push_back({file, std::move(theme.error())});
      return;
    }
    // Runs before the theme is moved into its entry. Issues are stored with the entry and do not
    // keep it out.
    auto issues = validator.validate(*theme);
    entries.push_back({std::move(*theme), std::move(source), std::move(issues)});
  };
  for (std::size_t index = 0; index < builtInFiles.size(); ++index) {
    add(builtInFiles[index], builtInData[index], ThemeEntry::Source::builtInTheme());
  }
  // User objects are not added to the parent map, so a user theme that inherits from another user
  // theme fails with an unknown parent, unless a built-in one has that name.
  for (const auto& file : jsonFiles(userThemesDirectory_)) add(file, ThemeLoader::read(file), ThemeEntry::Source::user(file));
  // Stable, so entries that tie on source, rank and name order stay in file order. That decides
  // which of two user themes of one name entry() finds.
  std::stable_sort(entries.begin(), entries.end(), comesFirst);
  // The loader above reads this same map through its shared pointer, so it may be emptied only
  // after the last add.
  builtInDictionaries_ = std::move(*dictionaries);
  entries_ = std::move(entries);
  failures_ = std::move(failures);
}

std::vector<ThemeEntry> ThemeCatalog::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

std::vector<ThemeLoadFailure> ThemeCatalog::failures() const {
  std::lock_guard guard(lock_);
  return failures_;
}

std::vector<ThemeEntry> ThemeCatalog::builtInThemes() const {
  std::lock_guard guard(lock_);
  std::vector<ThemeEntry> found;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(found), [](const ThemeEntry& e) { return e.isBuiltIn(); });
  return found;
}

std::vector<ThemeEntry> ThemeCatalog::userThemes() const {
  std::lock_guard guard(lock_);
  std::vector<ThemeEntry> found;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(found), [](const ThemeEntry& e) { return !e.isBuiltIn(); });
  return found;
}

std::vector<std::string> ThemeCatalog::names() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.name());
  return names;
}

std::optional<ThemeEntry> ThemeCatalog::entry(std::string_view name) const {
  std::lock_guard guard(lock_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const ThemeEntry& e) { return e.name() == name; });
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

// Must not take the lock itself, because entry() does. What it moves from is the private copy
// entry() returned, not the catalog's own list.
std::optional<Theme> ThemeCatalog::theme(std::string_view name) const {
  auto found = entry(name);
  if (!found) return std::nullopt;
  return std::move(found->theme);
}

std::vector<ThemeEntry> ThemeCatalog::themes(ThemeAppearance appearance) const {
  std::lock_guard guard(lock_);
  std::vector<ThemeEntry> found;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(found),
               [&](const ThemeEntry& e) { return e.appearance() == appearance; });
  return found;
}

// The map is copied under the lock, so a later reload neither changes nor races with the parents
// this loader sees.
ThemeLoader ThemeCatalog::loader() const {
  std::shared_ptr<const Dictionaries> copy;
  {
    std::lock_guard guard(lock_);
    copy = std::make_shared<const Dictionaries>(builtInDictionaries_);
  }
  return ThemeLoader(resolverOver(std::move(copy)));
}

// Gives the object as parsed from its own file, with nothing merged in from its parent.
std::optional<nlohmann::json> ThemeCatalog::builtInDictionary(std::string_view name) const {
  std::lock_guard guard(lock_);
  auto found = builtInDictionaries_.find(name);
  if (found == builtInDictionaries_.end()) return std::nullopt;
  return found->second;
}

}  // namespace sorvex
