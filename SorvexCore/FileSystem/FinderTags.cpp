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

// libplist builds a node for every visit of a binary object, so an object that many references
// share is built again for each of them: 24 arrays each holding the next one twice make 2^24
// nodes out of 164 bytes. What a list may cost (a visit, plus the bytes of its text or data) is
// bounded by its size; a list written without sharing costs less than its size.
constexpr std::size_t kWorkPerByte = 4;
constexpr std::size_t kWorkAtLeast = 256;

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// XML: counts opening and closing <array> and <dict> tags. Tags inside comments count too, which
// can only make a list look deeper than it is. XML has no shared references: parsing it is linear.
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

// A binary property list ("bplist00") read in place: its trailer checked, its objects reached by
// index, nothing parsed beyond what is asked.
class BinaryPlist {
 public:
  struct Object {
    unsigned type = 0;        // the marker's high half
    std::uint64_t count = 0;  // bytes, UTF-16 units or references (a dictionary's keys and values)
    std::size_t start = 0;    // where its contents begin
    bool isText() const { return type == 0x5 || type == 0x6; }
    bool isContainer() const { return type >= 0xA; }
  };

  static std::optional<BinaryPlist> of(std::string_view bytes) {
    constexpr std::size_t kTrailer = 32;
    if (!bytes.starts_with("bplist00") || bytes.size() < kHeader + kTrailer) return std::nullopt;
    BinaryPlist plist;
    plist.bytes_ = bytes;
    const std::size_t trailer = bytes.size() - kTrailer;
    plist.offsetSize_ = static_cast<unsigned char>(bytes[trailer + 6]);
    plist.refSize_ = static_cast<unsigned char>(bytes[trailer + 7]);
    plist.objects_ = bigEndian(bytes, trailer + 8, 8);
    plist.root_ = bigEndian(bytes, trailer + 16, 8);
    plist.table_ = bigEndian(bytes, trailer + 24, 8);
    if (plist.offsetSize_ == 0 || plist.offsetSize_ > 8 || plist.refSize_ == 0 || plist.refSize_ > 8) return std::nullopt;
    if (plist.objects_ == 0 || plist.root_ >= plist.objects_ || plist.table_ < kHeader || plist.table_ >= trailer ||
        plist.objects_ > (trailer - plist.table_) / plist.offsetSize_)
      return std::nullopt;
    return plist;
  }

  std::uint64_t objects() const { return objects_; }
  std::uint64_t root() const { return root_; }

  // The object at `index`, its contents inside the object area; none when anything is out of place.
  std::optional<Object> object(std::uint64_t index) const {
    if (index >= objects_) return std::nullopt;
    const std::uint64_t at = bigEndian(bytes_, table_ + index * offsetSize_, offsetSize_);
    if (at < kHeader || at >= table_) return std::nullopt;
    const unsigned char marker = static_cast<unsigned char>(bytes_[at]);
    Object object{static_cast<unsigned>(marker >> 4), 0, static_cast<std::size_t>(at) + 1};
    // Data, the two kinds of text, and the containers carry a count; other objects are small.
    if (object.type != 0x4 && object.type != 0x5 && object.type != 0x6 && !object.isContainer()) return object;
    object.count = marker & 0x0F;
    if (object.count == 0x0F) {  // the count follows as an integer object
      if (object.start >= table_) return std::nullopt;
      const unsigned char integer = static_cast<unsigned char>(bytes_[object.start]);
      const std::size_t width = std::size_t{1} << (integer & 0x0F);
      if ((integer >> 4) != 0x1 || width > 8 || object.start + 1 + width > table_) return std::nullopt;
      object.count = bigEndian(bytes_, object.start + 1, width);
      object.start += 1 + width;
    }
    if (object.type == 0xD) {
      if (object.count > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
      object.count *= 2;
    }
    if (object.count > (table_ - object.start) / unitSize(object)) return std::nullopt;
    return object;
  }

  // The bytes one element of the object takes: a reference, a UTF-16 unit or a byte.
  std::size_t unitSize(const Object& object) const {
    return object.isContainer() ? refSize_ : object.type == 0x6 ? 2 : 1;
  }
  // The index the container's reference at `position` names.
  std::uint64_t reference(const Object& container, std::uint64_t position) const {
    return bigEndian(bytes_, container.start + position * refSize_, refSize_);
  }
  // A text object's characters as UTF-8 (ill-formed ones replaced), whole: a NUL does not end it.
  std::string text(const Object& object) const {
    if (object.type == 0x5) return unicode::sanitizedUTF8(bytes_.substr(object.start, object.count));
    std::u16string units;
    units.reserve(object.count);
    for (std::uint64_t unit = 0; unit < object.count; ++unit)
      units.push_back(static_cast<char16_t>(bigEndian(bytes_, object.start + 2 * unit, 2)));
    return unicode::fromUTF16(units);
  }

 private:
  static constexpr std::size_t kHeader = 8;
  std::string_view bytes_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t objects_ = 0, root_ = 0, table_ = 0;
};

// Walks the object graph from the root the way libplist will, every shared object once per
// reference, and refuses a list whose walk would cost more than `budget` (see kWorkPerByte) or
// go deeper than `depthLimit`. A reference out of range or a cycle also refuses the list.
bool binaryWorkWithin(const BinaryPlist& plist, std::size_t depthLimit, std::size_t budget) {
  struct Frame {
    std::uint64_t index;
    BinaryPlist::Object object;
    std::uint64_t next;
  };
  std::vector<Frame> stack;
  std::vector<bool> onPath(plist.objects(), false);
  std::size_t spent = 0;
  // Counts a visit of `index` (1, plus the bytes of text or data, which are copied at every
  // visit); a container becomes the walk's next frame.
  auto visit = [&](std::uint64_t index) {
    auto object = plist.object(index);
    if (!object || onPath[index]) return false;
    const std::size_t cost = 1 + (object->isContainer() ? 0 : object->count * plist.unitSize(*object));
    if (cost > budget - spent) return false;
    spent += cost;
    if (!object->isContainer() || object->count == 0) return true;
    if (stack.size() == depthLimit) return false;
    onPath[index] = true;
    stack.push_back({index, *object, 0});
    return true;
  };
  if (!visit(plist.root())) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.object.count) {
      onPath[frame.index] = false;
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = plist.reference(frame.object, frame.next++);
    if (!visit(child)) return false;
  }
  return true;
}

// The texts of a binary list whose root is an array of texts, read straight from its bytes: one
// visit per entry, and each text whole (libplist ends them at a NUL). None when it is no such list.
std::optional<std::vector<std::string>> binaryTextArray(std::string_view bytes) {
  auto plist = BinaryPlist::of(bytes);
  if (!plist) return std::nullopt;
  auto root = plist->object(plist->root());
  if (!root || root->type != 0xA) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(root->count);
  for (std::uint64_t position = 0; position < root->count; ++position) {
    auto entry = plist->object(plist->reference(*root, position));
    if (!entry || !entry->isText()) return std::nullopt;
    texts.push_back(plist->text(*entry));
  }
  return texts;
}

// Whether libplist may parse `bytes`: its recursion and the nodes it builds stay bounded.
bool parsingBounded(std::string_view bytes) {
  if (!bytes.starts_with("bplist00")) return xmlNestingWithin(bytes, kMaxPlistNesting);
  auto plist = BinaryPlist::of(bytes);
  if (!plist) return bytes.size() < 40;  // too short for libplist to try
  return binaryWorkWithin(*plist, kMaxPlistNesting, bytes.size() * kWorkPerByte + kWorkAtLeast);
}

Plist parsePlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  if (!parsingBounded(bytes)) return nullptr;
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

// The texts of any other form of list whose root is an array of texts, through libplist.
std::optional<std::vector<std::string>> xmlTextArray(std::string_view bytes) {
  Plist root = parsePlist(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return std::nullopt;
  const std::uint32_t count = plist_array_get_size(root.get());
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    auto text = stringValue(plist_array_get_item(root.get(), index));
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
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

// --- Writing binary property lists

// The fewest of 1, 2, 4 or 8 bytes that hold `value`.
std::size_t byteWidth(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

void appendBigEndian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t shift = width * 8; shift > 0; shift -= 8) out.push_back(static_cast<char>((value >> (shift - 8)) & 0xFF));
}

// An object's marker: its type and count, a count of 15 or more as an integer object after it.
void appendBinaryMarker(std::string& out, unsigned type, std::uint64_t count) {
  if (count < 0x0F) {
    out.push_back(static_cast<char>((type << 4) | count));
    return;
  }
  out.push_back(static_cast<char>((type << 4) | 0x0F));
  const std::size_t width = byteWidth(count);
  out.push_back(static_cast<char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
  appendBigEndian(out, count, width);
}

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
  // Only an array made entirely of strings counts.
  auto entries = bytes.starts_with("bplist00") ? binaryTextArray(bytes) : xmlTextArray(bytes);
  if (!entries) return tags;
  for (auto& entry : *entries) {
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
  // Written here rather than by libplist, whose strings end at the first NUL: a tag is stored
  // whole, so what was read is what an edit writes back.
  const std::uint64_t objects = tags.size() + 1;  // the array, then one string per tag
  const std::size_t refSize = byteWidth(objects - 1);
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.reserve(objects);
  offsets.push_back(out.size());
  appendBinaryMarker(out, 0xA, tags.size());
  for (std::uint64_t index = 1; index < objects; ++index) appendBigEndian(out, index, refSize);
  for (const auto& tag : tags) {
    std::string entry = unicode::sanitizedUTF8(tag);
    FinderTagColor color = FinderTagRegistry::shared().color(tag);
    if (color != FinderTagColor::none) {
      entry.push_back('\n');
      entry.append(std::to_string(rawValue(color)));
    }
    offsets.push_back(out.size());
    if (unicode::isASCII(entry)) {
      appendBinaryMarker(out, 0x5, entry.size());
      out += entry;
    } else {
      const std::u16string units = unicode::toUTF16(entry);
      appendBinaryMarker(out, 0x6, units.size());
      for (char16_t unit : units) appendBigEndian(out, unit, 2);
    }
  }
  const std::uint64_t table = out.size();
  const std::size_t offsetSize = byteWidth(table);
  for (std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
  out.append(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(refSize));
  appendBigEndian(out, objects, 8);
  appendBigEndian(out, 0, 8);  // the root: the array
  appendBigEndian(out, table, 8);
  return out;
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
