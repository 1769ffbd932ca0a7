#include "SorvexCore/FileSystem/Sorter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

inline bool isDigit(unsigned char byte) { return static_cast<unsigned char>(byte - '0') < 10; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of every byte of the seven-bit `word` at or above `low`: adding 0x80 - low sets
// it, and seven-bit bytes carry nothing into their neighbours.
inline std::uint64_t atLeast(std::uint64_t word, unsigned low) { return (word + (0x80 - low) * kOnes) & kHigh; }
inline std::uint64_t digitsOf(std::uint64_t word) { return atLeast(word, '0') & ~atLeast(word, '9' + 1); }

// How many of the eight bytes of `word` in memory order come before the first marked in `marks`.
inline std::size_t bytesBefore(std::uint64_t marks) {
  if (marks == 0) return 8;
  return static_cast<std::size_t>(
      (std::endian::native == std::endian::little ? std::countr_zero(marks) : std::countl_zero(marks)) / 8);
}

// Writes the key of pure ASCII (or already folded UTF-8) bytes to `out` and returns its length.
// `out` must hold size + (size + 1) / 2 bytes: every digit run adds one length byte at most, and
// runs are at least two bytes apart. So from every byte read on, `out` has room for as many
// bytes as are left to read.
std::size_t writeKey(std::string_view bytes, char* out) {
  char* const start = out;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time up to the next digit: a name is mostly letters, and byte by byte
    // the key was the costliest text of a listed record. The eight bytes written may run past the
    // digit; the digit run overwrites them.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHigh) == 0) {
        const std::uint64_t upper = atLeast(word, 'A') & ~atLeast(word, 'Z' + 1);
        const std::uint64_t lowered = word | (upper >> 2);
        std::memcpy(out, &lowered, 8);
        const std::size_t letters = bytesBefore(digitsOf(word));
        out += letters;
        p += letters;
        if (letters == 8) continue;
      }
    }
    const auto byte = static_cast<unsigned char>(*p);
    if (!isDigit(byte)) {
      *out++ = static_cast<unsigned char>(byte - 'A') < 26 ? static_cast<char>(byte | 0x20) : static_cast<char>(byte);
      ++p;
      continue;
    }
    // The run's end found eight bytes at a time too.
    const char* runEnd = p + 1;
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHigh) == 0) runEnd = p + bytesBefore(~digitsOf(word) & kHigh);
    }
    while (runEnd < end && isDigit(static_cast<unsigned char>(*runEnd))) ++runEnd;
    while (p + 1 < runEnd && *p == '0') ++p;  // leading zeros, keeping the last digit
    const auto digits = static_cast<std::size_t>(runEnd - p);
    *out++ = static_cast<char>(digits < 29 ? digits + 2 : 31);
    if (digits <= 8 && end - p >= 8) {
      // Whatever lands behind the run is written over by the rest of the key or left beyond its
      // length.
      std::memcpy(out, p, 8);
    } else {
      std::memcpy(out, p, digits);
    }
    out += digits;
    p = runEnd;
  }
  return static_cast<std::size_t>(out - start);
}

// One name key during the name sort. `word` holds the eight key bytes at the current depth as a
// big-endian number, so most comparisons are one integer comparison.
struct KeyRef {
  std::uint64_t word;
  const char* data;
  std::uint32_t length;
  std::uint32_t index;  // input position
};

inline std::uint64_t wordAt(const KeyRef& key, std::size_t depth) {
  std::uint64_t word = 0;
  if (key.length > depth) std::memcpy(&word, key.data + depth, std::min<std::size_t>(key.length - depth, 8));
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Keys still to be ordered past `depth`.
struct Range {
  KeyRef* first;
  KeyRef* last;
  std::size_t depth;
};

// Orders keys by their bytes, then by input position: a multikey sort that compares eight bytes
// at a time and reads further bytes only of keys that tie so far, one pass per level, instead of
// comparing whole keys scattered in memory. The words at offset 0 must be filled in.
void sortKeys(std::vector<KeyRef>& keys) {
  // An explicit stack: a run of long equal keys would otherwise recurse once per eight bytes.
  std::vector<Range> pending{{keys.data(), keys.data() + keys.size(), 0}};
  while (!pending.empty()) {
    const auto [first, last, depth] = pending.back();
    pending.pop_back();
    const std::size_t chunkEnd = depth + 8;
    // Among equal words, a key ending in this chunk is a prefix of the longer ones: shorter first.
    const auto endsHere = [chunkEnd](const KeyRef& key) { return key.length <= chunkEnd ? key.length : UINT32_MAX; };
    std::sort(first, last, [&](const KeyRef& a, const KeyRef& b) {
      if (a.word != b.word) return a.word < b.word;
      const auto endA = endsHere(a), endB = endsHere(b);
      if (endA != endB) return endA < endB;
      return a.index < b.index;
    });
    for (auto* run = first; run != last;) {
      auto* runEnd = run + 1;
      while (runEnd != last && runEnd->word == run->word) ++runEnd;
      auto* longer = std::partition_point(run, runEnd, [chunkEnd](const KeyRef& key) { return key.length <= chunkEnd; });
      if (runEnd - longer > 1) {
        for (auto* key = longer; key != runEnd; ++key) key->word = wordAt(*key, chunkEnd);
        pending.push_back({longer, runEnd, chunkEnd});
      }
      run = runEnd;
    }
  }
}

// Canonically composed form for byte comparison; views the original when it already is one.
// The deque keeps the composed copies at fixed addresses.
std::string_view composed(std::string_view text, std::deque<std::string>& storage) {
  if (unicode::isASCII(text)) return text;
  auto normal = unicode::nfc(text);
  if (normal == text) return text;
  return storage.emplace_back(std::move(normal));
}

// Every item's place in the ascending order of natural keys (ties by input position), and the
// positions in that order.
struct NameOrder {
  std::vector<std::uint32_t> positions;  // input positions, ascending by key
  std::vector<std::uint32_t> rank;       // by input position: place in `positions`
  std::vector<std::uint32_t> runStart;   // by place: first place holding the same key
};

NameOrder nameOrder(std::span<const FileItem> items, bool needRuns) {
  std::deque<std::string> storage;
  std::vector<KeyRef> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto key = composed(items[i].sortKey(), storage);
    keys[i] = KeyRef{0, key.data(), static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(i)};
    keys[i].word = wordAt(keys[i], 0);
  }
  sortKeys(keys);
  NameOrder order;
  order.positions.resize(keys.size());
  order.rank.resize(keys.size());
  if (needRuns) order.runStart.resize(keys.size());
  for (std::size_t place = 0; place < keys.size(); ++place) {
    order.positions[place] = keys[place].index;
    order.rank[keys[place].index] = static_cast<std::uint32_t>(place);
    if (!needRuns) continue;
    const bool sameAsPrevious = place > 0 && keys[place].length == keys[place - 1].length &&
                                std::memcmp(keys[place].data, keys[place - 1].data, keys[place].length) == 0;
    order.runStart[place] = sameAsPrevious ? order.runStart[place - 1] : static_cast<std::uint32_t>(place);
  }
  return order;
}

// The ".." item first, then folders when they come first, then everything else. Packages are
// never in the folder group.
std::uint8_t groupOf(const FileItem& item, bool directoriesFirst) {
  if (item.kind() == FileKind::parent) return 0;
  return directoriesFirst && item.isDirectory() && !item.isPackage() ? 1 : 2;
}

std::vector<std::uint8_t> groupsOf(std::span<const FileItem> items, bool directoriesFirst) {
  std::vector<std::uint8_t> groups(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) groups[i] = groupOf(items[i], directoriesFirst);
  return groups;
}

// Input positions by group: the ".." items in input order, the others in the order of `sequence`.
std::vector<std::uint32_t> byGroup(const std::vector<std::uint8_t>& groups, const std::vector<std::uint32_t>& sequence) {
  std::vector<std::uint32_t> result;
  result.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i] == 0) result.push_back(static_cast<std::uint32_t>(i));
  }
  for (const int group : {1, 2}) {
    for (const auto position : sequence) {
      if (groups[position] == group) result.push_back(position);
    }
  }
  return result;
}

// Descending names: runs of equal keys in reverse order, each run still in input order.
std::vector<std::uint32_t> descendingNames(const NameOrder& order) {
  std::vector<std::uint32_t> sequence;
  sequence.reserve(order.positions.size());
  for (std::size_t runEnd = order.positions.size(); runEnd > 0;) {
    const std::size_t runStart = order.runStart[runEnd - 1];
    sequence.insert(sequence.end(), order.positions.begin() + static_cast<std::ptrdiff_t>(runStart),
                    order.positions.begin() + static_cast<std::ptrdiff_t>(runEnd));
    runEnd = runStart;
  }
  return sequence;
}

std::string lowerComposed(std::string_view text) {
  if (unicode::isASCII(text)) {
    std::string lower(text);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return lower;
  }
  return unicode::nfc(unicode::lowercased(text));
}

// Replaces texts by their rank among the distinct texts, so that sorting compares integers.
class TextRanks {
 public:
  std::uint32_t add(std::string text) {
    const auto [found, inserted] = ids_.try_emplace(std::move(text), static_cast<std::uint32_t>(ids_.size()));
    return found->second;
  }
  // Maps the ids handed out by `add` to ranks in byte order.
  std::vector<std::uint32_t> ranks() const {
    std::vector<const std::pair<const std::string, std::uint32_t>*> distinct;
    distinct.reserve(ids_.size());
    for (const auto& entry : ids_) distinct.push_back(&entry);
    std::sort(distinct.begin(), distinct.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<std::uint32_t> rankOfId(ids_.size());
    for (std::size_t rank = 0; rank < distinct.size(); ++rank) {
      rankOfId[distinct[rank]->second] = static_cast<std::uint32_t>(rank);
    }
    return rankOfId;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
};

// A signed integer in the order of the (finite) double; both zeros map to 0.
std::int64_t orderedBits(double value) {
  if (value == 0) return 0;
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// One item under a key other than the name: its value, then its place in the name order,
// which is the tie-break (name ascending, then input position).
struct Entry {
  std::int64_t value;  // size, ordered date bits, kind rank or text rank
  std::uint32_t nameRank;
  std::uint32_t position;
  std::uint8_t group;
  bool first;  // tags: tagged items precede the others in both directions
};

std::vector<std::uint32_t> sortedByValue(std::span<const FileItem> items, SortDescriptor descriptor,
                                         bool directoriesFirst) {
  const auto names = nameOrder(items, false);
  const auto groups = groupsOf(items, directoriesFirst);
  const SortKey key = descriptor.key;
  TextRanks texts;
  std::vector<Entry> entries;
  entries.reserve(items.size());
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    Entry entry{0, names.rank[i], static_cast<std::uint32_t>(i), groups[i], false};
    switch (key) {
      case SortKey::name: break;
      case SortKey::ext: entry.value = texts.add(lowerComposed(item.ext())); break;
      case SortKey::size: entry.value = item.size().value_or(-1); break;
      case SortKey::modified:
      case SortKey::created: {
        const auto& date = key == SortKey::created ? item.created() : item.modified();
        entry.value = orderedBits(date ? secondsSinceReferenceDate(*date) : 0.0);
        break;
      }
      case SortKey::kind: entry.value = sortOrder(item.kind()); break;
      case SortKey::tags:
        entry.first = !item.tags().empty();
        joined.clear();
        for (std::size_t t = 0; t < item.tags().size(); ++t) {
          if (t > 0) joined.push_back('\x01');
          joined += item.tags()[t];
        }
        entry.value = texts.add(lowerComposed(joined));
        break;
    }
    entries.push_back(entry);
  }
  if (key == SortKey::ext || key == SortKey::tags) {
    const auto rankOfId = texts.ranks();
    for (auto& entry : entries) entry.value = rankOfId[static_cast<std::size_t>(entry.value)];
  }

  // Folders that come first keep the name order under ext, size and kind.
  const bool foldersByName = key == SortKey::ext || key == SortKey::size || key == SortKey::kind;
  const bool ascending = descriptor.ascending;
  // Positions and name ranks are unique, so this is a strict total order.
  std::sort(entries.begin(), entries.end(), [foldersByName, ascending](const Entry& a, const Entry& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.group == 0) return a.position < b.position;
    if (a.group == 2 || !foldersByName) {
      if (a.first != b.first) return a.first;
      if (a.value != b.value) return ascending ? a.value < b.value : a.value > b.value;
    }
    return a.nameRank < b.nameRank;
  });
  std::vector<std::uint32_t> result(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) result[i] = entries[i].position;
  return result;
}

std::vector<std::uint32_t> sortedPositions(std::span<const FileItem> items, SortDescriptor descriptor,
                                           bool directoriesFirst) {
  if (descriptor.key != SortKey::name) return sortedByValue(items, descriptor, directoriesFirst);
  const auto names = nameOrder(items, !descriptor.ascending);
  return byGroup(groupsOf(items, directoriesFirst), descriptor.ascending ? names.positions : descendingNames(names));
}

// What sorting by name holds for each record, whatever its key: its key's reference, a pending
// range (those alive are disjoint runs of two or more, in a vector at most twice their number),
// its place in the name order, its rank and run start, its group, its slot in the grouped order,
// and the sorted list's slot. All are summed though some end before others begin.
constexpr std::size_t kNameSortSlots = sizeof(KeyRef) + sizeof(Range) + 3 * sizeof(std::uint32_t) +
                                       sizeof(std::uint8_t) + 2 * sizeof(std::uint32_t) + sizeof(FileItem);

}  // namespace

std::size_t Sorter::nameSortBytes(const FileItem& item) {
  const std::string_view key = item.sortKey();
  if (unicode::isASCII(key)) return kNameSortSlots;
  // Any other key is composed (as `composed` does): a key in NFC is copied and the copy dropped
  // before the next key is, so counted once for each such key.
  if (unicode::nfc(key) == key) return kNameSortSlots + JSONGraphBytes::chunk(key.size() + 1);
  // Other keys' NFC forms are kept. Repairing ill-formed bytes makes at most 3 of one (U+FFFD),
  // and NFC at most 3 of one in UTF-8 (UAX #15), into a text reserved at half as much again and
  // grown by doubling: the copy and, while it is made, the repaired text and the block it grew
  // out of. The deque keeps a slot and a share of its map for it.
  const std::size_t repaired = 3 * key.size();
  const std::size_t made = 3 * repaired;
  return kNameSortSlots + sizeof(std::string) + sizeof(void*) + JSONGraphBytes::chunk(made + 1) +
         JSONGraphBytes::chunk(repaired + 1) + JSONGraphBytes::chunk(repaired + repaired / 2 + 1);
}

std::size_t Sorter::nameSortFixedBytes() {
  // Each list's allocation header and rounding (keys, pending ranges, positions, ranks, run
  // starts, groups, two orders, the sorted list), and the deque's map and first block, which it
  // makes even when empty.
  constexpr std::size_t kLists = 9;
  return kLists * JSONGraphBytes::chunk(0) + JSONGraphBytes::chunk(8 * sizeof(void*)) + JSONGraphBytes::chunk(512);
}

std::string Sorter::naturalKey(std::string_view name) {
  // Most names are short ASCII: their key is written on the stack, so that a key that fits the
  // string's own buffer costs no allocation (the bound below asks for half as much again).
  constexpr std::size_t kShortName = 96;
  if (name.size() <= kShortName && unicode::isASCII(name)) {
    char buffer[kShortName + kShortName / 2];
    return std::string(buffer, writeKey(name, buffer));
  }
  std::string foldedName;
  if (!unicode::isASCII(name)) {
    foldedName = unicode::folded(name);  // well-formed UTF-8, so the key is too
    name = foldedName;
  }
  std::string key;
  key.resize_and_overwrite(name.size() + (name.size() + 1) / 2,
                           [name](char* out, std::size_t) { return writeKey(name, out); });
  return key;
}

std::string_view Sorter::naturalKey(std::string_view name, std::string& storage) {
  std::string foldedName;
  if (!unicode::isASCII(name)) {
    foldedName = unicode::folded(name);
    name = foldedName;
  }
  storage.resize_and_overwrite(name.size() + (name.size() + 1) / 2,
                               [name](char* out, std::size_t) { return writeKey(name, out); });
  return storage;
}

std::vector<FileItem> Sorter::sort(std::span<const FileItem> items, SortDescriptor descriptor,
                                   bool directoriesFirst) {
  const auto positions = sortedPositions(items, descriptor, directoriesFirst);
  std::vector<FileItem> sorted;
  sorted.reserve(positions.size());
  for (const auto position : positions) sorted.push_back(items[position]);
  return sorted;
}

std::vector<FileItem> Sorter::sort(std::vector<FileItem>&& items, SortDescriptor descriptor,
                                   bool directoriesFirst) {
  const auto positions = sortedPositions(items, descriptor, directoriesFirst);
  std::vector<FileItem> sorted;
  sorted.reserve(positions.size());
  for (const auto position : positions) sorted.push_back(std::move(items[position]));
  items.clear();
  return sorted;
}

}  // namespace sorvex
