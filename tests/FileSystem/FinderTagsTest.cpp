/*
 * Checks Finder tags from the bytes of the property list up to the directory listing: decoding,
 * encoding, merging, the registry that maps names to colours, and the extended attribute that
 * holds the list on a file. Tests that touch files work in a temporary directory, whose file
 * system must support user attributes, and some let a Python 3 interpreter write or read the
 * attribute as an independent judge of the format. Decoding coloured tags also teaches a registry
 * that outlives the single test, so a tag name used in one test can already have a colour in
 * another.
 */
#include "SorvexCore/FileSystem/FinderTags.h"

#include <sys/xattr.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Linux lets ordinary programs set attributes in the "user." namespace, and there just on regular
// files and directories, which is why symbolic links cannot carry tags.
constexpr const char* kAttribute = "user.com.apple.metadata:_kMDItemUserTags";

// The strings go in unescaped, so they must not contain characters special to XML such as & or <.
// A line break passes through and separates a tag's name from its colour number.
std::string xmlPlist(const std::vector<std::string>& strings) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array>)";
  for (const auto& s : strings) xml += "<string>" + s + "</string>";
  return xml + "</array></plist>";
}

// Goes round FinderTags::write so that a test can store bytes which that method would not produce.
// Flags of 0 create or replace the attribute. A failed ASSERT leaves just this helper, and the
// calling test runs on.
void setRawAttribute(const fs::path& path, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), kAttribute, value.data(), value.size(), 0), 0);
}

// The system's interpreter starts fastest; any python3 on the PATH serves.
std::string pythonProgram() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

using Tags = std::vector<std::pair<std::string, FinderTagColor>>;

TEST(FinderTagsTest, DecodeTable) {
  struct Case {
    std::vector<std::string> entries;
    Tags expected;
  };
  // The name ends at the first line break and a number from the colour range must follow: "Red\n6"
  // is red and "Plus\n+4" blue. A number out of range, too large to hold, or no number at all
  // costs the colour but not the tag; in "A\nB\n3" the text after the first break starts with B,
  // so A has no colour. An entry with an empty name is dropped, and duplicates stay.
  const Case cases[] = {
      {{"Work"}, {{"Work", FinderTagColor::none}}},
      {{"Work\n"}, {{"Work", FinderTagColor::none}}},
      {{"Work\n9"}, {{"Work", FinderTagColor::none}}},
      {{"Work\nx"}, {{"Work", FinderTagColor::none}}},
      {{"Red\n6"}, {{"Red", FinderTagColor::red}}},
      {{"Plus\n+4"}, {{"Plus", FinderTagColor::blue}}},
      {{"Minus\n-1"}, {{"Minus", FinderTagColor::none}}},
      {{"\n3", "Kept"}, {{"Kept", FinderTagColor::none}}},
      {{"A\nB\n3"}, {{"A", FinderTagColor::none}}},
      {{"Dup\n2", "Dup\n2"}, {{"Dup", FinderTagColor::green}, {"Dup", FinderTagColor::green}}},
      {{"Huge\n99999999999999999999999"}, {{"Huge", FinderTagColor::none}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FinderTags::decode(xmlPlist(c.entries)), c.expected) << c.entries.front();
  }
  EXPECT_TRUE(FinderTags::decode("").empty());
  EXPECT_TRUE(FinderTags::decode("not a property list").empty());
  EXPECT_TRUE(FinderTags::decode(R"(<plist version="1.0"><dict><key>a</key><string>b</string></dict></plist>)").empty());
  // One element that is no string discards the whole list, so "a" is not returned by itself.
  EXPECT_TRUE(FinderTags::decode(R"(<plist version="1.0"><array><string>a</string><integer>1</integer></array></plist>)").empty());
}

TEST(FinderTagsTest, DecodingTeachesTheRegistryColouredNamesOnly) {
  // The result is dropped on purpose: what counts is that decoding has taught the name's colour,
  // which the next line looks up in another letter case.
  FinderTags::decode(xmlPlist({"ProjectDecode\n4"}));
  EXPECT_EQ(FinderTags::color("PROJECTDECODE"), FinderTagColor::blue);
  FinderTags::decode(xmlPlist({"Uncoloured\n9", "Plain"}));
  EXPECT_EQ(FinderTags::color("Uncoloured"), FinderTagColor::none);
  EXPECT_EQ(FinderTags::color("Plain"), FinderTagColor::none);
}

TEST(FinderTagsTest, Registry) {
  // A registry of its own starts with the standard names and keeps what is learnt here away from
  // the other tests.
  FinderTagRegistry registry;
  EXPECT_EQ(registry.color("Red"), FinderTagColor::red);
  EXPECT_EQ(registry.color("gRAY"), FinderTagColor::gray);
  EXPECT_EQ(registry.color("Never seen"), FinderTagColor::none);
  registry.learn("Ünïcode", FinderTagColor::purple);
  EXPECT_EQ(registry.color("ünïcode"), FinderTagColor::purple);
  // U followed by the combining U+0308 is canonically equivalent to Ü, so both spellings must lead
  // to the same entry.
  EXPECT_EQ(registry.color("U\xCC\x88n\xC3\xAF" "code"), FinderTagColor::purple);  // decomposed Ü

  TempDir dir;
  fs::path list = dir.write("finder.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>values</key><dict><key>FinderTagDict</key><dict><key>value</key><dict>
<key>FinderTags</key><array>
  <dict><key>n</key><string>Red</string></dict>
  <dict><key>n</key><string>Home</string><key>l</key><integer>2</integer></dict>
  <dict><key>n</key><string>Odd</string><key>l</key><integer>12</integer></dict>
  <dict><key>l</key><integer>3</integer></dict>
</array></dict></dict></dict></dict></plist>)");
  // Loading overrides what the registry knew: Red is listed without a number under l and so loses
  // its standard colour. Home gets 2, green. Odd has 12, outside the range, and stays uncoloured,
  // and the entry without a name must not spoil the others.
  registry.loadSystemTags(list);
  EXPECT_EQ(registry.color("Red"), FinderTagColor::none);
  EXPECT_EQ(registry.color("home"), FinderTagColor::green);
  EXPECT_EQ(registry.color("Odd"), FinderTagColor::none);
}

// Writes the highest byte first: the value 258 with a width of 4 becomes 00 00 01 02. The width
// must be 1 to 8, since a larger one would shift a 64-bit value by 64 bits or more.
void appendBigEndian(std::string& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A binary property list of `depth` arrays each holding the next one `width` times; with `cycle`
// the last one holds the first again.
std::string nestedBinaryPlist(std::uint64_t depth, bool cycle = false, int width = 1) {
  // The bytes follow the binary property list layout: an 8-byte header, the objects, a table of
  // their offsets and a 32-byte trailer. With depth 3 and width 1 the arrays start at 8, 13 and
  // 18, the table starts at 19 and the whole list has 63 bytes.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t index = 0; index < depth; ++index) {
    offsets.push_back(out.size());
    bool last = index + 1 == depth;
    // Without a cycle the innermost array is empty, a marker byte with a count of 0 and no
    // references.
    if (last && !cycle) {
      out.push_back(static_cast<char>(0xA0));
      continue;
    }
    // The low four bits of the marker hold the count, and 15 there announces a separate length, so
    // the width must stay below 15.
    out.push_back(static_cast<char>(0xA0 + width));
    // References are object indexes, not offsets. They take four bytes because two would end at
    // 65535, too few for 100000 arrays. Index 0 in the last array closes the cycle.
    for (int reference = 0; reference < width; ++reference) appendBigEndian(out, last ? 0 : index + 1, 4);
  }
  std::uint64_t table = out.size();
  for (auto offset : offsets) appendBigEndian(out, offset, 4);
  // The trailer starts with six bytes left at zero, then gives the widths of an offset and of a
  // reference, the object count, the index of the top object and the start of the offset table.
  // The two widths must agree with the 4 passed to appendBigEndian above.
  out.append(6, '\0');
  out.push_back(4);
  out.push_back(4);
  appendBigEndian(out, depth, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

// Lists nested far deeper than any tag list are refused before the recursive parser sees them;
// a malformed list gives empty results.
TEST(FinderTagsTest, HostilyNestedListsGiveNothing) {
  std::string xmlDeep = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
  for (int i = 0; i < 100000; ++i) xmlDeep += "<array>";
  for (int i = 0; i < 100000; ++i) xmlDeep += "</array>";
  xmlDeep += "</plist>";
  // The second list has just three arrays, but its cycle makes the nesting endless, so the number
  // of objects alone cannot tell how deep a list goes.
  const std::string hostile[] = {nestedBinaryPlist(100000), nestedBinaryPlist(3, true), xmlDeep};
  TempDir dir;
  for (const auto& bytes : hostile) {
    EXPECT_EQ(FinderTags::decode(bytes), Tags{});
    // A new registry for each list, so that the standard colour found below cannot stem from an
    // earlier round.
    FinderTagRegistry registry;
    fs::path list = dir.write("finder.plist", bytes);
    registry.loadSystemTags(list);
    EXPECT_EQ(registry.color("Red"), FinderTagColor::red);  // the standard names stay
  }
  // Nesting a tag list would use is read as before.
  EXPECT_EQ(FinderTags::decode(FinderTags::encode({"Nested one", "Nested two"})),
            (Tags{{"Nested one", FinderTagColor::none}, {"Nested two", FinderTagColor::none}}));
  EXPECT_EQ(FinderTags::decode(nestedBinaryPlist(50)), Tags{});  // an array, but not of strings
}

// Arrays that each hold the next one twice would make the parser build 2^levels nodes: every
// visit counts against a budget set by the list's size, so they give nothing at once, and the
// listing that reads them goes on.
TEST(FinderTagsTest, SharedReferencesCountAtEveryVisit) {
  TempDir dir;
  // With 24 levels the list is 344 bytes long, yet following every reference would visit 2^24 - 1
  // = 16777215 arrays. With 64 levels no parser would finish, so a missing budget shows up as a
  // hang.
  for (std::uint64_t levels : {24, 64}) {
    const std::string doubling = nestedBinaryPlist(levels, false, 2);
    EXPECT_EQ(FinderTags::decode(doubling), Tags{}) << levels;
    fs::path file = dir.write("doubling" + std::to_string(levels), "x");
    setRawAttribute(file, doubling);
    EXPECT_TRUE(FinderTags::read(file).empty());
    FinderTagRegistry registry;
    registry.loadSystemTags(dir.write("finder" + std::to_string(levels) + ".plist", doubling));
    EXPECT_EQ(registry.color("Red"), FinderTagColor::red);
  }
  // A writer that stores each distinct string once shares it among its references: that is read.
  fs::path shared = dir.write("shared", "x");
  // The Python program stands in single quotes for the shell and so uses double quotes inside. The
  // path is appended unquoted and must hold no spaces or shell characters.
  auto written = testing::runShell(
      pythonProgram() + " -c 'import os, plistlib, sys; os.setxattr(sys.argv[1], \"" + kAttribute +
      "\", plistlib.dumps([\"Project\\n4\"] * 60 + [\"Other\"], fmt=plistlib.FMT_BINARY))' " + shared.native());
  ASSERT_EQ(written.exitCode, 0) << written.err;
  // All 60 references to the one stored string must come back as tags of their own, so the budget
  // has to leave room for honest sharing.
  std::vector<std::string> expected(60, "Project");
  expected.push_back("Other");
  EXPECT_EQ(FinderTags::read(shared), expected);
}

// A tag is written back exactly as it was read, a NUL inside its name included, in every width
// the binary form has (long names, many tags, text beyond ASCII).
TEST(FinderTagsTest, TagsAreWrittenWhole) {
  // The explicit length of 12 is needed: without it the string would end at the NUL, after
  // "Before".
  const std::string nul("Before\0After", 12);
  std::vector<std::string> many;
  // 300 strings and their array are more than 256 objects, so a reference no longer fits in one
  // byte.
  for (int index = 0; index < 300; ++index) many.push_back("Tag " + std::to_string(index));
  const std::vector<std::vector<std::string>> lists = {
      {nul, "Plain"},
      {"A name longer than fifteen bytes", "Ünïcode name longer than fifteen", "Emoji \xF0\x9F\x8C\x8D", "\xC3\xA9"},
      many,
  };
  for (const auto& tags : lists) {
    std::vector<std::pair<std::string, FinderTagColor>> expected;
    // Encoding writes the colour a name has in the registry, so the expected colour is looked up
    // instead of being fixed to none.
    for (const auto& tag : tags) expected.emplace_back(tag, FinderTags::color(tag));
    EXPECT_EQ(FinderTags::decode(FinderTags::encode(tags)), expected) << tags.front();
  }
  TempDir dir;
  fs::path file = dir.write("tagged", "x");
  ASSERT_TRUE(FinderTags::write({nul, "Emoji \xF0\x9F\x8C\x8D"}, file).has_value());
  EXPECT_EQ(FinderTags::read(file), (std::vector<std::string>{nul, "Emoji \xF0\x9F\x8C\x8D"}));
  auto python = testing::runShell(
      pythonProgram() + " -c 'import os, plistlib, sys, json; "
      "print(json.dumps(plistlib.loads(os.getxattr(sys.argv[1], \"" + std::string(kAttribute) + "\"))))' " +
      file.native());
  ASSERT_EQ(python.exitCode, 0) << python.err;
  // Python's JSON output escapes everything beyond ASCII, so the emoji U+1F30D appears as the
  // surrogate pair d83c df0d.
  EXPECT_EQ(python.out, "[\"Before\\u0000After\", \"Emoji \\ud83c\\udf0d\"]\n");
}

TEST(FinderTagsTest, MergeTable) {
  using Colors = std::map<FinderTagColor, bool>;
  // In colors, true asks for the standard tag of that colour, false takes it away, and a colour
  // not named is left as it is.
  struct Case {
    std::vector<std::string> current;
    Colors colors;
    std::vector<std::string> adding;
    std::set<std::string> removing;
    std::vector<std::string> expected;
  };
  // In the first row red=false drops Red and the removing set drops Work; then Blue comes from the
  // colours, Home from the names to add, and the empty name is ignored. Added colours follow the
  // order of standardNames, not that of the row. Names compare without regard to case or Unicode
  // composition, the spelling already present wins, and repeated names shrink to one.
  const Case cases[] = {
      {{"Red", "Work"}, {{FinderTagColor::red, false}, {FinderTagColor::blue, true}}, {"Home", ""}, {"Work"}, {"Blue", "Home"}},
      {{"red"}, {{FinderTagColor::red, true}}, {}, {}, {"red"}},
      {{"Red", "Green"}, {}, {}, {}, {"Red", "Green"}},
      {{"A", "A", "B"}, {}, {"B", "C"}, {}, {"A", "B", "C"}},
      {{}, {{FinderTagColor::gray, true}, {FinderTagColor::red, true}, {FinderTagColor::orange, true}}, {}, {},
       {"Red", "Orange", "Gray"}},
      {{"Caf\xC3\xA9"}, {}, {"Cafe\xCC\x81"}, {}, {"Caf\xC3\xA9"}},
      {{"Caf\xC3\xA9", "X"}, {}, {}, {"Cafe\xCC\x81"}, {"X"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FinderTags::merged(c.current, c.colors, c.adding, c.removing), c.expected);
  }
  EXPECT_EQ(FinderTags::standardNames(), (std::vector<std::string>{"Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray"}));
}

TEST(FinderTagsTest, WrittenTagsReadBackInOrderAndPythonReadsThem) {
  TempDir dir;
  fs::path file = dir.write("tagged.txt", "x");
  // Teaching the shared registry first is what makes the write below store "Project\n4". Work has
  // no colour and is stored as its bare name.
  FinderTagRegistry::shared().learn("Project", FinderTagColor::blue);
  std::vector<std::string> tags = {"Work", "Red", "Project", "Ünïcode"};
  ASSERT_TRUE(FinderTags::write(tags, file).has_value());
  EXPECT_EQ(FinderTags::read(file), tags);

  auto python = testing::runShell(
      pythonProgram() + " -c 'import os, plistlib, sys, json; "
      "raw = os.getxattr(sys.argv[1], \"" + std::string(kAttribute) + "\"); "
      "assert raw.startswith(b\"bplist00\"); "
      "print(json.dumps(plistlib.loads(raw)))' " + file.native());
  ASSERT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, "[\"Work\", \"Red\\n6\", \"Project\\n4\", \"\\u00dcn\\u00efcode\"]\n");

  // And what Python writes, in both forms, we read.
  for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
    auto written = testing::runShell(
        pythonProgram() + " -c 'import os, plistlib, sys; os.setxattr(sys.argv[1], \"" + kAttribute +
        "\", plistlib.dumps([\"One\\n7\", \"Two\"], fmt=plistlib." + format + "))' " + file.native());
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(FinderTags::read(file), (std::vector<std::string>{"One", "Two"}));
  }
  // The colour was learnt from the "One\n7" that Python wrote, as a side effect of reading the
  // file.
  EXPECT_EQ(FinderTags::color("one"), FinderTagColor::orange);

  ASSERT_TRUE(FinderTags::write({}, file).has_value());
  EXPECT_TRUE(FinderTags::read(file).empty());
  // An empty list removes the attribute instead of storing an empty array. A size of 0 just asks
  // for the length, so -1 cannot mean that a buffer was too small.
  EXPECT_EQ(::lgetxattr(file.c_str(), kAttribute, nullptr, 0), -1);
  // Clearing a file that has no tags left must succeed as well.
  ASSERT_TRUE(FinderTags::write({}, file).has_value());
}

TEST(FinderTagsTest, SymlinksHoldNoTags) {
  TempDir dir;
  fs::path target = dir.write("target", "x");
  // The target gets a tag first, so that a read or write which followed the link would be noticed.
  setRawAttribute(target, xmlPlist({"Target"}));
  fs::create_symlink(target, dir / "link");
  EXPECT_TRUE(FinderTags::read(dir / "link").empty());
  auto written = FinderTags::write({"X"}, dir / "link");
  ASSERT_FALSE(written.has_value());
  // The message names the last path component and the system's text for the refused attribute.
  EXPECT_EQ(written.error().description(), "link: Operation not permitted");
  EXPECT_EQ(FinderTags::read(target), (std::vector<std::string>{"Target"}));
  EXPECT_TRUE(FinderTags::read(dir / "missing").empty());
}

TEST(FinderTagsTest, ReadTagsReturnsOnlyChangedRecords) {
  TempDir dir;
  for (int index = 0; index < 300; ++index) dir.write("f" + std::to_string(index), "");
  setRawAttribute(dir / "f7", xmlPlist({"Seven"}));
  setRawAttribute(dir / "f299", xmlPlist({"Last"}));
  auto items = DirectoryLister::listAll(dir.path());
  ASSERT_TRUE(items.has_value());
  // The 300 files and the entry for the parent folder.
  ASSERT_EQ(items->size(), 301u);

  // The listing leaves the tags out, so the two tagged files differ from their records and come
  // back.
  auto changed = DirectoryLister::readTags(*items, nullptr);
  ASSERT_EQ(changed.size(), 2u);
  for (const auto& item : changed) {
    EXPECT_FALSE(item.isParent());
    EXPECT_EQ(item.tags(), FinderTags::read(item.url()));
  }
  // Records that already carry their tags are not returned again.
  std::vector<FileItem> updated = *items;
  // Puts the returned records into the list by URL, so nothing here depends on the order in which
  // they were returned.
  for (auto& item : updated) {
    for (const auto& c : changed) {
      if (c.url() == item.url()) item = c;
    }
  }
  EXPECT_TRUE(DirectoryLister::readTags(updated, nullptr).empty());

  ListingToken cancelled;
  cancelled.cancel();
  // Two records would still change, so the empty result comes from the token, which was cancelled
  // before the call.
  EXPECT_TRUE(DirectoryLister::readTags(*items, &cancelled).empty());
  EXPECT_TRUE(DirectoryLister::readTags({}, nullptr).empty());
}

}  // namespace
}  // namespace sorvex
