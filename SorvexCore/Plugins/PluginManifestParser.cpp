/*
 * Reads a plugin.json into a PluginManifest and collects errors and warnings on the way. load
 * fetches the bytes from a plugin folder and hands them to parse, which runs the readers and
 * checks in turn over one root object, one manifest and one issue list. A problem is noted with
 * its place in the JSON and reading goes on, so one pass can report several faults. A single error
 * withholds the manifest; warnings do not. The order of the steps matters, since later ones use
 * the name, kind and help folder read before. Checks against the disk need a folder.
 */
#include "SorvexCore/Plugins/PluginManifestParser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "SorvexCore/Commands/KeyStroke.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Plugins/PluginForms.h"
#include "SorvexCore/Plugins/PluginVersion.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using Node = nlohmann::json;
using Object = Node::object_t;

// Keys that draw no "unknown key" warning in parse. A new member needs its name here and the array
// size raised with it. A size larger than the list would leave empty names at the end, and an
// empty key in the file would then count as known.
constexpr std::array<std::string_view, 21> kTopLevelKeys = {
    "id",          "name",     "version",     "author",   "description", "minSorvexVersion", "protocolVersion",
    "kind",        "runtime",  "entry",       "args",     "command",     "env",              "permissions",
    "commands",    "settings", "help",        "updateURL", "maxConcurrency", "toolCommands",  "$schema"};

constexpr std::array<std::string_view, 11> kCommandKeys = {"id",       "title",  "shortTitle", "mutating",
                                                           "keys",     "defaultKeys", "menu", "userMenu",
                                                           "contextWhen", "contextMenu", "description"};

// Sorted, as the message lists them.
constexpr std::array<std::string_view, 9> kFileMatchKeys = {"allowVirtual", "any",      "directories",
                                                            "extensions",   "files",    "kinds",
                                                            "minItems",     "packages", "subject"};

template <std::size_t N>
bool isKnown(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Gives nullptr only for a missing key. A JSON null is found and returned as a node, so "args":
// null is reported as a wrong type and not taken as left out. The pointer leads into the object
// and holds as long as that object is unchanged.
const Node* member(const Object& object, std::string_view key) {
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A value for a message: a string between double quotes, anything else as compact JSON.
std::string describe(const Node& value) {
  if (value.is_string()) return inQuotes(value.get_ref<const std::string&>());
  // Writing can fail; "?" then stands in for the value, so the message is still made.
  auto written = JSONWriter::write(value, JSONWriteOptions{false, true, true});
  return written ? *written : std::string("?");
}

// A whole number within the 64-bit range (2 and 2.0 alike); none for anything else.
std::optional<std::int64_t> wholeNumber(const Node& value) {
  // Asked before is_number_integer, which is true for unsigned numbers as well; without this step
  // 18446744073709551615 would be converted and come out as -1.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // The upper bound is excluded because 9223372036854775808.0 is 2^63, one more than the largest
    // int64_t, while -2^63 itself still fits. Casting a double that is out of range or not finite
    // is undefined behaviour, so the test has to come before the cast. 1.5 fails on trunc.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// Every element a string; none otherwise.
std::optional<std::vector<std::string>> stringList(const Node& value) {
  // An empty array passes and gives an empty list, which callers must keep apart from none.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> result;
  result.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    result.push_back(element.get<std::string>());
  }
  return result;
}

// The first `count` user-perceived characters.
std::string_view prefixOfCharacters(std::string_view text, std::size_t count) {
  // A character takes at least one byte, so a text of no more than `count` bytes needs no
  // counting. An empty text leaves here too, so `ends` below holds at least one offset.
  if (text.size() <= count || unicode::graphemeCount(text) <= count) return text;
  std::vector<std::size_t> ends;  // offsets just after each scalar
  for (std::size_t i = 1; i <= text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 scalar, so an offset is an end when the next
    // byte is not one of them. For the bytes C3 A9 21 the ends are 2 and 3.
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ends.push_back(i);
  }
  // The longest prefix ending on a scalar that holds no more than `count` characters.
  std::size_t low = 0, high = ends.size();
  // Binary search: prefixes before index `low` are known to fit and those from `high` on are known
  // not to, which relies on the character count not falling as a prefix grows. At the end `low` is
  // the number of prefixes that fit, hence ends[low - 1] below; zero means that not even the first
  // scalar fits.
  while (low < high) {
    std::size_t middle = (low + high) / 2;
    if (unicode::graphemeCount(text.substr(0, ends[middle])) <= count) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low == 0 ? std::string_view() : text.substr(0, ends[low - 1]);
}

// Trims scalars for which `trimmed` holds from both ends of valid UTF-8.
template <class Trimmed>
std::string trim(std::string_view text, Trimmed trimmed) {
  // Works on whole scalars because a character such as the ellipsis takes three bytes in UTF-8 and
  // cannot be recognised from a single byte.
  std::u32string scalars = unicode::toUTF32(text);
  std::size_t start = 0, end = scalars.size();
  while (start < end && trimmed(scalars[start])) ++start;
  while (end > start && trimmed(scalars[end - 1])) --end;
  if (start == 0 && end == scalars.size()) return std::string(text);
  return unicode::toUTF8(std::u32string_view(scalars).substr(start, end - start));
}

// The short title made from a title: its first 10 characters without leading and trailing
// spaces, ellipses and full stops.
std::string derivedShortTitle(std::string_view title) {
  // For "Compress. Files" the first ten characters are "Compress. ", which is trimmed to
  // "Compress". A title of nothing but full stops gives an empty text, and namedCommand then takes
  // the command id.
  std::string_view prefix = prefixOfCharacters(title, 10);
  return trim(prefix, [](char32_t c) { return c == U' ' || c == U'\u2026' || c == U'.'; });
}

// appendingPathComponent: an absolute or "/"-led component stays inside `folder`.
fs::path inside(const fs::path& folder, std::string_view relative) {
  // Joined as text because the / operator of fs::path would drop `folder` when the right side is
  // absolute; here "/p" with "/bin/x" gives "/p/bin/x". Steps of ".." are kept as they stand,
  // which is why checkEntry asks leavesFolder first.
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return fs::path(text + std::string(relative));
}

bool existsAt(const fs::path& path) {
  // The overload with an error code does not throw; a path that cannot be looked up, or a link
  // that leads to nothing, counts as not there.
  std::error_code error;
  return fs::exists(path, error);
}

bool isFolderAt(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// RFC 3986: a letter, then letters, digits, "+", "-" and "."; the whole text without blanks or
// control characters. Gives the scheme lower-cased.
std::optional<std::string> urlScheme(std::string_view text) {
  // Read as unsigned char because plain char may be signed, and UTF-8 bytes from 0x80 up would
  // then be negative and pass for control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and signs are refused only in the first position: "1a:x" has no scheme, while "A1:x"
    // gives "a1".
    if (!letter && (i == 0 || !other)) return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

// The valid menu ids, joined for the message about an unknown one. They come from allCases, so the
// text follows the enumeration.
std::string unknownMenuList() {
  std::string text;
  for (auto menu : allCases<MenuID>()) {
    if (!text.empty()) text += ", ";
    text += rawValue(menu);
  }
  return text;
}

std::string knownFileMatchKeys() {
  std::string text;
  for (auto key : kFileMatchKeys) {
    if (!text.empty()) text += ", ";
    text += key;
  }
  return text;
}

// Where a command goes when it has no "menu" member or has "menu": true. A menu named without a
// group gets the menu id plus ".plugins" from readMenu instead.
PluginManifest::MenuPlacement defaultPlacement() { return {MenuID::plugins, "plugins.commands"}; }

}  // namespace

// MARK: - Issues

std::string PluginManifestIssue::description() const {
  std::string text = isWarning ? "warning: " : "error: ";
  if (!path.empty()) text += path + ": ";
  return text + message;
}

// Warnings are skipped, so a list of nothing but warnings gives an empty text. The errors stand
// one to a line, with no line break after the last.
std::string PluginManifestError::description() const {
  std::string text;
  for (const auto& issue : issues) {
    if (issue.isWarning) continue;
    if (!text.empty()) text += '\n';
    text += issue.description();
  }
  return text;
}

// MARK: - File matches

FileMatch PluginManifestParser::defaultFileMatch() {
  // parseFileMatch starts from this value and "contextMenu": true uses it as it is, so a change
  // here alters what left-out members mean in existing plugins.
  return FileMatch(FileMatch::Subject::targets, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   false, 1, true);
}

// Gives a match even when something was reported through `err`: a member of the wrong type keeps
// its default and the others are still read. The return value does not tell whether there were
// errors, so the caller has to look at what was reported.
FileMatch PluginManifestParser::parseFileMatch(const Object& object, const std::string& path, const Report& err) {
  FileMatch match = defaultFileMatch();
  const std::string at = path + ".";
  for (const auto& [key, value] : object) {
    // An error here, whereas unknown keys of a command or of the top level only draw a warning.
    if (!isKnown(kFileMatchKeys, key)) err(at + key, "unknown key; use " + knownFileMatchKeys());
  }
  if (const Node* subject = member(object, "subject")) {
    auto read = subject->is_string() ? fromRaw<FileMatch::Subject>(subject->get_ref<const std::string&>())
                                     : std::nullopt;
    // A text that names some other subject is refused just like one that names none.
    if (read && (*read == FileMatch::Subject::targets || *read == FileMatch::Subject::cursor)) {
      match.subject = *read;
    } else {
      err(at + "subject", R"(must be "targets" or "cursor")");
    }
  }
  if (const Node* kinds = member(object, "kinds")) {
    if (auto names = stringList(*kinds)) {
      std::vector<FileKind> list;
      // An unknown kind is reported and left out while the loop goes on, so several wrong names
      // show up in one pass.
      for (const auto& name : *names) {
        if (auto kind = fromRaw<FileKind>(name)) {
          list.push_back(*kind);
        } else {
          err(at + "kinds", "unknown kind " + inQuotes(name));
        }
      }
      match.kinds = std::move(list);
    } else {
      err(at + "kinds", R"(must be a list such as ["image", "text"])");
    }
  }
  if (const Node* extensions = member(object, "extensions")) {
    if (auto names = stringList(*extensions)) {
      std::vector<std::string> list;
      for (const auto& name : *names) {
        std::string lower = unicode::lowercased(name);
        // Takes full stops off both ends but keeps inner ones: ".Tar.GZ" becomes "tar.gz". For
        // ".txt" start is 1 and end is 3, and as end is the last kept position the length is 3 - 1
        // + 1 = 3. A name of full stops alone finds no start and becomes an empty extension.
        std::size_t start = lower.find_first_not_of('.');
        std::size_t end = lower.find_last_not_of('.');
        list.push_back(start == std::string::npos ? std::string() : lower.substr(start, end - start + 1));
      }
      match.extensions = std::move(list);
    } else {
      err(at + "extensions", R"(must be a list such as ["txt", "md"])");
    }
  }
  // Ties each key to the member it sets, so one loop can check them alike. The functions hold
  // `match` by reference and must not outlive this call.
  struct Flag {
    const char* key;
    std::function<void(bool)> set;
  } flags[] = {
      {"directories", [&](bool on) { match.directories = on; }},
      {"files", [&](bool on) { match.files = on; }},
      {"packages", [&](bool on) { match.packages = on; }},
      {"allowVirtual", [&](bool on) { match.allowVirtual = on; }},
      {"any", [&](bool on) { match.any = on; }},
  };
  for (const auto& flag : flags) {
    const Node* value = member(object, flag.key);
    if (value == nullptr) continue;
    if (value->is_boolean()) {
      flag.set(value->get<bool>());
    } else {
      err(at + flag.key, "must be true or false");
    }
  }
  if (const Node* minItems = member(object, "minItems")) {
    // 0 is accepted and 2.0 counts as 2; -1 and 1.5 are reported and leave the default.
    auto number = wholeNumber(*minItems);
    if (number && *number >= 0) {
      match.minItems = *number;
    } else {
      err(at + "minItems", "must be a whole number");
    }
  }
  return match;
}

// MARK: - Commands

namespace {

using Report = PluginManifestParser::Report;

// A command is only made with a valid id and a title; the short title falls back to the title's
// first characters and then to the id.
std::optional<PluginManifest::Command> namedCommand(const Object& entry, const std::string& at, const Report& err) {
  // The id is checked before the title and the first problem ends the reading, so an entry with
  // both wrong is reported for its id alone. The members that parseCommand reads afterwards are
  // then not looked at.
  const Node* idNode = member(entry, "id");
  if (idNode == nullptr || !idNode->is_string() || idNode->get_ref<const std::string&>().empty()) {
    err(at + "id", "is required");
    return std::nullopt;
  }
  const std::string& id = idNode->get_ref<const std::string&>();
  if (!PluginManifest::isValidCommandID(id)) {
    err(at + "id", inQuotes(id) + " is not a valid command id: letters, digits, _ and -, starting with a letter, no dots");
    return std::nullopt;
  }

  const Node* titleNode = member(entry, "title");
  // A title that is not a string becomes empty, as does one of blanks alone, and both are then
  // reported as missing.
  std::string title = titleNode != nullptr && titleNode->is_string()
                          ? std::string(unicode::trimmedBlanks(titleNode->get_ref<const std::string&>()))
                          : std::string();
  if (title.empty()) {
    err(at + "title", "is required");
    return std::nullopt;
  }

  PluginManifest::Command command;
  command.id = id;
  command.title = title;
  const Node* shortTitle = member(entry, "shortTitle");
  // A short title from the file is taken as written, however long. An empty one is not derived
  // from the title but replaced by the id just below; one that is not a string counts as missing.
  command.shortTitle = shortTitle != nullptr && shortTitle->is_string() ? shortTitle->get<std::string>()
                                                                         : derivedShortTitle(title);
  if (command.shortTitle.empty()) command.shortTitle = id;
  // Set before readMenu runs, which changes it only when the entry has a usable "menu".
  command.menu = defaultPlacement();
  return command;
}

// A flag member: set when it is a boolean, reported otherwise.
void readFlag(const Object& object, const char* key, const std::string& at, const Report& err, bool& flag) {
  const Node* value = member(object, key);
  // With the member missing or of the wrong type, `flag` keeps the value it came with, so the
  // default of the command, such as true for `mutating`, stands.
  if (value == nullptr) return;
  if (value->is_boolean()) {
    flag = value->get<bool>();
  } else {
    err(at + key, "must be true or false");
  }
}

// "keys" (or the older "defaultKeys"): per profile a stroke, a list of strokes or null; every
// stroke must parse, and a profile is kept even when one of its strokes does not.
void readKeys(const Object& entry, const std::string& at, const Report& err, PluginManifest::Command& command) {
  // When both names are present, "keys" is read and "defaultKeys" is passed over; the two are not
  // merged. The messages name the one that was read.
  const std::string keysName = entry.contains("keys") ? "keys" : "defaultKeys";
  const Node* keys = member(entry, keysName);
  if (keys == nullptr) return;
  if (!keys->is_object()) {
    err(at + keysName, "must be an object keyed by profile name (Corvane, Commander, Native or *)");
    return;
  }
  for (const auto& [profile, value] : keys->get_ref<const Object&>()) {
    const std::string place = at + keysName + "." + profile;
    std::vector<std::string> strokes;
    // Null adds no stroke, yet the profile is stored below with an empty list, so a profile
    // without keys stays distinct from one that is not mentioned.
    if (value.is_null()) {
    } else if (value.is_string()) {
      strokes.push_back(value.get<std::string>());
    } else if (auto list = stringList(value)) {
      strokes = std::move(*list);
    } else {
      err(place, "must be a key stroke, a list of strokes or null");
      // Goes past the storing step, so a profile with a value of the wrong type does not appear in
      // the command at all.
      continue;
    }
    for (const auto& stroke : strokes) {
      if (!KeyStroke::parse(stroke)) {
        err(place, inQuotes(stroke) + R"( is not a valid key stroke (for example "Ctrl+Opt+H" or "F9"))");
      }
    }
    // Stored after the strokes were checked, because the move empties the list.
    command.keys.insert_or_assign(profile, std::move(strokes));
  }
}

// "menu": true or false, a menu id, or {"menu", "group"}; the user menu is no placement but a flag.
void readMenu(const Object& entry, const std::string& at, const Report& err, PluginManifest::Command& command) {
  const Node* menu = member(entry, "menu");
  if (menu == nullptr) return;
  auto place = [&](MenuID id, std::optional<std::string> group) {
    if (id == MenuID::userMenu) {
      command.menu.reset();
      command.userMenu = true;
      return;
    }
    command.menu = PluginManifest::MenuPlacement{id, group ? *group : std::string(rawValue(id)) + ".plugins"};
  };
  if (menu->is_boolean()) {
    if (menu->get<bool>()) {
      command.menu = defaultPlacement();
    } else {
      command.menu.reset();
    }
  } else if (menu->is_string()) {
    const auto& text = menu->get_ref<const std::string&>();
    if (auto id = fromRaw<MenuID>(text)) {
      place(*id, std::nullopt);
    } else {
      err(at + "menu", "unknown menu " + inQuotes(text) + "; use one of " + unknownMenuList());
    }
  } else if (menu->is_object()) {
    const auto& object = menu->get_ref<const Object&>();
    const Node* name = member(object, "menu");
    // An object without a text for "menu" means the plugins menu, so {"group": "x"} alone puts the
    // command into another group of that menu.
    std::string text = name != nullptr && name->is_string() ? name->get<std::string>() : "plugins";
    if (auto id = fromRaw<MenuID>(text)) {
      const Node* group = member(object, "group");
      place(*id, group != nullptr && group->is_string() ? std::optional(group->get<std::string>()) : std::nullopt);
    } else {
      err(at + "menu.menu", "unknown menu " + inQuotes(text));
    }
  } else {
    err(at + "menu", R"(must be true, false, a menu id or {"menu", "group"})");
  }
}

// "contextWhen" alone, or "contextMenu" with a placement and a "when"; the later one wins.
void readContextMenu(const Object& entry, const std::string& at, const Report& err,
                     PluginManifest::Command& command) {
  // Read even when "contextMenu" is there as well, so its mistakes are reported although its match
  // may then be replaced.
  if (const Node* contextWhen = member(entry, "contextWhen")) {
    if (contextWhen->is_object()) {
      command.contextWhen =
          PluginManifestParser::parseFileMatch(contextWhen->get_ref<const Object&>(), at + "contextWhen", err);
    } else {
      err(at + "contextWhen", R"(must be an object like {"extensions": ["txt"], "minItems": 1})");
    }
  }

  const Node* contextMenu = member(entry, "contextMenu");
  if (contextMenu == nullptr) return;
  if (contextMenu->is_object()) {
    const auto& object = contextMenu->get_ref<const Object&>();
    if (const Node* placement = member(object, "placement"); placement != nullptr && placement->is_string()) {
      const auto& text = placement->get_ref<const std::string&>();
      if (text == "item") {
        command.contextPlacement = ContextMenuContribution::Placement::item;
      } else if (text == "background") {
        command.contextPlacement = ContextMenuContribution::Placement::background;
      } else {
        err(at + "contextMenu.placement", R"(must be "item" or "background")");
      }
    }
    const Node* when = member(object, "when");
    // A lasting empty object gives both arms of the conditional the same type, so "when" is passed
    // on without a copy. Reading it yields the default match, and a missing "when" therefore acts
    // like an empty one.
    static const Object empty;
    command.contextWhen = PluginManifestParser::parseFileMatch(
        when != nullptr && when->is_object() ? when->get_ref<const Object&>() : empty, at + "contextMenu.when", err);
  } else if (contextMenu->is_boolean() && contextMenu->get<bool>()) {
    command.contextWhen = PluginManifestParser::defaultFileMatch();
  } else {
    err(at + "contextMenu", R"(must be {"placement": "item", "when": {...}})");
  }
}

}  // namespace

// Gives none only when the id or title cannot be used. Other faults are reported through `err` and
// the command still comes back, so a returned command is no sign that its entry was free of
// errors. Places in the messages start with `path`, as in "commands[2].keys.Native".
std::optional<PluginManifest::Command> PluginManifestParser::parseCommand(const Object& entry, const std::string& path,
                                                                         const Report& err, const Report& warn) {
  const std::string at = path + ".";
  for (const auto& [key, value] : entry) {
    if (!isKnown(kCommandKeys, key)) warn(at + key, "unknown key (ignored)");
  }
  auto command = namedCommand(entry, at, err);
  if (!command) return std::nullopt;
  readFlag(entry, "mutating", at, err, command->mutating);
  readKeys(entry, at, err, *command);
  readMenu(entry, at, err, *command);
  // Read after readMenu because naming the user menu there sets the same flag. In this order an
  // explicit "userMenu": false wins over the menu, while a missing one leaves what the menu set.
  readFlag(entry, "userMenu", at, err, command->userMenu);
  readContextMenu(entry, at, err, *command);
  return command;
}

// MARK: - The file

fs::path PluginManifestParser::helpFile(const fs::path& folder, std::string_view helpFolder, std::string_view fileName) {
  // Both names go through inside, so a leading slash does not leave the folder: "/p", "/help" and
  // "a.md" give "/p/help/a.md".
  return inside(inside(folder, helpFolder), fileName);
}

PluginManifestParser::Result PluginManifestParser::load(const fs::path& folder, std::string_view sorvexVersion) {
  const fs::path file = inside(folder, PluginManifest::fileName);
  // One byte more than allowed tells a file that is too large without reading all of it. Anything
  // but a regular file there is no manifest.
  auto data = readWholeFile(file, kMaxFileBytes + 1);
  if (!data) {
    // EFBIG is the one failure with a message of its own; the others end up as a missing
    // plugin.json.
    if (data.error().code == EFBIG) return {std::nullopt, {{"", "plugin.json is larger than 1 MB"}}};
    std::string name = folder.filename().string();
    // A path that ends in a slash has an empty last name. For "/a/b/" the parent is "/a/b", which
    // gives "b".
    if (name.empty()) name = folder.parent_path().filename().string();
    if (name.empty()) name = folder.native();  // "/" has no last name of its own
    return {std::nullopt, {{"", name + " has no plugin.json"}}};
  }
  // The read lets through one byte over the limit, and that byte marks the file as too large; a
  // file of exactly kMaxFileBytes is accepted.
  if (data->size() > kMaxFileBytes) return {std::nullopt, {{"", "plugin.json is larger than 1 MB"}}};
  return parse(*data, folder, sorvexVersion);
}

namespace {

// The root object and what was found about it, in the order the checks run.
class ManifestFindings {
 public:
  // Keeps references, so root, folder and issues have to outlive this object. The list is the one
  // inside the result of parse, and readCommands writes to it too, which keeps the messages in the
  // order of the checks.
  ManifestFindings(const Object& root, const std::optional<fs::path>& folder,
                   std::vector<PluginManifestIssue>& issues)
      : root(root), folder(folder), issues_(issues) {}

  const Object& root;
  const std::optional<fs::path>& folder;

  void error(const std::string& path, const std::string& message) { issues_.emplace_back(path, message, false); }
  void warning(const std::string& path, const std::string& message) { issues_.emplace_back(path, message, true); }

  // A text member: trimmed; "is required", "must not be empty" (required only) or "must be a string".
  std::optional<std::string> string(const char* key, bool required) {
    const Node* value = member(root, key);
    if (value == nullptr) {
      if (required) error(key, "is required");
      return std::nullopt;
    }
    if (!value->is_string()) {
      error(key, "must be a string");
      return std::nullopt;
    }
    std::string text(unicode::trimmedWhitespace(value->get_ref<const std::string&>()));
    // An optional member that is blank comes back as an empty text, not as none.
    if (required && text.empty()) {
      error(key, "must not be empty");
      return std::nullopt;
    }
    return text;
  }

 private:
  std::vector<PluginManifestIssue>& issues_;
};

void readIdentity(ManifestFindings& found, PluginManifest& manifest) {
  // Falling back to a value lets the later checks go on after a failure. An empty id has been
  // reported by then, so it is not tested again below.
  manifest.id = found.string("id", true).value_or("");
  if (!manifest.id.empty() && !PluginManifest::isValidID(manifest.id)) {
    found.error("id", inQuotes(manifest.id) +
                          " is not a valid plugin id: use 2 to 40 lowercase letters, digits and dashes, starting with "
                          "a letter or digit (no dots)");
  }
  // Without a usable name the id takes its place, so readSettings still has a title to pass on.
  manifest.name = found.string("name", true).value_or(manifest.id);
  manifest.version = found.string("version", true).value_or("0");
  // A missing version has already been reported as required, so the form is tested only when the
  // member is there.
  if (found.root.contains("version") && !PluginVersion::isValid(manifest.version)) {
    found.error("version", inQuotes(manifest.version) + " is not a version like 1.2.0");
  }
  manifest.author = found.string("author", false).value_or("");
  manifest.description = found.string("description", false).value_or("");
}

// The host and the protocol the plugin needs must be ones this host is.
void readRequirements(ManifestFindings& found, PluginManifest& manifest, std::string_view sorvexVersion) {
  manifest.minSorvexVersion = found.string("minSorvexVersion", false);
  if (const auto& minimum = manifest.minSorvexVersion) {
    // The form is tested first, so that compare gets a valid minimum. A minimum equal to the
    // running version passes.
    if (!PluginVersion::isValid(*minimum)) {
      found.error("minSorvexVersion", inQuotes(*minimum) + " is not a version like 1.1");
    } else if (PluginVersion::compare(*minimum, sorvexVersion) == std::strong_ordering::greater) {
      found.error("minSorvexVersion",
                  "the plugin needs Sorvex " + *minimum + " or later; this is Sorvex " + std::string(sorvexVersion));
    }
  }

  if (const Node* protocol = member(found.root, "protocolVersion")) {
    if (auto number = wholeNumber(*protocol)) {
      manifest.protocolVersion = *number;
      // With currentProtocolVersion at 1, protocols 0 and 1 pass while 2 and -1 are refused. A
      // plugin that leaves the member out gets the current version.
      if (*number < 0 || *number > PluginManifest::currentProtocolVersion) {
        found.error("protocolVersion", "protocol " + std::to_string(*number) +
                                           " is not supported (this Sorvex speaks " +
                                           std::to_string(PluginManifest::currentProtocolVersion) + ")");
      }
    } else {
      found.error("protocolVersion", "must be an integer");
    }
  }
}

// "kind" (or the older "runtime"); "executable" is the older name of "process".
void readKind(ManifestFindings& found, PluginManifest& manifest) {
  const char* kindKey = found.root.contains("kind") ? "kind" : "runtime";
  if (const Node* kind = member(found.root, kindKey)) {
    // A value that is not a string becomes an empty text, which matches no kind and so leads to
    // the message below, where the value is shown as JSON.
    std::string text = kind->is_string() ? unicode::lowercased(kind->get_ref<const std::string&>()) : std::string();
    if (text == "executable") text = "process";
    if (auto read = fromRaw<PluginManifest::Kind>(text)) {
      manifest.kind = *read;
    } else {
      // The kind stays python after this error and the later checks run on that footing, so a
      // plugin without an entry is also told that one is required.
      found.error(kindKey, R"(must be "python", "process" or "mcp" (got )" + describe(*kind) + ")");
    }
  } else {
    found.error("kind", R"(is required: "python", "process" or "mcp")");
  }
}

// How the plugin is started: an entry file for Python and process plugins, a command for MCP ones.
void readLaunch(ManifestFindings& found, PluginManifest& manifest, bool isMCP) {
  // `entry` and `command` are read for each kind, but only the one the kind starts from is
  // required. The other is kept when present, and checkEntry looks at the entry of an MCP plugin
  // too.
  manifest.entry = found.string("entry", !isMCP);
  if (const Node* args = member(found.root, "args")) {
    if (auto list = stringList(*args)) {
      manifest.args = std::move(*list);
    } else {
      found.error("args", "must be a list of strings");
    }
  }
  manifest.command = found.string("command", isMCP);
  if (const Node* env = member(found.root, "env")) {
    bool valid = env->is_object();
    if (valid) {
      // One value that is not a string spoils the whole member: what was copied before it is
      // cleared below, and a single error is reported.
      for (const auto& [name, value] : env->get_ref<const Object&>()) {
        if (!value.is_string()) {
          valid = false;
          break;
        }
        manifest.env.emplace(name, value.get<std::string>());
      }
    }
    if (!valid) {
      manifest.env.clear();
      found.error("env", "must be an object of strings");
    }
  }
}

// An absolute entry, a ".." step or a NUL byte would leave the plugin folder.
bool leavesFolder(const std::string& entry) {
  // Compares whole steps between slashes. "lib/../x.py" has the steps "lib", ".." and "x.py" and
  // is refused even though it would end up inside the folder again, while "a..b.py" passes.
  bool outside = entry.empty() ? false : entry.front() == '/';
  std::size_t start = 0;
  while (!outside) {
    std::size_t slash = entry.find('/', start);
    if (std::string_view(entry).substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") {
      outside = true;
    }
    // The last step has no slash after it and has just been compared, so the loop can end.
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A NUL byte would make the system see another path than the one checked here.
  if (entry.find('\0') != std::string::npos) outside = true;
  return outside;
}

// The entry lies inside the plugin folder and, with a folder at hand, is a file the kind can run.
void checkEntry(ManifestFindings& found, const PluginManifest& manifest) {
  const auto& entry = manifest.entry;
  if (!entry) return;
  if (leavesFolder(*entry)) {
    found.error("entry", "must be a path inside the plugin folder");
    return;
  }
  // Without a folder the text of the path is as much as can be checked.
  if (!found.folder) return;
  fs::path file = inside(*found.folder, *entry);
  // A folder by that name is treated as missing, since it cannot be started.
  if (!existsAt(file) || isFolderAt(file)) {
    found.error("entry", *entry + " does not exist in the plugin folder");
  } else if (manifest.kind == PluginManifest::Kind::process) {
    if (!isExecutableFile(file)) found.error("entry", *entry + " is not executable (chmod +x " + *entry + ")");
  } else if (manifest.kind == PluginManifest::Kind::python) {
    std::string name = file.filename().string();
    std::size_t dot = name.rfind('.');
    // Compared in exact letter case, so "main.PY" draws the warning, as does a name without a dot.
    // The manifest is still returned.
    if (dot == std::string::npos || name.substr(dot + 1) != "py") {
      found.warning("entry", "a Python entry is usually a .py file");
    }
  }
}

// An MCP command given as a relative path is a program of the plugin folder; a bare name is
// looked up on the search path when it runs.
void checkMCPCommand(ManifestFindings& found, const PluginManifest& manifest) {
  if (!found.folder || !manifest.command) return;
  const auto& command = *manifest.command;
  // Only a command such as "bin/server" is checked: "node" has no slash and "/opt/server" starts
  // with one, so both are left alone. The order of the tests matters, as front() needs the text
  // that a found slash guarantees.
  if (command.find('/') != std::string::npos && command.front() != '/') {
    if (command.find('\0') != std::string::npos || !isExecutableFile(inside(*found.folder, command))) {
      found.error("command", command + " is not an executable in the plugin folder");
    }
  }
}

// Each permission once, in the order first named; a group name stands for its members.
void readPermissions(ManifestFindings& found, PluginManifest& manifest) {
  const Node* permissions = member(found.root, "permissions");
  if (permissions == nullptr) return;
  auto list = stringList(*permissions);
  if (!list) {
    found.error("permissions", "must be a list of strings");
    return;
  }
  // The list "panels", "panels.read", "Files" ends as panelsRead, panelsControl, filesModify,
  // because the second name adds nothing new. An unknown name is reported with its index and the
  // rest are still read.
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto parsed = PluginManifest::parsePermission((*list)[i]);
    if (!parsed) {
      std::string names;
      // Lists the raw values; the two short names are added by hand in the message, as they are no
      // permissions of their own and allCases does not give them.
      for (auto permission : allCases<PluginManifest::Permission>()) names += std::string(rawValue(permission)) + ", ";
      found.error("permissions[" + std::to_string(i) + "]",
                  "unknown permission " + inQuotes((*list)[i]) + "; use " + names + "panels or files");
      continue;
    }
    for (auto permission : *parsed) {
      if (std::find(manifest.permissions.begin(), manifest.permissions.end(), permission) ==
          manifest.permissions.end()) {
        manifest.permissions.push_back(permission);
      }
    }
  }
}

void readSettings(ManifestFindings& found, PluginManifest& manifest) {
  const Node* settings = member(found.root, "settings");
  if (settings == nullptr) return;
  if (!settings->is_object()) {
    found.error("settings", R"(must be an object with "fields")");
    return;
  }
  // The plugin's name serves as the title when the form has none, so readIdentity must have run
  // before. An error place is put behind "settings.", as in "settings.fields[2].kind".
  auto form = PluginForms::model(settings->get_ref<const Object&>(), manifest.name, {"Cancel", "Save"});
  if (form) {
    manifest.settings = std::move(*form);
  } else {
    found.error("settings." + form.error().path, form.error().message);
  }
}

// A page name is kept without its ".md"; with a folder at hand, its file must be there.
void checkHelpPages(ManifestFindings& found, PluginManifest& manifest) {
  for (std::size_t i = 0; i < manifest.helpPages.size(); ++i) {
    std::string& page = manifest.helpPages[i];
    const std::string path = "help.pages[" + std::to_string(i) + "]";
    std::string withoutMD;
    for (std::size_t at = 0; at < page.size();) {
      if (page.compare(at, 3, ".md") == 0) {
        at += 3;
      } else {
        withoutMD += page[at++];
      }
    }
    const bool endsInMD = page.size() >= 3 && page.compare(page.size() - 3, 3, ".md") == 0;
    // The second test lets in names that start with a digit, such as "2-panes", which are no valid
    // command ids.
    if (!PluginManifest::isValidCommandID(withoutMD) && !PluginManifest::isValidID(page)) {
      found.error(path, inQuotes(page) + " is not a valid page name (letters, digits, dashes)");
    } else if (found.folder) {
      fs::path file = PluginManifestParser::helpFile(*found.folder, manifest.helpFolder, endsInMD ? page : page + ".md");
      if (!existsAt(file)) found.error(path, manifest.helpFolder + "/" + file.filename().string() + " does not exist");
    }
    // Cut only now, after the messages and the file lookup have used the name as written. "intro"
    // and "intro.md" both look for "intro.md" in the help folder and both end as "intro".
    if (endsInMD) page.erase(page.size() - 3);
  }
}

// "help": {"folder", "pages"} or, shorter, the list of pages.
void readHelp(ManifestFindings& found, PluginManifest& manifest) {
  const Node* help = member(found.root, "help");
  if (help == nullptr) return;
  if (help->is_object()) {
    const auto& object = help->get_ref<const Object&>();
    // The folder is settled before checkHelpPages looks for files in it. A bad one is reported and
    // the default "help" stays in use, so the pages are still checked.
    if (const Node* helpFolder = member(object, "folder")) {
      const std::string* text = helpFolder->is_string() ? &helpFolder->get_ref<const std::string&>() : nullptr;
      // Two dots in a row are refused even in the middle of a name, which is stricter than the
      // step-by-step test for entries.
      if (text && !text->empty() && text->find("..") == std::string::npos && text->find('\0') == std::string::npos) {
        manifest.helpFolder = *text;
      } else {
        found.error("help.folder", "must be a folder name inside the plugin");
      }
    }
    if (const Node* pages = member(object, "pages")) {
      if (auto list = stringList(*pages)) {
        manifest.helpPages = std::move(*list);
      } else {
        found.error("help.pages", "must be a list of page names");
      }
    }
  } else if (auto list = stringList(*help)) {
    manifest.helpPages = std::move(*list);
  } else {
    found.error("help", R"(must be {"folder": "help", "pages": [...]})");
  }
  // Runs for both forms of the member. After an error in the list helpPages is empty, and there is
  // nothing to check.
  checkHelpPages(found, manifest);
}

// Updates come over https or from a file; plain http is named but refused when checked.
void readUpdateURL(ManifestFindings& found, PluginManifest& manifest) {
  auto url = found.string("updateURL", false);
  if (!url) return;
  // An empty text has no scheme and is an error, so a plugin without updates has to leave the
  // member out.
  auto scheme = urlScheme(*url);
  if (!scheme || (*scheme != "https" && *scheme != "http" && *scheme != "file")) {
    found.error("updateURL", inQuotes(*url) + " is not an https:// (or file://) URL");
  } else {
    if (*scheme == "http") found.warning("updateURL", "use https://; plain http update checks are refused");
    manifest.updateURL = std::move(*url);
  }
}

void readConcurrencyAndTools(ManifestFindings& found, PluginManifest& manifest, bool isMCP) {
  if (const Node* concurrency = member(found.root, "maxConcurrency")) {
    auto number = wholeNumber(*concurrency);
    // Values such as 0, 17 or 2.5 are reported and leave the default of 4; 8.0 counts as 8.
    if (number && *number >= 1 && *number <= 16) {
      manifest.maxConcurrency = *number;
    } else {
      found.error("maxConcurrency", "must be an integer from 1 to 16");
    }
  }

  if (const Node* toolCommands = member(found.root, "toolCommands")) {
    if (toolCommands->is_boolean()) {
      manifest.toolCommands = toolCommands->get<bool>();
    } else {
      found.error("toolCommands", "must be true or false");
    }
    // The flag is stored for the other kinds too, and the warning does not hold back the manifest.
    if (!isMCP) found.warning("toolCommands", "only MCP plugins have tools");
  }
}

}  // namespace

PluginManifestParser::Result PluginManifestParser::parse(std::string_view data, const std::optional<fs::path>& folder,
                                                         std::string_view sorvexVersion) {
  auto parsed = parseJSONObjectGraph(data, JSONTopLevel::objectOrArray);
  // Without a JSON object there are no members to check, so this case and the next end with a
  // single error.
  if (!parsed) return {std::nullopt, {{"", "plugin.json is not valid JSON: " + parsed.error().description()}}};
  if (!parsed->is_object()) return {std::nullopt, {{"", "plugin.json must contain a JSON object"}}};
  // `root` refers into `parsed`, which therefore has to live until the last reader is done.
  const Object& root = parsed->get_ref<const Object&>();

  Result result;
  ManifestFindings found(root, folder, result.issues);
  for (const auto& [key, value] : root) {
    if (!isKnown(kTopLevelKeys, key)) found.warning(key, "unknown key (ignored)");
  }

  PluginManifest manifest;
  readIdentity(found, manifest);
  readRequirements(found, manifest, sorvexVersion);
  readKind(found, manifest);
  // Taken after readKind, as `kind` is python until then. It decides whether an entry or a command
  // is required and which of the later checks apply.
  const bool isMCP = manifest.kind == PluginManifest::Kind::mcp;
  readLaunch(found, manifest, isMCP);
  checkEntry(found, manifest);
  if (isMCP) checkMCPCommand(found, manifest);
  readPermissions(found, manifest);
  readCommands(found.root, manifest, result.issues);
  // MCP plugins are left out of this, as they may offer tools without declaring commands.
  if (!isMCP && manifest.commands.empty()) {
    found.warning("commands", "the plugin declares no commands, so nothing can start it");
  }
  readSettings(found, manifest);
  readHelp(found, manifest);
  readUpdateURL(found, manifest);
  readConcurrencyAndTools(found, manifest, isMCP);

  const auto& issues = result.issues;
  // One error withholds the manifest, so defaults and half-read members left by failed steps do
  // not reach the caller. The issues are returned either way, warnings included.
  bool failed = std::any_of(issues.begin(), issues.end(), [](const auto& issue) { return !issue.isWarning; });
  if (!failed) result.manifest = std::move(manifest);
  return result;
}

// Command ids are unique; a command that cannot be read is left out and the others kept.
void PluginManifestParser::readCommands(const nlohmann::json::object_t& root, PluginManifest& manifest,
                                        std::vector<PluginManifestIssue>& issues) {
  const Node* commands = member(root, "commands");
  if (commands == nullptr) return;
  Report error = [&](const std::string& path, const std::string& message) { issues.emplace_back(path, message, false); };
  Report warning = [&](const std::string& path, const std::string& message) { issues.emplace_back(path, message, true); };
  if (!commands->is_array()) {
    error("commands", "must be a list");
    return;
  }
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < commands->size(); ++i) {
    const std::string path = "commands[" + std::to_string(i) + "]";
    const Node& element = (*commands)[i];
    if (!element.is_object()) {
      error(path, "must be an object");
      continue;
    }
    auto command = parseCommand(element.get_ref<const Object&>(), path, error, warning);
    if (!command) continue;
    // With two commands named "run" at 0 and 1, the second insert fails and "commands[1].id" is
    // reported. The second command is still added, but the error keeps the manifest from being
    // returned.
    if (!ids.insert(command->id).second) error(path + ".id", inQuotes(command->id) + " is used by another command");
    // The move comes last because the id is still needed for the set and the message.
    manifest.commands.push_back(std::move(*command));
  }
}

}  // namespace sorvex
