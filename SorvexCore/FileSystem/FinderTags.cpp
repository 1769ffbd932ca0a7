#include "SorvexCore/FileSystem/FinderTags.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/ExtendedAttributes.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// libplist parses containers recursively; deeper lists are refused before it sees them. The
// system's tag list nests about six deep.
constexpr std::size_t kMaxPlistNesting = 128;

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// XML: counts opening and closing <array> and <dict> tags. Tags inside comments count too, which
// can only make a list look deeper than it is.
bool xmlNestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t at = text.find('<'); at != text.npos; at = text.find('<', at + 1)) {
    std::string_view tag = text.substr(at + 1);
    bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    std::size_t nameLength = tag.starts_with("array") ? 5 : tag.starts_with("dict") ? 4 : 0;
    if (nameLength == 0 || tag.size() == nameLength) continue;
    char after = tag[nameLength];
    if (after != '>' && after != '/' && after != ' ' && after != '\t' && after != '\r' && after != '\n') continue;
    std::size_t end = tag.find('>');
    if (end == tag.npos) return true;  // unterminated: the parser refuses it
    if (closing) {
      depth -= depth > 0 ? 1 : 0;
    } else if (tag[end - 1] != '/' && ++depth > limit) {
      return false;
    }
  }
  return true;
}

// Binary: the height of the object graph from the root, through arrays, sets and dictionaries.
// A reference out of range or a cycle also refuses the list.
bool binaryNestingWithin(std::string_view bytes, std::size_t limit) {
  constexpr std::size_t kHeader = 8, kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer) return true;  // too short to parse at all
  const std::size_t trailer = bytes.size() - kTrailer;
  const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::size_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
  const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
  const std::uint64_t root = bigEndian(bytes, trailer + 16, 8);
  const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8) return false;
  if (objects == 0 || root >= objects || table >= trailer || objects > (trailer - table) / offsetSize) return false;

  auto offsetOf = [&](std::uint64_t object) { return bigEndian(bytes, table + object * offsetSize, offsetSize); };
  // The references an object holds: where they start and how many; none for a plain value.
  auto referencesOf = [&](std::uint64_t object) -> std::optional<std::pair<std::size_t, std::uint64_t>> {
    std::uint64_t at = offsetOf(object);
    if (at >= table) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(bytes[at]);
    unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return std::pair<std::size_t, std::uint64_t>{0, 0};
    std::uint64_t count = marker & 0x0F;
    std::size_t start = at + 1;
    if (count == 0x0F) {  // the count follows as an integer object
      if (start >= table) return std::nullopt;
      unsigned char integer = static_cast<unsigned char>(bytes[start]);
      std::size_t width = std::size_t{1} << (integer & 0x0F);
      if ((integer >> 4) != 0x1 || width > 8 || start + 1 + width > table) return std::nullopt;
      count = bigEndian(bytes, start + 1, width);
      start += 1 + width;
    }
    if (type == 0xD) count *= 2;
    if (count > (table - start) / refSize) return std::nullopt;
    return std::pair<std::size_t, std::uint64_t>{start, count};
  };

  // Depth first, each object entered once: its height is known when it is left.
  enum : std::uint8_t { unseen, open, done };
  std::vector<std::uint8_t> state(objects, unseen);
  std::vector<std::uint32_t> height(objects, 0);
  struct Frame {
    std::uint64_t object;
    std::size_t start;
    std::uint64_t count, next;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint64_t object) {
    auto references = referencesOf(object);
    if (!references) return false;
    state[object] = open;
    stack.push_back({object, references->first, references->second, 0});
    return stack.size() <= limit + 1;
  };
  if (!enter(root)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.count) {
      state[frame.object] = done;
      std::uint32_t mine = frame.count > 0 ? height[frame.object] + 1 : 0;
      height[frame.object] = mine;
      stack.pop_back();
      if (!stack.empty()) height[stack.back().object] = std::max(height[stack.back().object], mine);
      continue;
    }
    std::uint64_t child = bigEndian(bytes, frame.start + frame.next * refSize, refSize);
    ++frame.next;
    if (child >= objects || state[child] == open) return false;
    if (state[child] == done) {
      height[frame.object] = std::max(height[frame.object], height[child]);
      if (height[child] + stack.size() > limit + 1) return false;
      continue;
    }
    if (!enter(child)) return false;
  }
  return true;
}

bool nestingWithin(std::string_view bytes, std::size_t limit) {
  return bytes.starts_with("bplist00") ? binaryNestingWithin(bytes, limit) : xmlNestingWithin(bytes, limit);
}

Plist parsePlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  if (!nestingWithin(bytes, kMaxPlistNesting)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  return Plist(root);
}

std::optional<std::string> stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  return unicode::sanitizedUTF8(std::string_view(text, static_cast<std::size_t>(length)));
}

// An optional sign and one or more decimal digits, nothing else.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything this large names no colour; stop before it overflows.
    if (value < 1'000'000) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool containsCanonically(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return unicode::canonicallyEqual(n, name); });
}

std::string folded(std::string_view name) { return unicode::nfc(unicode::lowercased(name)); }

}  // namespace

std::optional<FinderTagColor> finderTagColorFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > 7) return std::nullopt;
  return static_cast<FinderTagColor>(raw);
}

std::string_view standardName(FinderTagColor color) {
  switch (color) {
    case FinderTagColor::none: return "";
    case FinderTagColor::gray: return "Gray";
    case FinderTagColor::green: return "Green";
    case FinderTagColor::purple: return "Purple";
    case FinderTagColor::blue: return "Blue";
    case FinderTagColor::yellow: return "Yellow";
    case FinderTagColor::red: return "Red";
    case FinderTagColor::orange: return "Orange";
  }
  return "";
}

// --- FinderTagRegistry

FinderTagRegistry::FinderTagRegistry() {
  for (FinderTagColor color : finderTagMenuOrder) colors_[key(standardName(color))] = color;
}

FinderTagRegistry& FinderTagRegistry::shared() {
  static auto* registry = new FinderTagRegistry();
  return *registry;
}

std::string FinderTagRegistry::key(std::string_view name) { return folded(name); }

void FinderTagRegistry::learn(std::string_view name, FinderTagColor color) {
  std::string k = key(name);
  std::lock_guard lock(mutex_);
  colors_[std::move(k)] = color;
}

FinderTagColor FinderTagRegistry::color(std::string_view name) const {
  std::string k = key(name);
  std::lock_guard lock(mutex_);
  auto found = colors_.find(k);
  return found == colors_.end() ? FinderTagColor::none : found->second;
}

void FinderTagRegistry::loadSystemTagsIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (loadedSystemList_) return;
    loadedSystemList_ = true;
  }
  std::filesystem::path home = homeDirectory();
  if (home.empty()) return;
  loadSystemTags(home / "Library/SyncedPreferences/com.apple.finder.plist");
}

void FinderTagRegistry::loadSystemTags(const std::filesystem::path& file) {
  auto bytes = readWholeFile(file, 4 << 20);
  if (!bytes) return;
  Plist root = parsePlist(*bytes);
  plist_t node = root.get();
  for (const char* step : {"values", "FinderTagDict", "value"}) {
    if (!node || plist_get_node_type(node) != PLIST_DICT) return;
    node = plist_dict_get_item(node, step);
  }
  if (!node || plist_get_node_type(node) != PLIST_DICT) return;
  plist_t tags = plist_dict_get_item(node, "FinderTags");
  if (!tags || plist_get_node_type(tags) != PLIST_ARRAY) return;

  std::uint32_t count = plist_array_get_size(tags);
  for (std::uint32_t index = 0; index < count; ++index) {
    plist_t entry = plist_array_get_item(tags, index);
    if (!entry || plist_get_node_type(entry) != PLIST_DICT) continue;
    auto name = stringValue(plist_dict_get_item(entry, "n"));
    if (!name) continue;
    FinderTagColor color = FinderTagColor::none;
    plist_t level = plist_dict_get_item(entry, "l");
    if (level && plist_get_node_type(level) == PLIST_UINT) {
      std::uint64_t value = 0;
      plist_get_uint_val(level, &value);
      if (value <= 7) color = static_cast<FinderTagColor>(value);
    }
    learn(*name, color);
  }
}

// --- FinderTags

const std::vector<std::string>& FinderTags::standardNames() {
  static const auto* names = [] {
    auto* all = new std::vector<std::string>;
    for (FinderTagColor color : finderTagMenuOrder) all->emplace_back(standardName(color));
    return all;
  }();
  return *names;
}

std::vector<std::pair<std::string, FinderTagColor>> FinderTags::decode(std::string_view bytes) {
  std::vector<std::pair<std::string, FinderTagColor>> tags;
  Plist root = parsePlist(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return tags;
  std::uint32_t count = plist_array_get_size(root.get());
  // Only an array made entirely of strings counts.
  std::vector<std::string> entries;
  entries.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    auto text = stringValue(plist_array_get_item(root.get(), index));
    if (!text) return tags;
    entries.push_back(std::move(*text));
  }
  for (auto& entry : entries) {
    std::size_t lineFeed = entry.find('\n');
    std::string name = entry.substr(0, lineFeed);
    if (name.empty()) continue;
    FinderTagColor color = FinderTagColor::none;
    if (lineFeed != std::string::npos) {
      if (auto number = decimalInteger(std::string_view(entry).substr(lineFeed + 1))) {
        color = finderTagColorFromRaw(*number).value_or(FinderTagColor::none);
      }
    }
    if (color != FinderTagColor::none) FinderTagRegistry::shared().learn(name, color);
    tags.emplace_back(std::move(name), color);
  }
  return tags;
}

std::vector<std::string> FinderTags::read(const std::filesystem::path& path) {
  auto value = userAttribute(path, attributeName);
  if (!value || value->empty()) return {};
  std::vector<std::string> names;
  for (auto& [name, color] : decode(*value)) names.push_back(std::move(name));
  return names;
}

std::string FinderTags::encode(const std::vector<std::string>& tags) {
  Plist root(plist_new_array());
  for (const auto& tag : tags) {
    std::string entry = unicode::sanitizedUTF8(tag);
    FinderTagColor color = FinderTagRegistry::shared().color(tag);
    if (color != FinderTagColor::none) {
      entry.push_back('\n');
      entry.append(std::to_string(rawValue(color)));
    }
    plist_array_append_item(root.get(), plist_new_string(entry.c_str()));
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  std::string encoded = bytes ? std::string(bytes, length) : std::string();
  if (bytes) plist_to_bin_free(bytes);
  return encoded;
}

std::expected<void, FileSystemError> FinderTags::write(const std::vector<std::string>& tags,
                                                       const std::filesystem::path& path) {
  if (tags.empty()) {
    auto removed = removeUserAttribute(path, attributeName);
    if (!removed && removed.error() != ENODATA) return std::unexpected(FileSystemError::system(removed.error(), path));
    return {};
  }
  auto written = setUserAttribute(path, attributeName, encode(tags));
  if (!written) return std::unexpected(FileSystemError::system(written.error(), path));
  return {};
}

std::vector<std::string> FinderTags::merged(const std::vector<std::string>& current,
                                            const std::map<FinderTagColor, bool>& colors,
                                            const std::vector<std::string>& adding,
                                            const std::set<std::string>& removing) {
  auto switchedOff = [&](std::string_view name) {
    std::string lower = folded(name);
    for (FinderTagColor color : finderTagMenuOrder) {
      if (lower != folded(standardName(color))) continue;
      auto found = colors.find(color);
      return found != colors.end() && !found->second;
    }
    return false;
  };
  auto removed = [&](std::string_view name) {
    return std::any_of(removing.begin(), removing.end(),
                       [&](const std::string& r) { return unicode::canonicallyEqual(r, name); });
  };

  std::vector<std::string> result;
  for (const auto& name : current) {
    if (switchedOff(name) || removed(name) || containsCanonically(result, name)) continue;
    result.push_back(name);
  }
  for (FinderTagColor color : finderTagMenuOrder) {
    auto found = colors.find(color);
    if (found == colors.end() || !found->second) continue;
    std::string wanted = folded(standardName(color));
    bool present = std::any_of(result.begin(), result.end(), [&](const std::string& n) { return folded(n) == wanted; });
    if (!present) result.emplace_back(standardName(color));
  }
  for (const auto& name : adding) {
    if (name.empty() || containsCanonically(result, name)) continue;
    result.push_back(name);
  }
  return result;
}

// --- DirectoryLister::readTags

std::vector<FileItem> DirectoryLister::readTags(const std::vector<FileItem>& items, const ListingToken* token) {
  FinderTagRegistry::shared().loadSystemTagsIfNeeded();
  std::vector<FileItem> changed;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index % 256 == 0 && token && token->isCancelled()) return {};
    const FileItem& item = items[index];
    if (item.isParent() || !item.url().is_absolute()) continue;
    auto tags = FinderTags::read(item.url());
    bool same = tags.size() == item.tags().size() &&
                std::equal(tags.begin(), tags.end(), item.tags().begin(),
                           [](const std::string& a, const std::string& b) { return unicode::canonicallyEqual(a, b); });
    if (same) continue;
    changed.push_back(item.withTags(std::move(tags)));
  }
  return changed;
}

}  // namespace sorvex
