/*
 * Exercises how a FileItem record is built, copied, compared, hashed and measured, and how the
 * enums and the sort descriptor used with it pass through text and JSON. Records come from a
 * Fields value, from child (a folder plus a raw name) or from parent, and the with... methods give
 * changed copies while the source stays as it was. Copies share what a record makes later, such as
 * the path behind url(), so the thread and heldBytes tests depend on which calls come first.
 */
#include "SorvexCore/FileSystem/FileItem.h"

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SorvexCore/FileSystem/Sorter.h"

namespace sorvex {
namespace {

// Returns a fresh value on each call, so a test may change its copy freely. The flags, created,
// cloud and sortKey stay at their defaults: the key is then derived from the name, and setting one
// of these fields is enough to make a record differ from the sample.
FileItem::Fields sampleFields() {
  return FileItem::Fields{
      .url = "/home/me/Report 10.pdf",
      .name = "Report 10.pdf",
      .baseName = "Report 10",
      .ext = "pdf",
      .kind = FileKind::document,
      .size = 2048,
      .modified = dateFromReferenceSeconds(700000000.5),
      .permissions = 0644,
      .owner = "me",
      .tags = {"Red", "Work"},
  };
}

TEST(FileItem, SortKeyIsTheNaturalKeyUnlessGiven) {
  const FileItem computed(sampleFields());
  EXPECT_EQ(computed.sortKey(), Sorter::naturalKey("Report 10.pdf"));
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, the
  // 1 and 0 would be read as part of \x04.
  EXPECT_EQ(computed.sortKey(), "report \x04" "10.pdf");

  auto fields = sampleFields();
  // An empty key that was given is not the same as no key: it must come back as "" and must not be
  // replaced by the natural key of the name.
  fields.sortKey = "";
  EXPECT_EQ(FileItem(fields).sortKey(), "");
  fields.sortKey = "Custom";
  EXPECT_EQ(FileItem(fields).sortKey(), "Custom");
}

TEST(FileItem, CopiesReplaceOneFieldAndKeepTheKey) {
  auto fields = sampleFields();
  fields.sortKey = "kept";
  const FileItem item(fields);

  // The key "kept" could not be derived from the name, so finding it in the copy shows that it was
  // carried over and not computed again.
  const auto resized = item.withSize(std::nullopt);
  EXPECT_EQ(resized.size(), std::nullopt);
  EXPECT_EQ(resized.sortKey(), "kept");
  EXPECT_NE(resized, item);
  // Setting the size it already has gives an equal record: equality goes by content, not by which
  // record was copied from which.
  EXPECT_EQ(item.withSize(2048), item);

  const auto retagged = item.withTags({"Work", "Red"});
  EXPECT_EQ(retagged.tags(), (std::vector<std::string>{"Work", "Red"}));
  EXPECT_NE(retagged, item) << "tag order counts";
  EXPECT_EQ(retagged.withTags({"Red", "Work"}), item);

  const auto offline = item.withCloud(CloudState::onlineOnly);
  EXPECT_TRUE(offline.isDataless());
  EXPECT_FALSE(item.isDataless());
  EXPECT_NE(offline, item);
  EXPECT_EQ(offline.sortKey(), "kept");
  EXPECT_EQ(offline.name(), item.name());
}

TEST(FileItem, EqualityAndHashCoverEveryFieldAndCanonicalEquivalence) {
  const FileItem item(sampleFields());
  std::vector<FileItem> variants;
  // Each call starts from a fresh sample and changes one field, so a variant that compares equal
  // to the item names the field that equality misses. The index in the failure message is the
  // position in the list below, from 0 for url to 18 for sortKey.
  const auto vary = [&](auto change) {
    auto fields = sampleFields();
    change(fields);
    variants.emplace_back(fields);
  };
  vary([](FileItem::Fields& f) { f.url = "/home/me/other"; });
  // No key is given here, so the derived key changes along with the name; the last variant changes
  // the key alone.
  vary([](FileItem::Fields& f) { f.name = "Report 11.pdf"; });
  vary([](FileItem::Fields& f) { f.baseName = "Report"; });
  vary([](FileItem::Fields& f) { f.ext = "PDF"; });
  vary([](FileItem::Fields& f) { f.kind = FileKind::other; });
  vary([](FileItem::Fields& f) { f.isDirectory = true; });
  vary([](FileItem::Fields& f) { f.isPackage = true; });
  vary([](FileItem::Fields& f) { f.isSymlink = true; });
  vary([](FileItem::Fields& f) { f.isHidden = true; });
  vary([](FileItem::Fields& f) { f.isSystem = true; });
  vary([](FileItem::Fields& f) { f.isExecutable = true; });
  vary([](FileItem::Fields& f) { f.size = 2049; });
  vary([](FileItem::Fields& f) { f.modified = std::nullopt; });
  vary([](FileItem::Fields& f) { f.created = dateFromReferenceSeconds(0); });
  vary([](FileItem::Fields& f) { f.permissions = 0755; });
  vary([](FileItem::Fields& f) { f.owner = std::nullopt; });
  vary([](FileItem::Fields& f) { f.tags = {"Red"}; });
  vary([](FileItem::Fields& f) { f.cloud = CloudState::downloaded; });
  vary([](FileItem::Fields& f) { f.sortKey = "x"; });
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(variants[i], item) << "variant " << i;

  // The set merges records that are equal and hash alike. With 19 variants and the item itself it
  // must reach 20, so the variants also have to differ from one another, not just from the item.
  std::unordered_set<FileItem> set(variants.begin(), variants.end());
  set.insert(item);
  EXPECT_EQ(set.size(), variants.size() + 1);

  // The same name in its two Unicode spellings is one name; the URL is compared as bytes.
  auto composed = sampleFields();
  // C3 A9 is the single code point é, while 65 CC 81 is a plain e followed by a combining acute
  // accent. Both records keep the same url, since only the name is replaced.
  composed.name = "Caf\xC3\xA9";
  auto decomposed = sampleFields();
  decomposed.name = "Cafe\xCC\x81";
  const FileItem a(composed), b(decomposed);
  EXPECT_EQ(a, b);
  // Equal records must hash alike, or an unordered_set could hold both spellings as two entries.
  EXPECT_EQ(std::hash<FileItem>{}(a), std::hash<FileItem>{}(b));
  EXPECT_TRUE(set.contains(FileItem(sampleFields())));
}

// The texts sit behind the fields in one block: each must come back exactly, whatever the lengths
// of the others, through every way a record is built or copied.
TEST(FileItem, EveryTextComesBackExactlyFromEveryBuildAndCopy) {
  const std::string longName(300, 'n');
  // The explicit length of 3 is needed: without it the string would end at the NUL and hold only
  // "a".
  const std::string withNul("a\0b", 3);
  struct Case {
    std::string name, baseName, ext;
    std::optional<std::string> owner, sortKey;
  };
  // The rows pair absent owners and keys with empty ones, put names of 15 and 16 bytes on either
  // side of a 16-byte limit, and mix very long texts with short neighbours.
  const Case cases[] = {
      {"", "", "", std::nullopt, std::nullopt},
      {"a", "a", "", "", ""},
      {"exactly15bytes.", "exactly15bytes", "", "root", std::nullopt},
      {"sixteen bytes.md", "sixteen bytes", "md", std::string(16, 'o'), std::string(40, 'k')},
      {longName + ".tar.gz", longName + ".tar", "gz", longName, std::nullopt},
      {withNul, withNul, withNul, withNul, withNul},
      {"Caf\xC3\xA9.txt", "Caf\xC3\xA9", "txt", "j\xC3\xB6rg", std::nullopt},
  };
  for (const auto& c : cases) {
    FileItem::Fields fields{.url = "/home/me/" + c.name, .name = c.name, .baseName = c.baseName, .ext = c.ext,
                            .size = 7, .owner = c.owner, .tags = {"Red"}, .sortKey = c.sortKey};
    const std::string key = c.sortKey.value_or(Sorter::naturalKey(c.name));
    const FileItem built(fields);
    const auto child = FileItem::child("/home/me", c.name, fields);
    // The braced list copies each record into itself, so plain copying is tested along with both
    // ways of building and the three with... methods. Size, tags and cloud do differ between the
    // entries, which is why the loop checks texts only.
    for (const FileItem& item : {built, child, built.withSize(8), child.withTags({"Blue", "Green"}),
                                 built.withCloud(CloudState::onlineOnly)}) {
      EXPECT_EQ(item.urlText(), "/home/me/" + c.name);
      EXPECT_EQ(item.name(), c.name);
      EXPECT_EQ(item.baseName(), c.baseName);
      EXPECT_EQ(item.ext(), c.ext);
      EXPECT_EQ(item.owner(), c.owner) << "an empty owner is still an owner";
      EXPECT_EQ(item.sortKey(), key);
    }
    EXPECT_EQ(child, built);
    EXPECT_EQ(built.withSize(7), built);
  }
}

// Texts of every length around the word sizes, each of its own length, so that every one sits at
// another offset behind the one before it and no copy may spill into its neighbour.
TEST(FileItem, TextsOfEveryShortLengthComeBackExactly) {
  // Gives length bytes that run through the alphabet from first. Up to 18 bytes the letters never
  // wrap, so a byte that is lost, shifted or repeated changes the text.
  auto text = [](std::size_t length, char first) {
    std::string bytes;
    for (std::size_t index = 0; index < length; ++index) bytes.push_back(static_cast<char>(first + index % 26));
    return bytes;
  };
  for (std::size_t length = 0; length <= 18; ++length) {
    SCOPED_TRACE(length);
    const std::string name = text(length, 'a');
    // The offsets 0, 3, 7, 11 and 15 modulo 19 give five different lengths on each pass, and each
    // field goes through all lengths from 0 to 18 once. At length 10 the name has 10 bytes, the
    // base name 13, the extension 17, the owner 2 and the key 6. Upper and lower case alternate
    // from field to field, so a spill from a neighbour shows.
    const std::string baseName = text((length + 3) % 19, 'A');
    const std::string ext = text((length + 7) % 19, 'a');
    const std::string owner = text((length + 11) % 19, 'A');
    const std::string sortKey = text((length + 15) % 19, 'a');
    const auto item = FileItem::child("/folder/d" + text(length, 'A'), name,
                                      {.name = name, .baseName = baseName, .ext = ext, .owner = owner, .sortKey = sortKey});
    EXPECT_EQ(item.urlText(), "/folder/d" + text(length, 'A') + "/" + name);
    EXPECT_EQ(item.name(), name);
    EXPECT_EQ(item.baseName(), baseName);
    EXPECT_EQ(item.ext(), ext);
    EXPECT_EQ(item.owner(), owner);
    EXPECT_EQ(item.sortKey(), sortKey);
  }
}

TEST(FileItem, ParentRecord) {
  // The argument is the folder being looked at; the record points at the folder above it and is
  // called "..".
  const auto parent = FileItem::parent("/home/me/Projects");
  EXPECT_EQ(parent.url(), "/home/me");
  EXPECT_EQ(parent.name(), "..");
  EXPECT_EQ(parent.baseName(), "..");
  EXPECT_EQ(parent.ext(), "");
  EXPECT_EQ(parent.kind(), FileKind::parent);
  EXPECT_TRUE(parent.isParent());
  EXPECT_TRUE(parent.isDirectory());
  EXPECT_FALSE(parent.isPackage() || parent.isSymlink() || parent.isHidden() || parent.isSystem() ||
               parent.isExecutable());
  EXPECT_EQ(parent.size(), std::nullopt);
  EXPECT_EQ(parent.modified(), std::nullopt);
  EXPECT_EQ(parent.created(), std::nullopt);
  EXPECT_EQ(parent.permissions(), std::nullopt);
  EXPECT_EQ(parent.owner(), std::nullopt);
  EXPECT_TRUE(parent.tags().empty());
  EXPECT_EQ(parent.cloud(), CloudState::none);
  EXPECT_EQ(parent.sortKey(), "..");

  // A trailing slash must not count as an empty last component, which would give
  // "/home/me/Projects" as the parent.
  EXPECT_EQ(FileItem::parent("/home/me/Projects/").url(), "/home/me");
  // Directly below the root the result is "/", not an empty path.
  EXPECT_EQ(FileItem::parent("/top").url(), "/");
}

TEST(FileItem, IllFormedNamesKeepTheirBytesInThePath) {
  // The byte FF can't occur in well-formed UTF-8. The path has to keep it, or it would no longer
  // name the same file, while the text fields show U+FFFD (EF BF BD) in its place.
  const std::string raw = "bad\xFF" "name.txt";
  const FileItem item(FileItem::Fields{.url = std::filesystem::path("/tmp") / raw,
                                       .name = raw,
                                       .baseName = "bad\xFF" "name",
                                       .ext = "txt",
                                       .owner = "\xC3"});
  EXPECT_EQ(item.url().filename().native(), raw);
  EXPECT_EQ(item.name(), "bad\xEF\xBF\xBDname.txt");
  EXPECT_EQ(item.baseName(), "bad\xEF\xBF\xBDname");
  // C3 opens a two-byte sequence that never continues, so a truncated character is replaced as
  // well.
  EXPECT_EQ(item.owner(), "\xEF\xBF\xBD");
  // The derived key follows the repaired name, not the raw bytes.
  EXPECT_EQ(item.sortKey(), "bad\xEF\xBF\xBDname.txt");
}

TEST(FileItem, ChildJoinsFolderAndRawNameWithOneSlash) {
  const std::string raw = "bad\xFF" "name.txt";
  // The rows hold views, so raw must be a named string that outlives them.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/", "a.txt", "/a.txt"},
      {"/home/me", "a.txt", "/home/me/a.txt"},
      {"/home/me/", "a.txt", "/home/me/a.txt"},
      {"/home/me", raw, "/home/me/bad\xFF" "name.txt"},
      {"/home/me", "Report 10.pdf", "/home/me/Report 10.pdf"},
  };
  for (const auto& [folder, name, joined] : cases) {
    auto fields = sampleFields();
    fields.name = std::string(name);
    // At this point fields.url still holds the sample's path. The joined result therefore shows
    // that child takes the location from folder and name and not from the fields.
    const auto listed = FileItem::child(folder, name, fields);
    fields.url = std::string(joined);
    const FileItem built(fields);
    EXPECT_EQ(listed.urlText(), joined);
    EXPECT_EQ(listed.url().native(), joined);
    EXPECT_EQ(listed.url(), std::filesystem::path(std::string(joined))) << joined;
    EXPECT_EQ(listed.url().filename().native(), name);
    EXPECT_EQ(listed, built) << joined;
    // Both hashes must agree whichever way the record was built, or a listed record could not be
    // found by one built from its full path.
    EXPECT_EQ(listed.hashValue(), built.hashValue()) << joined;
    EXPECT_EQ(listed.urlHash(), built.urlHash()) << joined;
  }
}

// The location hash reads every byte: locations one byte apart, at every position of every length
// around the eight-byte words it reads, and locations that differ only in length, all hash apart.
TEST(FileItem, LocationsOneByteApartHashApart) {
  // The set drops repeated hashes, so its size equals made only if no two locations collide.
  // Length 1 adds "/n" and "/m"; all 41 lengths together add 902 locations. The name field stays
  // that of the sample, so only the location varies.
  std::set<std::size_t> hashes;
  std::size_t made = 0;
  for (std::size_t length = 1; length <= 41; ++length) {
    const std::string name(length, 'n');
    hashes.insert(FileItem::child("/", name, sampleFields()).urlHash());
    ++made;
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed = name;
      changed[at] = 'm';
      hashes.insert(FileItem::child("/", changed, sampleFields()).urlHash());
      ++made;
    }
  }
  EXPECT_EQ(hashes.size(), made);
}

TEST(FileItem, WhatIsMadeOnFirstUseIsTheSameForEveryThreadAndCopy) {
  std::vector<FileItem> items;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "File " + std::to_string(i) + ".txt";
    items.push_back(FileItem::child("/home/me/Projects", name, {.name = name}));
  }
  // The copies are taken before any path or key is asked for, so the test covers sharing of what
  // is made afterwards, not just of what already existed.
  const auto copies = items;
  // Both outer vectors get their full size up front and each thread appends only to its own slot,
  // so the threads need no lock for their results.
  std::vector<std::vector<const void*>> paths(4);
  std::vector<std::vector<std::string>> keys(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < paths.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Even threads read the originals and odd ones the copies, so first calls on the same
        // shared record can come from both sides at once.
        const auto& item = t % 2 == 0 ? items[i] : copies[i];
        paths[t].push_back(&item.url());
        keys[t].emplace_back(item.sortKey());
      }
    });
  }
  // Joining comes before the results are read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = "File " + std::to_string(i) + ".txt";
    EXPECT_EQ(items[i].url(), std::filesystem::path("/home/me/Projects") / name);
    EXPECT_EQ(items[i].sortKey(), Sorter::naturalKey(name));
    for (std::size_t t = 0; t < paths.size(); ++t) {
      EXPECT_EQ(paths[t][i], &items[i].url()) << "one path per record, shared by its copies";
      EXPECT_EQ(keys[t][i], items[i].sortKey());
    }
  }
}

TEST(FileItem, CopiesOfARecordWhoseKeyWasNeverAskedForSortByTheirName) {
  const auto item = FileItem::child("/d", "Track 2.mp3", {.name = "Track 2.mp3", .size = 1});
  // The copy is made before either record is asked for its key, so it must still be able to derive
  // the key from the name.
  const auto resized = item.withSize(5);
  EXPECT_EQ(resized.sortKey(), Sorter::naturalKey("Track 2.mp3"));
  EXPECT_EQ(resized.size(), 5);
  EXPECT_EQ(resized.urlText(), "/d/Track 2.mp3");
  EXPECT_EQ(resized.withSize(1), item);

  FileItem assigned = resized;
  assigned = item;
  const FileItem& alias = assigned;
  // Self-assignment through a reference: the record must survive being both source and target.
  assigned = alias;
  EXPECT_EQ(assigned, item);
  FileItem moved = std::move(assigned);
  EXPECT_EQ(moved.url(), "/d/Track 2.mp3");
}

// What a record holds is counted from the record itself: every text it keeps, in the record or
// on the heap, and the path once made; copies share the one record.
TEST(FileItem, HeldBytesCountEveryTextTheRecordKeeps) {
  const std::string esc(200, '\x1b');
  std::string deep = "/home";
  // Eighteen components of 201 bytes after "/home" give a folder path of 3623 bytes.
  for (int i = 0; i < 18; ++i) deep += "/" + esc;
  const struct {
    const char* label;
    std::string folder;
    std::string name;
    std::vector<std::string> tags;
  } cases[] = {
      {"short", "/home", "a.txt", {}},
      {"long path", deep, "f1", {}},
      {"long name", "/home", std::string(255, 'n') + ".txt", {}},
      {"ill-formed name", "/home", std::string(255, '\xff'), {}},
      {"many tags", "/home", "t", std::vector<std::string>(40, std::string(100, 'g'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileItem::Fields fields{.name = c.name, .owner = "someone", .tags = c.tags};
    const FileItem item = FileItem::child(c.folder, c.name, std::move(fields));
    // Calling sortKey() here, before heldBytes(), makes sure that the key exists when the record
    // is measured.
    std::size_t texts = item.urlText().size() + item.name().size() + item.baseName().size() + item.ext().size() +
                        item.sortKey().size() + item.owner()->size();
    for (const auto& tag : item.tags()) texts += tag.size() + sizeof(std::string);
    const std::size_t held = item.heldBytes();
    // Held bytes are bounded from both sides: at least the texts, and at most a fixed allowance
    // more. Without tags the allowance is 512 + 32 * 3 = 608 bytes; with 40 tags it is 512 + 32 *
    // 43 = 1888.
    EXPECT_GE(held, texts);
    // The record's fixed fields, and each block's header and rounding.
    EXPECT_LE(held, texts + 512 + 32 * (3 + item.tags().size()));
    const FileItem copy = item;
    EXPECT_EQ(copy.heldBytes(), held);
    (void)item.url();
    // The count must grow by at least the path's text once url() has made it, so held has to be
    // taken before that call.
    EXPECT_GE(item.heldBytes(), held + item.url().native().size());
    EXPECT_EQ(copy.heldBytes(), item.heldBytes()) << "the path made once is the record's";
  }
}

TEST(CloudState, RawTextsAndDataless) {
  const std::tuple<CloudState, std::string_view, bool> cases[] = {
      {CloudState::none, "none", false},
      {CloudState::downloaded, "downloaded", false},
      {CloudState::onlineOnly, "onlineOnly", true},
      {CloudState::downloading, "downloading", true},
  };
  for (const auto& [state, raw, dataless] : cases) {
    EXPECT_EQ(rawValue(state), raw);
    EXPECT_EQ(fromRaw<CloudState>(raw), state);
    EXPECT_EQ(isDataless(state), dataless);
    EXPECT_EQ(nlohmann::json(state), raw);
  }
  // Raw texts are matched with regard to case.
  EXPECT_EQ(fromRaw<CloudState>("onlineonly"), std::nullopt);
}

TEST(SortKey, RawTextsInDeclarationOrder) {
  const std::string_view raws[] = {"name", "ext", "size", "modified", "created", "kind", "tags"};
  // Has to be an ASSERT: the loop indexes raws by the size of allSortKeys, and a longer list would
  // read past its seven entries.
  ASSERT_EQ(allSortKeys.size(), 7u);
  for (std::size_t i = 0; i < allSortKeys.size(); ++i) {
    EXPECT_EQ(rawValue(allSortKeys[i]), raws[i]);
    EXPECT_EQ(fromRaw<SortKey>(raws[i]), allSortKeys[i]);
  }
  EXPECT_EQ(fromRaw<SortKey>("Name"), std::nullopt);
}

TEST(SortDescriptor, JSONForm) {
  const auto read = nlohmann::json::parse(R"({"key":"size","ascending":false})").get<SortDescriptor>();
  EXPECT_EQ(read, (SortDescriptor{SortKey::size, false}));
  // The library's default object type keeps its keys sorted, so "ascending" is written before
  // "key" whatever order they were set in.
  EXPECT_EQ(nlohmann::json(SortDescriptor{SortKey::modified, true}).dump(), R"({"ascending":true,"key":"modified"})");

  // In turn: wrong case, missing direction, missing key, a number for the boolean, a number for
  // the key, and an array in place of the object. Each must throw and not fall back to a default.
  for (const auto* text : {R"({"key":"Size","ascending":false})", R"({"key":"size"})", R"({"ascending":true})",
                           R"({"key":"size","ascending":0})", R"({"key":3,"ascending":true})", R"(["size",true])"}) {
    EXPECT_THROW(nlohmann::json::parse(text).get<SortDescriptor>(), nlohmann::json::exception) << text;
  }
  EXPECT_EQ(nlohmann::json("image").get<FileKind>(), FileKind::image);
  EXPECT_THROW(nlohmann::json("Image").get<FileKind>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace sorvex
