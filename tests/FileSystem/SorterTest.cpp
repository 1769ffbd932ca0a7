/*
 * Pins down how names become sort keys, how records are ordered by those keys and by other
 * attributes, and how much memory a sort by name may take. The key tests hold naturalKey to
 * handwritten bytes, to a slow model of the rule and to its own result for names that need
 * folding. The order tests build records from small shapes, sort them and compare names or URLs.
 * The memory test reads thread-local counters that the allocation hooks update only while a flag
 * is set, so the flag must enclose nothing but the sort, on the thread that runs it.
 */
#include "SorvexCore/FileSystem/Sorter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The bytes this thread is handed by the allocator while `measuring`: live now and at the most.
// Under the address sanitizer its hooks tell them; otherwise the replaced global operator new.
namespace sorter_allocations {
// Off except inside peakOf, so building the records and reporting results go uncounted. Being per
// thread, it also leaves out whatever other threads allocate.
thread_local bool measuring = false;
// Signed because it can fall below zero: a block allocated before measuring began and freed during
// it is subtracted without ever having been added.
thread_local std::int64_t liveBytes = 0;
thread_local std::int64_t peakBytes = 0;
}  // namespace sorter_allocations
using sorter_allocations::liveBytes;
using sorter_allocations::measuring;
using sorter_allocations::peakBytes;

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand with the sanitizer runtime's signatures, so no sanitizer header has to be
// present.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);

namespace sorter_allocations {
void countMalloc(const volatile void*, std::size_t size) {
  if (!measuring) return;
  liveBytes += static_cast<std::int64_t>(size);
  peakBytes = std::max(peakBytes, liveBytes);
}
// The runtime calls this before the block is released, so its size can still be asked for. That
// size is the one requested, which matches what countMalloc added.
void countFree(const volatile void* pointer) {
  if (measuring) liveBytes -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
}
// Installing from a namespace-scope initializer puts the hooks in place before a test of this file
// runs.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(countMalloc, countFree);
}  // namespace sorter_allocations
#else
// The default array form of new forwards here, so arrays are counted too, while direct malloc
// calls and over-aligned new are not. A request for zero bytes asks malloc for one, since
// malloc(0) may return null and operator new must not.
void* operator new(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  if (measuring) {
    // Counts the usable size, which may exceed the request: 20 bytes typically give 24 on 64-bit
    // glibc. operator delete asks the same question of the same pointer, so a block allocated and
    // freed while measuring cancels out exactly.
    liveBytes += static_cast<std::int64_t>(::malloc_usable_size(pointer));
    peakBytes = std::max(peakBytes, liveBytes);
  }
  return pointer;
}
void operator delete(void* pointer) noexcept {
  // The size has to be read before std::free, after which the pointer may no longer be queried.
  if (pointer != nullptr && measuring) liveBytes -= static_cast<std::int64_t>(::malloc_usable_size(pointer));
  std::free(pointer);
}
// Compilers may call this sized form for complete types. Forwarding keeps those releases in the
// count; the size passed in is dropped because the other form asks the allocator.
void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
#endif

namespace sorvex {
namespace {

using namespace std::string_literals;

// The byte that precedes a run of digits in a key. Callers pass the number of significant digits
// plus 2, at most 31, so "10" gets 4. The values run from 3 to 31, all below the space character,
// which puts numbers ahead of printable text.
std::string lengthByte(int n) { return std::string(1, static_cast<char>(n)); }

// Leading zeros vanish but one digit always stays, so "a007" and "a7" share a key and "000"
// becomes the key of "0". Each run has its own length byte, as "v1.2.10" shows with 3, 3 and 4.
TEST(NaturalKey, BytesOfTheKey) {
  // These lengths straddle the cap on the length byte: 28 digits give 30, 29 give 31, and 30 would
  // give 32 but stay at 31.
  const std::string digits28(28, '7');
  const std::string digits29(29, '8');
  const std::string digits30(30, '9');
  struct Case {
    std::string name, key;
  };
  const Case cases[] = {
      {"", ""},
      {"file9", "file" + lengthByte(3) + "9"},
      {"file10", "file" + lengthByte(4) + "10"},
      {"file10a", "file" + lengthByte(4) + "10a"},
      {"File2", "file" + lengthByte(3) + "2"},
      {"a007", "a" + lengthByte(3) + "7"},
      {"a7", "a" + lengthByte(3) + "7"},
      {"a0", "a" + lengthByte(3) + "0"},
      {"000", lengthByte(3) + "0"},
      {"2024", lengthByte(6) + "2024"},
      {"v1.2.10", "v" + lengthByte(3) + "1." + lengthByte(3) + "2." + lengthByte(4) + "10"},
      {"x" + digits28, "x" + lengthByte(30) + digits28},
      {"x" + digits29, "x" + lengthByte(31) + digits29},
      {"x" + digits30, "x" + lengthByte(31) + digits30},
      {"00" + digits29, lengthByte(31) + digits29},
      {"A_B.Z", "a_b.z"},
      {"[Q]~", "[q]~"},
      {"\xC3\x89" "a", "ea"},                         // Éa folds to ea
      {"\xEF\xBC\xA1\xEF\xBC\x91\xEF\xBC\x90", "a" + lengthByte(4) + "10"},  // fullwidth A10
      {"Stra\xC3\x9F" "e 7", "strasse " + lengthByte(3) + "7"},
      {"a\xFF" "B1", "a\xEF\xBF\xBD" "b" + lengthByte(3) + "1"},   // ill-formed byte reads as U+FFFD
  };
  // One storage for every case, as a listing keys name after name: a shorter key after a longer
  // one leaves nothing of it behind.
  std::string storage;
  for (const auto& c : cases) {
    EXPECT_EQ(Sorter::naturalKey(c.name), c.key) << c.name;
    EXPECT_EQ(Sorter::naturalKey(c.name, storage), c.key) << c.name;
  }
}

// Lengths just below, at and above 96 must fold alike, and a run of zeros must shrink to one digit
// at either length. The alternating name grows from 18 bytes to 27, one for each of its nine
// digits. In the last case @ and [ border the capitals, while the backquote and { border the small
// letters, so an off-by-one range check would alter one of them.
TEST(NaturalKey, LongAndShortASCIINamesHaveTheSameKeyBytes) {
  const std::string digits40(40, '4');
  struct Case {
    std::string name, key;
  };
  const Case cases[] = {
      {std::string(95, 'Q'), std::string(95, 'q')},
      {std::string(96, 'Q'), std::string(96, 'q')},
      {std::string(97, 'Q'), std::string(97, 'q')},
      {std::string(300, 'Z'), std::string(300, 'z')},
      {std::string(96, '0'), lengthByte(3) + "0"},
      {std::string(97, '0'), lengthByte(3) + "0"},
      // Every other byte a digit: the most length bytes a key can gain.
      {"1a2b3c4d5e6f7g8h9i", lengthByte(3) + "1a" + lengthByte(3) + "2b" + lengthByte(3) + "3c" + lengthByte(3) +
                                 "4d" + lengthByte(3) + "5e" + lengthByte(3) + "6f" + lengthByte(3) + "7g" +
                                 lengthByte(3) + "8h" + lengthByte(3) + "9i"},
      {std::string(55, 'x') + digits40, std::string(55, 'x') + lengthByte(31) + digits40},
      {"\x01\x7F@[`{", "\x01\x7F@[`{"},
  };
  std::string storage;
  for (const auto& c : cases) {
    EXPECT_EQ(Sorter::naturalKey(c.name), c.key) << c.name;
    EXPECT_EQ(Sorter::naturalKey(c.name, storage), c.key) << c.name;
  }
}

// Plain ASCII names take a shorter road than names that need folding; appending a letter that
// folds to "e" sends the same name down the folding road.
TEST(NaturalKey, ASCIIKeysMatchTheKeysOfFoldedNames) {
  // The fixed seed repeats the same names on every run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(38);
  // Repeated characters act as weights: 10 of the 21 are digits and 4 of those are zeros, which
  // makes digit runs and leading zeros frequent.
  const std::string alphabet = "0000111229aAzZ .-_~\x01\x7F";
  for (int round = 0; round < 20000; ++round) {
    std::string name(std::uniform_int_distribution<std::size_t>(0, 130)(random), ' ');
    // The distribution includes both of its ends, hence the size minus one.
    for (auto& byte : name) byte = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    // The appended letter is not a digit, so it ends a trailing run without changing its length
    // byte. The two keys may therefore differ only by the final "e".
    ASSERT_EQ(Sorter::naturalKey(name + "\xC3\xA9"), Sorter::naturalKey(name) + "e") << name;
  }
}

// The key rule spelled out byte by byte, for names without a byte over 0x7F.
std::string keyByTheRule(std::string_view name) {
  std::string key;
  // The loop header does not advance i: a plain byte moves it by one and a digit run moves it past
  // the whole run.
  for (std::size_t i = 0; i < name.size();) {
    const char byte = name[i];
    if (byte < '0' || byte > '9') {
      key += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
      ++i;
      continue;
    }
    // end marks the first byte after the run, then i skips zeros while another digit follows. For
    // "a007" i starts at 1 and end is 4; i stops at 3, leaving "7". For "000" the last zero
    // survives for the same reason.
    std::size_t end = i;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    while (i + 1 < end && name[i] == '0') ++i;
    // At least one digit is left, so the value is 3 or more. Forty digits would give 42 and are
    // capped at 31, yet all forty are still appended below.
    key += static_cast<char>(std::min<std::size_t>(end - i + 2, 31));
    key.append(name.substr(i, end - i));
    i = end;
  }
  return key;
}

TEST(NaturalKey, ASCIIKeysFollowTheRuleByteByByte) {
  std::mt19937 random(380);
  std::string storage;
  // The first set holds digits and letters with the characters just outside their ranges, the
  // second has no digits, the third is almost all digits and the fourth is only capitals. Rounds
  // take them in turn, 5000 names each.
  const std::string alphabets[] = {"09/:@[`{AZaz", "aAbBzZ ._-~\x01\x7F", "0123456789x", "AQZ"};
  for (int round = 0; round < 20000; ++round) {
    const auto& alphabet = alphabets[round % std::size(alphabets)];
    std::string name(std::uniform_int_distribution<std::size_t>(0, 130)(random), ' ');
    for (auto& byte : name) byte = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    ASSERT_EQ(Sorter::naturalKey(name), keyByTheRule(name)) << name;
    ASSERT_EQ(Sorter::naturalKey(name, storage), keyByTheRule(name)) << name;
  }
}

TEST(NaturalKey, KeysOrderNamesNaturally) {
  // Comparing neighbours is enough because the order is transitive. "1x" precedes " x" since its
  // length byte 3 is below the space, and "a2" precedes "a10" since 3 is below 4.
  const std::vector<std::string> ordered = {"1x", " x", "a", "a2", "a10", "a10a", "b", "file9", "file10", "file10a"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(Sorter::naturalKey(ordered[i]), Sorter::naturalKey(ordered[i + 1]))
        << ordered[i] << " before " << ordered[i + 1];
  }
  // 30 significant digits may sort before 29: both carry 31, then the digits decide.
  EXPECT_LT(Sorter::naturalKey("1" + std::string(29, '0')), Sorter::naturalKey(std::string(29, '9')));
}

// The attributes a test may vary, with defaults that describe a plain file. Tests fill it by
// position, so reordering or inserting fields changes the meaning of their lists.
struct ItemShape {
  std::string name;
  FileKind kind = FileKind::other;
  std::optional<std::int64_t> size;
  std::optional<double> modified;  // seconds after the reference date
  std::vector<std::string> tags;
  bool isPackage = false;
};

FileItem makeItem(const ItemShape& shape) {
  // A package counts as a directory while keeping its own kind, which is the combination that lets
  // tests check that it is listed among the files.
  const bool isDirectory = shape.kind == FileKind::directory || shape.kind == FileKind::parent || shape.isPackage;
  const auto parts = FileKindClassifier::splitName(shape.name);
  return FileItem(FileItem::Fields{
      .url = std::filesystem::path("/data") / shape.name,
      .name = shape.name,
      .baseName = parts.base,
      .ext = parts.ext,
      .kind = shape.kind,
      .isDirectory = isDirectory,
      .isPackage = shape.isPackage,
      .size = shape.size,
      .modified = shape.modified ? std::optional<Date>(dateFromReferenceSeconds(*shape.modified)) : std::nullopt,
      .tags = shape.tags,
  });
}

std::vector<FileItem> makeItems(const std::vector<ItemShape>& shapes) {
  std::vector<FileItem> items;
  for (const auto& shape : shapes) items.push_back(makeItem(shape));
  return items;
}

// Names of the sorted records, with the copy of each ".." told apart by its URL.
std::vector<std::string> names(const std::vector<FileItem>& items) {
  std::vector<std::string> result;
  // Parent records print as ".." whatever their name holds, so expected lists can spell them one
  // way.
  for (const auto& item : items) result.push_back(item.isParent() ? ".." : item.name());
  return result;
}

std::vector<std::string> sortedNames(const std::vector<ItemShape>& shapes, SortKey key, bool ascending,
                                     bool directoriesFirst) {
  const auto items = makeItems(shapes);
  return names(Sorter::sort(items, SortDescriptor{key, ascending}, directoriesFirst));
}

// Descending order flips names only inside the groups: ".." stays on top and folders stay above
// files. With folders first switched off, "zeta" falls to the end among the files, but ".." still
// leads. The package sits with the files in each case.
TEST(Sorter, ParentFirstThenFoldersThenNaturalNames) {
  const std::vector<ItemShape> shapes = {
      {"file10"}, {"zeta", FileKind::directory}, {"file9"}, {"..", FileKind::parent}, {"file10a"},
      {"Alpha", FileKind::directory}, {"app.app", FileKind::executable, std::nullopt, std::nullopt, {}, true}};
  EXPECT_EQ(sortedNames(shapes, SortKey::name, true, true),
            (std::vector<std::string>{"..", "Alpha", "zeta", "app.app", "file9", "file10", "file10a"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::name, false, true),
            (std::vector<std::string>{"..", "zeta", "Alpha", "file10a", "file10", "file9", "app.app"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::name, true, false),
            (std::vector<std::string>{"..", "Alpha", "app.app", "file9", "file10", "file10a", "zeta"}));
}

TEST(Sorter, EqualKeysKeepInputOrder) {
  // Three spellings of "file2" share one key, and "a007" and "a7" share another, so only input
  // position can order the records within each group.
  const auto items = makeItems({{"file2"}, {"File2"}, {"FILE2"}, {"a007"}, {"a7"}});
  const auto sorted = Sorter::sort(items, SortDescriptor{SortKey::name, true}, true);
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"a007", "a7", "file2", "File2", "FILE2"}));
  // Descending reverses the keys, never the tie-break.
  const auto descending = Sorter::sort(items, SortDescriptor{SortKey::name, false}, true);
  EXPECT_EQ(names(descending), (std::vector<std::string>{"file2", "File2", "FILE2", "a007", "a7"}));
}

TEST(Sorter, TwoParentItemsKeepTheirOrder) {
  // A parent built from "/x/first" carries the URL "/x", its containing folder, which is what
  // tells the two apart below.
  std::vector<FileItem> items = {makeItem({"b"}), FileItem::parent("/x/first"), makeItem({"a"}),
                                 FileItem::parent("/y/second")};
  const auto sorted = Sorter::sort(items, SortDescriptor{SortKey::size, false}, true);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].url(), "/x");
  EXPECT_EQ(sorted[1].url(), "/y");
  // Neither file has a size, so they tie, and the tie is settled by ascending name although the
  // sort is descending.
  EXPECT_EQ(sorted[2].name(), "a");
  EXPECT_TRUE(Sorter::sort(std::vector<FileItem>{}, SortDescriptor{SortKey::name, true}, true).empty());
}

// With folders first, folders ignore the size direction and keep natural name order, "Dir2" before
// "dir10". The two files of size 10 tie and fall back to ascending name in both directions.
TEST(Sorter, BySizeFoldersStayByName) {
  const std::vector<ItemShape> shapes = {
      {"small", FileKind::text, 10}, {"big", FileKind::text, 500}, {"Dir2", FileKind::directory},
      {"also10", FileKind::text, 10}, {"..", FileKind::parent},   {"dir10", FileKind::directory},
      {"empty", FileKind::text, 0}};
  EXPECT_EQ(sortedNames(shapes, SortKey::size, false, true),
            (std::vector<std::string>{"..", "Dir2", "dir10", "big", "also10", "small", "empty"}));
  // Without folders first a folder's missing size counts as -1, below an empty file.
  EXPECT_EQ(sortedNames(shapes, SortKey::size, true, false),
            (std::vector<std::string>{"..", "Dir2", "dir10", "empty", "also10", "small", "big"}));
}

// Folders obey the date direction here, unlike in the sort by size. The undated "d" lands between
// -50 and 200 in both directions, as a date of zero would.
TEST(Sorter, ByDateFoldersAreOrderedByDateToo) {
  const std::vector<ItemShape> shapes = {
      {"a", FileKind::directory, std::nullopt, 300.0}, {"b", FileKind::directory, std::nullopt, 100.0},
      {"c", FileKind::text, 1, 200.0},                 {"d", FileKind::text, 1, std::nullopt},
      {"e", FileKind::text, 1, -50.0}};
  EXPECT_EQ(sortedNames(shapes, SortKey::modified, true, true),
            (std::vector<std::string>{"b", "a", "e", "d", "c"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::modified, false, true),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// "TXT" and "txt" are one extension, so "b.TXT" and "c.txt" are ordered by name, ascending in
// either direction. A missing extension ranks below the others. With folders first, folders stay
// in name order for both sort keys.
TEST(Sorter, ByExtensionAndKind) {
  const std::vector<ItemShape> shapes = {{"b.TXT", FileKind::text}, {"a.zip", FileKind::archive},
                                       {"c.txt", FileKind::text}, {"z", FileKind::directory},
                                       {"y", FileKind::directory}, {"noext", FileKind::other},
                                       {"m.png", FileKind::image}};
  EXPECT_EQ(sortedNames(shapes, SortKey::ext, true, true),
            (std::vector<std::string>{"y", "z", "noext", "m.png", "b.TXT", "c.txt", "a.zip"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::ext, false, true),
            (std::vector<std::string>{"y", "z", "a.zip", "b.TXT", "c.txt", "m.png", "noext"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::kind, true, true),
            (std::vector<std::string>{"y", "z", "a.zip", "m.png", "b.TXT", "c.txt", "noext"}));
  // Without folders first, folders take their kind's rank like any other item.
  EXPECT_EQ(sortedNames(shapes, SortKey::kind, false, false),
            (std::vector<std::string>{"noext", "b.TXT", "c.txt", "m.png", "a.zip", "y", "z"}));
}

// The direction reorders tagged records only; untagged ones follow by ascending name. Case is
// ignored between tags: by raw bytes "Red" would precede "blue". The last check has folders first
// off, and "folder" still leads because "Zed" is the highest tag.
TEST(Sorter, ByTagsTaggedItemsComeFirstInBothDirections) {
  const std::vector<ItemShape> shapes = {{"u2"},
                                       {"red", FileKind::other, std::nullopt, std::nullopt, {"Red"}},
                                       {"u1"},
                                       {"blue", FileKind::other, std::nullopt, std::nullopt, {"blue", "Work"}},
                                       {"folder", FileKind::directory, std::nullopt, std::nullopt, {"Zed"}}};
  EXPECT_EQ(sortedNames(shapes, SortKey::tags, true, true),
            (std::vector<std::string>{"folder", "blue", "red", "u1", "u2"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::tags, false, true),
            (std::vector<std::string>{"folder", "red", "blue", "u1", "u2"}));
  EXPECT_EQ(sortedNames(shapes, SortKey::tags, false, false),
            (std::vector<std::string>{"folder", "red", "blue", "u1", "u2"}));
}

TEST(Sorter, PackagesSortWithFiles) {
  const std::vector<ItemShape> shapes = {{"b.app", FileKind::executable, std::nullopt, std::nullopt, {}, true},
                                       {"c", FileKind::directory},
                                       {"a.txt", FileKind::text}};
  EXPECT_EQ(sortedNames(shapes, SortKey::name, true, true), (std::vector<std::string>{"c", "a.txt", "b.app"}));
}

// Raw bytes would not pass this: 0xC3 is above "e", so a descending byte comparison would move
// "first" to the front.
TEST(Sorter, CanonicallyEquivalentKeysTieOnInputOrder) {
  // Explicit keys in the two spellings of é are one key.
  std::vector<FileItem> items;
  for (const auto& [name, key] : {std::pair{"second", "e\xCC\x81"}, std::pair{"first", "\xC3\xA9"},
                                  std::pair{"third", "e\xCC\x81"}}) {
    items.emplace_back(FileItem::Fields{.url = std::filesystem::path("/d") / name, .name = name, .sortKey = key});
  }
  const auto sorted = Sorter::sort(items, SortDescriptor{SortKey::name, false}, true);
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"second", "first", "third"}));
}

TEST(Sorter, MovingSortGivesTheSameOrder) {
  const std::vector<ItemShape> shapes = {{"b"}, {"..", FileKind::parent}, {"A10"}, {"a9"}, {"d", FileKind::directory}};
  auto items = makeItems(shapes);
  // The copying sort has to run first, because the next line gives the list away.
  const auto copied = Sorter::sort(items, SortDescriptor{SortKey::name, true}, true);
  const auto moved = Sorter::sort(std::move(items), SortDescriptor{SortKey::name, true}, true);
  EXPECT_EQ(copied, moved);
  EXPECT_EQ(names(moved), (std::vector<std::string>{"..", "d", "a9", "A10", "b"}));
}

// Keys sharing long prefixes, of lengths around the eight bytes compared at once, some with NUL
// bytes: the order must be plain byte order of the keys, then input order.
TEST(Sorter, OrderEqualsByteOrderOfTheKeys) {
  std::mt19937 random(7);
  // The explicit length keeps the NUL byte from ending the string.
  const std::string alphabet("ab\0\x7f\xc3\xa9", 6);
  std::vector<FileItem> items;
  for (int i = 0; i < 3000; ++i) {
    // Keys have 0 to 11 random bytes, and every third one has them after a 12-byte prefix. Two
    // prefixed keys thus differ only beyond the first eight bytes.
    std::string key = i % 3 == 0 ? "commonprefix" : "";
    const int length = static_cast<int>(random() % 12);
    // The modulus is 4, so draws come from a, b, NUL and 0x7F. The keys stay ASCII, which
    // normalization leaves unchanged, so plain byte order is the right reference.
    for (int j = 0; j < length; ++j) key.push_back(alphabet[random() % (alphabet.size() - 2)]);
    items.emplace_back(FileItem::Fields{.url = "/k/" + std::to_string(i), .name = "n", .sortKey = key});
  }
  const auto byteOrder = [&items](bool ascending) {
    auto expected = items;
    std::stable_sort(expected.begin(), expected.end(), [ascending](const FileItem& a, const FileItem& b) {
      // Descending swaps the operands instead of reversing the result; a reversal would also turn
      // around the input order of equal keys.
      return ascending ? a.sortKey() < b.sortKey() : b.sortKey() < a.sortKey();
    });
    return expected;
  };
  const auto expectSameOrder = [](const std::vector<FileItem>& sorted, const std::vector<FileItem>& expected) {
    ASSERT_EQ(sorted.size(), expected.size());
    // Compared by URL, since each record here has the same name. A failed ASSERT leaves only this
    // lambda, so the loop over directions goes on.
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i].url(), expected[i].url()) << "position " << i;
  };
  for (const bool ascending : {true, false}) {
    expectSameOrder(Sorter::sort(items, SortDescriptor{SortKey::name, ascending}, false), byteOrder(ascending));
    // Equal sizes (none) fall through to the name tie-break, ascending in both directions.
    expectSameOrder(Sorter::sort(items, SortDescriptor{SortKey::size, ascending}, false), byteOrder(true));
  }
}

TEST(Sorter, LongEqualKeysTieOnInputOrder) {
  // Equal keys this long must be compared to their very end before the input order decides. The
  // "short" key is a prefix of the others, one byte less, so it comes first ascending and last
  // descending.
  const std::string longKey(200000, 'k');
  std::vector<FileItem> items;
  for (const auto* name : {"b", "a", "c"}) {
    items.emplace_back(FileItem::Fields{.url = std::string("/l/") + name, .name = name, .sortKey = longKey});
  }
  items.emplace_back(FileItem::Fields{.url = "/l/short", .name = "short", .sortKey = longKey.substr(1)});
  EXPECT_EQ(names(Sorter::sort(items, SortDescriptor{SortKey::name, true}, true)),
            (std::vector<std::string>{"short", "b", "a", "c"}));
  EXPECT_EQ(names(Sorter::sort(items, SortDescriptor{SortKey::name, false}, true)),
            (std::vector<std::string>{"b", "a", "c", "short"}));
}

// What `sort` allocates at its peak, the list it returns included.
std::int64_t peakOf(const std::function<std::vector<FileItem>()>& sort) {
  // Resetting before the flag goes up makes each result independent of earlier ones. The sorted
  // list is still alive when the flag goes down, so its storage is part of the peak.
  liveBytes = peakBytes = 0;
  measuring = true;
  auto sorted = sort();
  measuring = false;
  return peakBytes;
}

// A sort by name holds no more than the sorter says, counted by what each record's key makes it
// hold: the allocator's own count of the bytes it hands out while sorting, for every shape.
TEST(Sorter, ANameSortHoldsNoMoreThanItCounts) {
  const std::string decomposed = "e\xCC\x81";  // e and a combining acute: not NFC
  const struct Shape {
    const char* label;
    int count;
    // Makes the record for an index below count. The factors 7919 and 7 share no divisor with
    // 20000 and 2000, so each number turns up once in scrambled order: indexes 1, 2 and 3 give
    // 7919, 15838 and 3757.
    std::function<FileItem(int)> item;
  } shapes[] = {
      {"many small entries", 20000,
       [](int i) { return makeItem({"f" + std::to_string(i * 7919 % 20000), i % 5 ? FileKind::other : FileKind::directory}); }},
      {"long names sharing a long prefix", 2000,
       [](int i) { return makeItem({std::string(240, 'a') + std::to_string(i * 7 % 2000) + std::string(8, 'z')}); }},
      {"non-ASCII names", 3000,
       [](int i) { return makeItem({"\xE6\x97\xA5\xE6\x9C\xAC " + std::to_string(i) + " \xC3\x89t\xC3\xA9"}); }},
      {"keys not in NFC", 500,
       [&decomposed](int i) {
         std::string key;
         // Eighty repeats make 240 bytes that NFC composes to 160. The index appended below keeps
         // the keys distinct, so comparisons have to get past the shared part.
         for (int k = 0; k < 80; ++k) key += decomposed;
         return FileItem(FileItem::Fields{.url = "/n/" + std::to_string(i), .name = "n", .sortKey = key + std::to_string(i)});
       }},
      {"ill-formed keys", 500,
       [](int i) {
         return FileItem(FileItem::Fields{.url = "/b/" + std::to_string(i), .name = "b",
                                          .sortKey = std::string(120, '\xFF') + std::to_string(i)});
       }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.label);
    std::vector<FileItem> items;
    items.reserve(static_cast<std::size_t>(shape.count));
    for (int i = 0; i < shape.count; ++i) items.push_back(shape.item(i));
    // The limit is a fixed part plus a share for each record, and the same sum has to cover both
    // the copying and the moving sort.
    std::size_t counted = Sorter::nameSortFixedBytes();
    for (const auto& item : items) counted += Sorter::nameSortBytes(item);
    for (const bool ascending : {true, false}) {
      const SortDescriptor byName{SortKey::name, ascending};
      Sorter::sort(items, byName, true);  // what the first use of the normalizer loads stays
      const auto copying = peakOf([&] { return Sorter::sort(items, byName, true); });
      // Copied outside the measurement, so the records handed over are not charged to the sort. A
      // fresh copy is needed for each direction because the call below moves it away.
      auto given = items;
      const auto reusing = peakOf([&] { return Sorter::sort(std::move(given), byName, true); });
      // The peak starts at zero and only rises, so the cast to an unsigned type cannot wrap.
      EXPECT_LE(static_cast<std::size_t>(copying), counted) << ascending;
      EXPECT_LE(static_cast<std::size_t>(reusing), counted) << ascending;
      // Guards the measurement itself: if the hooks counted nothing, a peak of zero would meet
      // both limits above.
      EXPECT_GT(reusing, 0);
    }
  }
}

}  // namespace
}  // namespace sorvex
