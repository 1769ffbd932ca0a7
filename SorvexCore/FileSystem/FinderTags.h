#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SorvexCore/FileSystem/FileSystemError.h"

namespace sorvex {

// The colour of a tag, as the system numbers it.
enum class FinderTagColor : std::uint8_t { none = 0, gray = 1, green = 2, purple = 3, blue = 4, yellow = 5, red = 6, orange = 7 };

constexpr int rawValue(FinderTagColor color) { return static_cast<int>(color); }
// 0 to 7; none for anything else.
std::optional<FinderTagColor> finderTagColorFromRaw(std::int64_t raw);
// "Gray", "Green", ... and "" for none.
std::string_view standardName(FinderTagColor color);

inline constexpr std::array<FinderTagColor, 8> allFinderTagColors = {
    FinderTagColor::none,   FinderTagColor::gray, FinderTagColor::green, FinderTagColor::purple,
    FinderTagColor::blue,   FinderTagColor::yellow, FinderTagColor::red, FinderTagColor::orange};
// The order in which menus list the seven colours.
inline constexpr std::array<FinderTagColor, 7> finderTagMenuOrder = {
    FinderTagColor::red,  FinderTagColor::orange, FinderTagColor::yellow, FinderTagColor::green,
    FinderTagColor::blue, FinderTagColor::purple, FinderTagColor::gray};

// The colour of every tag name seen so far, looked up case-insensitively; the latest word on a
// name wins. Starts with the seven standard names.
class FinderTagRegistry {
 public:
  FinderTagRegistry();
  FinderTagRegistry(const FinderTagRegistry&) = delete;
  FinderTagRegistry& operator=(const FinderTagRegistry&) = delete;

  static FinderTagRegistry& shared();

  void learn(std::string_view name, FinderTagColor color);
  FinderTagColor color(std::string_view name) const;

  // Reads the system's tag list (Library/SyncedPreferences/com.apple.finder.plist in the home
  // folder) once per registry; a missing or malformed list changes nothing and is not tried again,
  // and so does one whose parsing would cost more than a few times its size (an object that many
  // references share counts at every visit) or nest deeper than any tag list.
  void loadSystemTagsIfNeeded();
  // The same from a given file, without the once-only guard.
  void loadSystemTags(const std::filesystem::path& file);

 private:
  static std::string key(std::string_view name);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, FinderTagColor> colors_;
  bool loadedSystemList_ = false;
};

// User tags, stored as a property list of "name" or "name\n<colour number>" strings under the
// extended attribute "user.com.apple.metadata:_kMDItemUserTags".
struct FinderTags {
  // The attribute's name without the "user." namespace that Linux adds.
  static constexpr std::string_view attributeName = "com.apple.metadata:_kMDItemUserTags";

  // "Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray".
  static const std::vector<std::string>& standardNames();

  // The tag names of the item in stored order; empty when it has none or they cannot be read (a
  // symbolic link has none of its own on Linux). Coloured tags are learned by the shared registry.
  static std::vector<std::string> read(const std::filesystem::path& path);
  // The (name, colour) entries of an attribute value; empty when it is no array of strings. The
  // work is bounded by the value's size: the binary form is read in place, an entry at a time, and
  // each name whole (a NUL inside it included).
  static std::vector<std::pair<std::string, FinderTagColor>> decode(std::string_view bytes);
  // The binary property list for `tags`, each with the colour the shared registry knows for it.
  // Names are stored whole: one holding a NUL reads back as it was written.
  static std::string encode(const std::vector<std::string>& tags);
  // Sets exactly these tags (an empty list removes the attribute). A symbolic link refuses with the
  // system's error.
  static std::expected<void, FileSystemError> write(const std::vector<std::string>& tags,
                                                    const std::filesystem::path& path);

  static FinderTagColor color(std::string_view name) { return FinderTagRegistry::shared().color(name); }

  // The tags with colours switched on or off (a colour missing from `colors` is left alone), then
  // `adding` appended, `removing` dropped, duplicates dropped.
  static std::vector<std::string> merged(const std::vector<std::string>& current,
                                         const std::map<FinderTagColor, bool>& colors,
                                         const std::vector<std::string>& adding, const std::set<std::string>& removing);
};

}  // namespace sorvex
