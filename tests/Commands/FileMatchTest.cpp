/*
 * Tests the filter that decides whether a menu entry applies to a file, to a selection or to the
 * item under the cursor, and the JSON form of that filter and of context menu contributions. Small
 * builders create items from literal fields, and each filter starts from the one that allows
 * everything and changes a few fields. Single items are tested first, because the selection rules
 * build on that verdict by counting candidates and asking for any or all to pass. The JSON tests
 * start from valid documents and break them step by step, checking the kind of error and in places
 * its path.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Commands/FileMatch.h"

namespace sorvex {
namespace {

using Json = nlohmann::json;

// The extension is passed separately and not derived from the name, and baseName simply repeats
// the full name, extension included.
FileItem file(std::string name, std::string ext, FileKind kind = FileKind::other, std::string folder = "/tmp/x") {
  return FileItem(FileItem::Fields{.url = std::filesystem::path(folder) / name,
                                   .name = name,
                                   .baseName = name,
                                   .ext = std::move(ext),
                                   .kind = kind});
}

FileItem folder(std::string name) {
  return FileItem(FileItem::Fields{
      .url = "/tmp/x/" + name, .name = name, .baseName = name, .kind = FileKind::directory, .isDirectory = true});
}

// A package is marked as a directory too, so the cases can show which of the two flags decides.
// package("Tool") gets the name "Tool.app" and the base name "Tool".
FileItem package(std::string name) {
  return FileItem(FileItem::Fields{.url = "/tmp/x/" + name + ".app",
                                   .name = name + ".app",
                                   .baseName = name,
                                   .ext = "app",
                                   .kind = FileKind::directory,
                                   .isDirectory = true,
                                   .isPackage = true});
}

// The archive: prefix in the URL is what sets this item apart from the others, which have plain
// paths under a folder.
FileItem virtualItem() {
  return FileItem(FileItem::Fields{.url = "archive:/tmp/a.zip/inner.txt",
                                   .name = "inner.txt",
                                   .baseName = "inner",
                                   .ext = "txt",
                                   .kind = FileKind::text});
}

const FileItem kParent = FileItem::parent("/tmp/x");

// Works on a copy of the permissive filter, so a case states just the fields it restricts and the
// shared constant stays unchanged.
FileMatch with(auto change) {
  FileMatch match = FileMatch::always;
  change(match);
  return match;
}

TEST(FileMatchTest, ItemTest) {
  const FileItem photo = file("a.JPG", "JPG", FileKind::image);
  const FileItem plain = file("README", "", FileKind::text);
  const FileItem dir = folder("docs");
  const FileItem app = package("Tool");
  struct Case {
    const char* what;
    FileMatch match;
    FileItem item;
    bool passes;
  };
  // An unset field doesn't restrict, while an empty list lets nothing through. A package goes by
  // the files and packages flags: it passes with directories off and fails with files off. Setting
  // directories to true doesn't shut out files. The double braces build the list inside its
  // optional.
  const std::vector<Case> cases = {
      {"always, a file", FileMatch::always, photo, true},
      {"always, a folder", FileMatch::always, dir, true},
      {"the parent entry never passes", FileMatch::always, kParent, false},
      {"even with everything allowed", with([](FileMatch& m) { m.kinds = {{FileKind::parent}}; }), kParent, false},
      {"directories true, files none: files pass", with([](FileMatch& m) { m.directories = true; }), photo, true},
      {"folders only", with([](FileMatch& m) { m.files = false; }), dir, true},
      {"folders only, a file", with([](FileMatch& m) { m.files = false; }), photo, false},
      {"no folders", with([](FileMatch& m) { m.directories = false; }), dir, false},
      {"no folders, a package", with([](FileMatch& m) { m.directories = false; }), app, true},
      {"no files, a package", with([](FileMatch& m) { m.files = false; }), app, false},
      {"no packages", with([](FileMatch& m) { m.packages = false; }), app, false},
      {"no packages, a folder", with([](FileMatch& m) { m.packages = false; }), dir, true},
      {"kinds listed", with([](FileMatch& m) {
         // One listed kind is enough: the photo is an image, and the video entry beside it does no
         // harm.
         m.kinds = {{FileKind::image, FileKind::video}};
       }),
       photo, true},
      {"kinds not listed", with([](FileMatch& m) { m.kinds = {{FileKind::video}}; }), photo, false},
      {"kinds empty", with([](FileMatch& m) { m.kinds = std::vector<FileKind>{}; }), photo, false},
      {"extension lower-cased", with([](FileMatch& m) {
         // Only the item's side is lower-cased: "JPG" becomes "jpg" and finds the entry. An entry
         // written "JPG" in the next case is compared as it stands and never meets "jpg".
         m.extensions = {{"png", "jpg"}};
       }),
       photo, true},
      {"entry in capitals", with([](FileMatch& m) { m.extensions = {{"JPG"}}; }), photo, false},
      {"extensions empty", with([](FileMatch& m) { m.extensions = std::vector<std::string>{}; }), photo, false},
      {"entry \"\" for no extension", with([](FileMatch& m) { m.extensions = {{""}}; }), plain, true},
      {"virtual refused", with([](FileMatch& m) { m.allowVirtual = false; }), virtualItem(), false},
      {"virtual allowed", FileMatch::always, virtualItem(), true},
      {"file URL with virtual refused", with([](FileMatch& m) { m.allowVirtual = false; }), photo, true},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(testCase.match.matches(testCase.item), testCase.passes) << testCase.what;
  }
  // Lower-casing is Unicode's: "É" matches the entry "é" (given precomposed or not).
  EXPECT_TRUE(with([](FileMatch& m) { m.extensions = {{"e\xCC\x81"}}; }).matches(file("x.\xC3\x89", "\xC3\x89")));
}

// Covers the form that takes a selection and an optional cursor item, where null means there is no
// cursor item.
TEST(FileMatchTest, SelectionTest) {
  const FileItem a = file("a.txt", "txt", FileKind::text);
  const FileItem b = file("b.png", "png", FileKind::image);
  const std::vector<FileItem> none;
  const std::vector<FileItem> parentOnly{kParent};
  const std::vector<FileItem> parentAndFile{kParent, a};
  const std::vector<FileItem> two{a, b};
  // Restricts the kind to text, so in a selection of a.txt and b.png one passes and one fails, and
  // the any flag alone decides the result.
  auto texts = [](bool any) {
    return with([any](FileMatch& m) {
      m.kinds = {{FileKind::text}};
      m.any = any;
    });
  };
  auto cursorMatch = [](std::int64_t minItems) {
    return with([minItems](FileMatch& m) {
      m.subject = FileMatch::Subject::cursor;
      m.minItems = minItems;
    });
  };
  // Keeps the permissive filter's subject, so the count applies to the selection and not to the
  // cursor item.
  auto least = [](std::int64_t minItems) { return with([minItems](FileMatch& m) { m.minItems = minItems; }); };

  // With the cursor as subject, a least count of 0 passes without an item, and a negative one acts
  // the same.
  EXPECT_TRUE(cursorMatch(0).matches(none, nullptr));
  EXPECT_TRUE(cursorMatch(-3).matches(none, nullptr));
  // Two selected items don't stand in for a missing cursor item. The reverse holds in the next
  // line, where the cursor item passes with nothing selected.
  EXPECT_FALSE(cursorMatch(1).matches(two, nullptr));
  EXPECT_TRUE(cursorMatch(1).matches(none, &a));
  // The parent entry under the cursor is no candidate, so the count is 0 and the least count of 1
  // isn't met.
  EXPECT_FALSE(cursorMatch(1).matches(two, &kParent));
  // The parent entry is dropped before counting: two entries leave one candidate, which is below
  // 2.
  EXPECT_FALSE(least(2).matches(parentAndFile, nullptr));
  EXPECT_TRUE(least(2).matches(two, nullptr));
  EXPECT_TRUE(texts(true).matches(two, nullptr));
  EXPECT_FALSE(texts(false).matches(two, nullptr));
  // All candidates must be text here, and it still passes: the parent entry is removed beforehand
  // and doesn't count as a failure.
  EXPECT_TRUE(texts(false).matches(parentAndFile, nullptr));
  // A valid cursor item doesn't rescue a selection that has no candidates left.
  EXPECT_FALSE(FileMatch::always.matches(parentOnly, &a));
  EXPECT_FALSE(FileMatch::always.matches(none, &a));
  EXPECT_TRUE(FileMatch::always.matches(std::vector<FileItem>{virtualItem()}, nullptr));
  // No candidates and no least count: nothing to fail.
  EXPECT_TRUE(least(0).matches(parentOnly, nullptr));
  EXPECT_FALSE(with([](FileMatch& m) { m.kinds = std::vector<FileKind>{}; }).matches(two, nullptr));
}

TEST(FileMatchTest, JSONForm) {
  auto minimal = decodeJSON<FileMatch>(
      Json::parse(R"({"subject": "cursor", "allowVirtual": false, "minItems": 0, "any": false, "directories": null})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->subject, FileMatch::Subject::cursor);
  EXPECT_FALSE(minimal->kinds);
  EXPECT_FALSE(minimal->extensions);
  EXPECT_FALSE(minimal->directories);
  EXPECT_FALSE(minimal->files);
  EXPECT_FALSE(minimal->packages);
  // Unset fields are left out when writing, and a null that was read counts as unset, so
  // "directories" is gone from the output.
  EXPECT_EQ(Json(*minimal),
            Json::parse(R"({"subject": "cursor", "allowVirtual": false, "minItems": 0, "any": false})"));

  FileMatch full(FileMatch::Subject::targets, std::vector<FileKind>{FileKind::image, FileKind::code},
                 std::vector<std::string>{"png", ""}, true, false, false, true, 2, true);
  Json written = full;
  EXPECT_EQ(written["kinds"], Json::parse(R"(["image", "code"])"));
  EXPECT_EQ(decodeJSON<FileMatch>(written), full);
  EXPECT_EQ(decodeJSON<FileMatch>(written)->hash(), full.hash());

  // The first element stays valid, so the reported path must point at index 1 and not just at the
  // list.
  written["kinds"] = Json::parse(R"(["image", "picture"])");
  auto badKind = decodeJSON<FileMatch>(written);
  ASSERT_FALSE(badKind);
  EXPECT_EQ(badKind.error().kind, DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(badKind.error().pathString(), "kinds[1]");
  // Removing the kinds clears the bad value from the step above. They are optional, as the minimal
  // document showed, so the missing key reported next can only be minItems.
  written.erase("kinds");
  written.erase("minItems");
  EXPECT_EQ(decodeJSON<FileMatch>(written).error().kind, DecodingError::Kind::keyNotFound);
  // Every required key is present, so the error comes from the capital letter in "Cursor": raw
  // names are matched exactly.
  EXPECT_EQ(decodeJSON<FileMatch>(Json::parse(R"({"subject": "Cursor", "allowVirtual": true, "minItems": 1,
      "any": true})"))
                .error()
                .kind,
            DecodingError::Kind::dataCorrupted);
}

TEST(ContextMenuContributionTest, JSONForm) {
  ContextMenuContribution contribution(ContextMenuContribution::Placement::background, "open",
                                       MenuAnchor::before(CommandID::properties), {MenuNode::command(CommandID::share)},
                                       FileMatch::always, true, 10);
  Json written = contribution;
  // Seven constructor arguments give seven keys, so no field is dropped on writing.
  EXPECT_EQ(written.size(), 7u);
  EXPECT_EQ(written["placement"], "background");
  EXPECT_EQ(decodeJSON<ContextMenuContribution>(written), contribution);

  // Each failing case starts from a fresh copy of the valid document, so it holds one error and
  // the result can't come from an earlier change.
  Json noHide = written;
  noHide.erase("hideWhenUnavailable");
  EXPECT_EQ(decodeJSON<ContextMenuContribution>(noHide).error().kind, DecodingError::Kind::keyNotFound);
  Json capital = written;
  capital["placement"] = "Item";
  EXPECT_EQ(decodeJSON<ContextMenuContribution>(capital).error().kind, DecodingError::Kind::dataCorrupted);
  Json badWhen = written;
  // The text "yes" replaces a boolean inside the nested filter. The expected path "when.any" shows
  // that the outer key is put in front of the inner one.
  badWhen["when"]["any"] = "yes";
  auto error = decodeJSON<ContextMenuContribution>(badWhen);
  // Reading the error is valid only when decoding failed, so this check stops the test before the
  // next lines touch it.
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind, DecodingError::Kind::typeMismatch);
  EXPECT_EQ(error.error().pathString(), "when.any");

  // The lookup takes the exact raw name and gives an empty result otherwise: neither other
  // capitals nor the shortened "target" is accepted.
  EXPECT_EQ(fromRaw<ContextMenuContribution::Placement>("item"), ContextMenuContribution::Placement::item);
  EXPECT_FALSE(fromRaw<ContextMenuContribution::Placement>("Item"));
  EXPECT_EQ(fromRaw<FileMatch::Subject>("targets"), FileMatch::Subject::targets);
  EXPECT_FALSE(fromRaw<FileMatch::Subject>("target"));
}

}  // namespace
}  // namespace sorvex
