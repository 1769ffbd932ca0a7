/*
 * Checks that batch attribute changes, their undo snapshots and file URLs survive being written
 * out and read back. Values are built in memory, converted to JSON nodes, usually written as text
 * by JSONWriter, then parsed and decoded, and the result must equal the starting value. Snapshots
 * lead back to changes through restoreChange, so the undo road is checked along with the plain
 * one. Rejected input is compared by the kind of DecodingError it gives. The last test covers the
 * conversion between paths and URLs, and the standardizing of paths, without any JSON.
 */
#include "SorvexCore/FileSystem/BatchAttributeChange.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"

namespace sorvex {
namespace {

using nlohmann::json;

// The tests pass values such as 12.5 and -1000.5, which a double holds exactly, so equality after
// a round trip does not hang on rounding.
Date referenceDate(double seconds) { return dateFromReferenceSeconds(seconds); }

// Sorted keys and unescaped slashes give one fixed spelling, so whole texts can be compared with
// literals. A failed write turns into a marker that equals no expected JSON, and the comparison
// then reports it.
std::string compact(const json& node) {
  auto text = JSONWriter::write(node, {.sortedKeys = true, .withoutEscapingSlashes = true});
  return text ? *text : "<unwritable>";
}

// Only decoding errors come back in the result: json::parse throws on malformed text, so the
// literals handed in must be well-formed JSON.
template <class T>
std::expected<T, DecodingError> read(std::string_view text) {
  return decodeJSON<T>(json::parse(text));
}

TEST(BatchAttributeChangeTest, Emptiness) {
  EXPECT_TRUE((BatchAttributeChange{.url = "/a", .recursive = true}).isEmpty());
  // An empty tag list counts as a change, while empty lists of attributes to remove or restore ask
  // for nothing. In the same way hidden = false below is a request, because the optional is set.
  EXPECT_FALSE((BatchAttributeChange{.url = "/a", .tags = std::vector<std::string>{}}).isEmpty());
  EXPECT_TRUE((BatchAttributeChange{.url = "/a", .removeAttributes = std::vector<std::string>{}}).isEmpty());
  EXPECT_TRUE((BatchAttributeChange{.url = "/a", .restoreAttributes = std::map<std::string, std::string>{}}).isEmpty());
  EXPECT_FALSE((BatchAttributeChange{.url = "/a", .hidden = false}).isEmpty());
  // Equality compares the recursive flag although isEmpty pays no heed to it.
  EXPECT_NE((BatchAttributeChange{.url = "/a", .recursive = true}), (BatchAttributeChange{.url = "/a", .recursive = false}));

  auto onlyRequired = read<BatchAttributeChange>(R"({"url":"file:///a","recursive":true})");
  ASSERT_TRUE(onlyRequired.has_value());
  EXPECT_TRUE(onlyRequired->isEmpty());

  // Empty is not the same as absent: collections that are set but empty are written as [] and {},
  // whereas unset optionals leave no member in the text. The recursive flag appears even at its
  // default.
  BatchAttributeChange emptyLists{.url = "/a", .removeAttributes = std::vector<std::string>{},
                                  .restoreAttributes = std::map<std::string, std::string>{}};
  EXPECT_EQ(compact(json(emptyLists)),
            R"({"recursive":false,"removeAttributes":[],"restoreAttributes":{},"url":"file:///a"})");
}

TEST(BatchAttributeChangeTest, ChangeRoundTrips) {
  // The values are picked to strain the encoding: a path byte that is not UTF-8, a backslash, a
  // percent sign, a negative date and an attribute value starting with a zero byte. That value
  // needs its explicit length of 7, since a plain C string would end at the zero.
  BatchAttributeChange change{
      .url = "/tmp/odd name/bad\xff\\%.txt",
      .modified = referenceDate(757382400.25),
      .created = referenceDate(-1000.5),
      .permissions = 0644,
      .recursive = true,
      .hidden = false,
      .locked = true,
      .removeAttributes = std::vector<std::string>{"*", "com.apple.quarantine"},
      .restoreAttributes = std::map<std::string, std::string>{{"bytes", std::string("\0\x01\xff\xfe zz", 7)}, {"empty", ""}},
      .tags = std::vector<std::string>{"Red", "Ünïcode"},
  };
  json node = change;
  // Octal 0644 is written as a decimal number: 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(node["permissions"], 420);
  // Path bytes are escaped one at a time: the space gives %20, byte 0xFF gives %FF, the backslash
  // %5C and the percent sign %25. Escaping the percent sign itself keeps the way back unambiguous.
  EXPECT_EQ(node["url"], "file:///tmp/odd%20name/bad%FF%5C%25.txt");
  // Attribute values travel as base64, because JSON strings cannot carry arbitrary bytes. The
  // seven bytes give two full groups of four characters and a padded third.
  EXPECT_EQ(node["restoreAttributes"]["bytes"], "AAH//iB6eg==");
  EXPECT_EQ(node["restoreAttributes"]["empty"], "");
  EXPECT_DOUBLE_EQ(node["modified"].get<double>(), 757382400.25);

  // Going through text, not just the node, brings the writer and the parser into the round trip.
  auto back = decodeJSON<BatchAttributeChange>(json::parse(compact(node)));
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(*back, change);
  // Equal values must hash alike, or the types would misbehave as keys in hashed containers.
  EXPECT_EQ(back->hashValue(), change.hashValue());

  // A date to the nanosecond comes back within the precision of a double.
  Date precise = Date(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  auto dated = decodeJSON<BatchAttributeChange>(json(BatchAttributeChange{.url = "/a", .modified = precise}));
  ASSERT_TRUE(dated.has_value());
  // Even at 1.7e9 seconds, the count from 1970, neighbouring doubles lie about 238 ns apart, so
  // one microsecond leaves room for the rounding.
  EXPECT_TRUE(std::chrono::abs(*dated->modified - precise) <= std::chrono::microseconds(1));
}

TEST(BatchAttributeChangeTest, SnapshotRoundTripsAndRestores) {
  // A snapshot writes its hidden and locked states and its removedAttributes even when that map is
  // empty; the unset dates, permissions and tags are left out.
  BatchAttributeSnapshot removedNothing{.url = "/x", .hidden = true, .locked = false};
  EXPECT_EQ(compact(json(removedNothing)), R"({"hidden":true,"locked":false,"removedAttributes":{},"url":"file:///x"})");
  BatchAttributeChange restore = removedNothing.restoreChange();
  // An empty map of removed attributes becomes an unset optional in the undo change, so the text
  // below has no restoreAttributes member.
  EXPECT_FALSE(restore.restoreAttributes.has_value());
  EXPECT_EQ(compact(json(restore)), R"({"hidden":true,"locked":false,"recursive":false,"url":"file:///x"})");

  BatchAttributeSnapshot full{.url = "/y",
                              .modified = referenceDate(12.5),
                              .permissions = 0755,
                              .hidden = false,
                              .locked = true,
                              .tags = std::vector<std::string>{},
                              .removedAttributes = {{"q", "value"}}};
  auto back = decodeJSON<BatchAttributeSnapshot>(json::parse(compact(json(full))));
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(*back, full);
  // The empty tag list must stay set in the undo: going back to no tags is a change of its own, as
  // the Emptiness test lays down. The undo is not recursive.
  BatchAttributeChange undo = full.restoreChange();
  EXPECT_EQ(undo, (BatchAttributeChange{.url = "/y",
                                        .modified = referenceDate(12.5),
                                        .permissions = 0755,
                                        .recursive = false,
                                        .hidden = false,
                                        .locked = true,
                                        .restoreAttributes = std::map<std::string, std::string>{{"q", "value"}},
                                        .tags = std::vector<std::string>{}}));
}

TEST(BatchAttributeChangeTest, ReadingRules) {
  // A null for an optional member reads as absent, and an unknown member such as "extra" is passed
  // over.
  auto nullPermissions = read<BatchAttributeChange>(R"({"url":"file:///a","recursive":false,"permissions":null,"extra":1})");
  ASSERT_TRUE(nullPermissions.has_value());
  EXPECT_FALSE(nullPermissions->permissions.has_value());

  struct Failure {
    const char* text;
    DecodingError::Kind kind;
  };
  // A required member that is missing gives keyNotFound and a null in its place valueNotFound. The
  // wrong JSON type gives typeMismatch, and the right type with unusable content dataCorrupted:
  // permissions "644" is the former, 1.5 the latter. The date -9.3e18 lies just below the lowest
  // 64-bit integer, about -9.22e18.
  const Failure changes[] = {
      {R"({"url":"file:///a"})", DecodingError::Kind::keyNotFound},
      {R"({"url":"file:///a","recursive":null})", DecodingError::Kind::valueNotFound},
      {R"({"recursive":true})", DecodingError::Kind::keyNotFound},
      {R"({"url":"/a","recursive":true})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a%00b","recursive":true})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a","recursive":true,"permissions":"644"})", DecodingError::Kind::typeMismatch},
      {R"({"url":"file:///a","recursive":true,"permissions":1.5})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a","recursive":true,"modified":"today"})", DecodingError::Kind::typeMismatch},
      {R"({"url":"file:///a","recursive":true,"modified":1e30})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a","recursive":true,"created":-9.3e18})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a","recursive":true,"removeAttributesBase64":["%%"]})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a","recursive":true,"restoreAttributes":{"x":"not base64!"}})", DecodingError::Kind::dataCorrupted},
      {R"({"url":"file:///a","recursive":true,"tags":[1]})", DecodingError::Kind::typeMismatch},
      {R"([1])", DecodingError::Kind::typeMismatch},
  };
  for (const auto& failure : changes) {
    auto result = read<BatchAttributeChange>(failure.text);
    // This has to be an ASSERT, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << failure.text;
    EXPECT_EQ(result.error().kind, failure.kind) << failure.text << ": " << result.error().description();
  }

  // The texts in turn lack hidden, locked and removedAttributes, and the last has null for
  // removedAttributes. What a change treats as optional is required in a snapshot.
  const char* snapshots[] = {
      R"({"url":"file:///a","locked":false,"removedAttributes":{}})",
      R"({"url":"file:///a","hidden":false,"removedAttributes":{}})",
      R"({"url":"file:///a","hidden":false,"locked":false})",
      R"({"url":"file:///a","hidden":false,"locked":false,"removedAttributes":null})",
  };
  for (const char* text : snapshots) EXPECT_FALSE(read<BatchAttributeSnapshot>(text).has_value()) << text;
  // The same text with all its members is accepted, which shows that the failures above come from
  // the one member left out or null.
  EXPECT_TRUE(read<BatchAttributeSnapshot>(R"({"url":"file:///a","hidden":false,"locked":false,"removedAttributes":{}})").has_value());
}

// Seconds since 1970 as statx gives them: 1901, just before 1970, and beyond the 64-bit nanosecond
// range (2262) up to the last second ext4 keeps (2446).
const std::int64_t kFarSeconds[] = {-2'147'483'648, -1, 9'214'646'400, 10'413'792'000, 15'029'000'000};

TEST(BatchAttributeChangeTest, FarDatesRoundTripExactly) {
  for (std::int64_t seconds : kFarSeconds) {
    // Half a second is exact in binary, so even at 15,029,000,000 seconds a double holds the sum
    // without rounding and the dates can be compared for equality.
    for (std::int64_t nanoseconds : {std::int64_t{0}, std::int64_t{500'000'000}}) {
      SCOPED_TRACE(std::to_string(seconds) + "." + std::to_string(nanoseconds));
      Date date = dateFromParts(seconds, nanoseconds);
      BatchAttributeSnapshot snapshot{.url = "/f", .modified = date, .created = date};
      auto back = decodeJSON<BatchAttributeSnapshot>(json::parse(compact(json(snapshot))));
      ASSERT_TRUE(back.has_value()) << back.error().description();
      EXPECT_EQ(*back, snapshot);
      // The nanoseconds count forward from the second, also before 1970: parts -1 and 500,000,000
      // mean half a second before 1970, and must not come back as 0 and -500,000,000.
      EXPECT_EQ(dateParts(*back->modified), (DateParts{seconds, nanoseconds}));
      EXPECT_EQ(back->restoreChange().modified, date);
    }
  }
}

// Names are bytes: one that is not UTF-8 comes back as the very bytes, through the base64 member
// read first; the text member beside it stays readable. All-UTF-8 names keep the plain form.
TEST(BatchAttributeChangeTest, AttributeNamesThatAreNotUTF8RoundTrip) {
  const std::string bad = "bad\xff\xfe";
  BatchAttributeSnapshot snapshot{.url = "/f", .removedAttributes = {{bad, "one"}, {"bad\xfe", "two"}, {"ok", "three"}}};
  json node = snapshot;
  auto text = JSONWriter::write(node, {.sortedKeys = true, .withoutEscapingSlashes = true});
  ASSERT_TRUE(text.has_value());
  // Once one name needs base64, the member holds all the names, so "ok" appears here too, as
  // "b2s=". A reader can then take this member alone.
  EXPECT_EQ(node["removedAttributesBase64"], json::parse(R"({"YmFk/g==":"dHdv","YmFk//4=":"b25l","b2s=":"dGhyZWU="})"));
  EXPECT_EQ(node["removedAttributes"]["ok"], "dGhyZWU=");
  auto back = decodeJSON<BatchAttributeSnapshot>(json::parse(*text));
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(*back, snapshot);
  EXPECT_EQ(back->restoreChange().restoreAttributes, snapshot.removedAttributes);

  BatchAttributeChange change{.url = "/f",
                              .removeAttributes = std::vector<std::string>{"z", bad, "a"},
                              .restoreAttributes = std::map<std::string, std::string>{{bad, "v"}}};
  json changeNode = change;
  // Each byte that is not UTF-8 becomes one U+FFFD in the text list. Both lists keep the caller's
  // order z, bad, a and are not sorted.
  EXPECT_EQ(changeNode["removeAttributes"], json::parse(R"(["z","bad\ufffd\ufffd","a"])"));
  EXPECT_EQ(changeNode["removeAttributesBase64"], json::parse(R"(["eg==","YmFk//4=","YQ=="])"));
  auto changeText = JSONWriter::write(changeNode);
  ASSERT_TRUE(changeText.has_value());
  auto changeBack = decodeJSON<BatchAttributeChange>(json::parse(*changeText));
  ASSERT_TRUE(changeBack.has_value()) << changeBack.error().description();
  EXPECT_EQ(*changeBack, change);

  // Two names that are canonically equivalent would be one key to the JSON reader.
  BatchAttributeSnapshot twins{.url = "/f", .removedAttributes = {{"\xC3\xA9", "1"}, {"e\xCC\x81", "2"}}};
  auto twinsText = JSONWriter::write(json(twins));
  ASSERT_TRUE(twinsText.has_value());
  // The project's own reader is used here because json::parse compares keys byte by byte and would
  // keep the two names apart in any case.
  auto twinsGraph = parseJSONObjectGraph(*twinsText);
  ASSERT_TRUE(twinsGraph.has_value());
  EXPECT_EQ(decodeJSON<BatchAttributeSnapshot>(*twinsGraph), twins);

  BatchAttributeChange plain{.url = "/f", .removeAttributes = std::vector<std::string>{"é"}};
  // An accented name that is valid UTF-8 brings no base64 member with it.
  EXPECT_EQ(compact(json(plain)), R"({"recursive":false,"removeAttributes":["é"],"url":"file:///f"})");
}

TEST(FileURLTest, PathsRoundTripThroughFileURLs) {
  const char* paths[] = {"/", "/plain/path.txt", "/with space/and%percent", "/bad\xff\xfe", "/line\nfeed", "/ü/日本"};
  for (const char* path : paths) {
    auto back = pathFromFileURL(fileURLString(path));
    ASSERT_TRUE(back.has_value()) << path;
    // The comparison is on native bytes, so neither the invalid bytes nor the line feed may be
    // altered on the way.
    EXPECT_EQ(back->native(), path);
  }
  EXPECT_EQ(fileURLString("/a b/ü"), "file:///a%20b/%C3%BC");
  EXPECT_EQ(pathFromFileURL("file://localhost/tmp/x")->native(), "/tmp/x");
  // Refused are another scheme, a foreign host, a cut-off escape, digits that are not hex, an
  // escaped zero byte, which no path can hold, and a bare path without a scheme.
  for (const char* bad : {"http://x/y", "file://host/x", "file:///a%2", "file:///a%zz", "file:///a%00", "/plain"}) {
    EXPECT_FALSE(pathFromFileURL(bad).has_value()) << bad;
  }
  // The single dot goes, "b" is cancelled by the ".." after it, and the doubled and the trailing
  // slash vanish. Below, ".." at the root stays at the root.
  EXPECT_EQ(standardizedPath("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(standardizedPath("/../"), "/");
  // Paths that are standard already come back as they are, by either road.
  for (const char* path : {"", "/", "/a", "/a/b.txt", "a/b", "x", "/a/...", "/a/.b/c.", "/a b/ü"}) {
    EXPECT_EQ(standardizedPath(path).native(), path);
    std::string storage;
    EXPECT_EQ(standardizedString(path, storage), path);
    // Storage that stays empty shows that an already standard path was returned without a new
    // string being built in it. Names such as "..." and ".b" are ordinary and must not be taken
    // for dot segments.
    EXPECT_TRUE(storage.empty()) << path;
  }
  struct Case {
    const char* path;
    const char* standard;
    const char* parent;
  };
  // The parent is taken from the standardized text: "a/../b/" becomes "b", whose parent is empty,
  // while the root is its own parent.
  for (const auto& c : std::vector<Case>{{"/a/./b", "/a/b", "/a"}, {"a/../b/", "b", ""}, {"//a//b", "/a/b", "/a"},
                                         {"/a/..", "/", "/"}, {"./x", "x", ""}, {"/a/b/.", "/a/b", "/a"}}) {
    EXPECT_EQ(standardizedString(c.path), c.standard) << c.path;
    EXPECT_EQ(standardizedPath(c.path).native(), c.standard) << c.path;
    std::string storage;
    EXPECT_EQ(parentOfStandardized(standardizedString(c.path, storage)), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace sorvex
