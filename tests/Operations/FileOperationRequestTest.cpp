/*
 * Checks how a FileOperationRequest is built and how its kind is named. The factories and the
 * constructor fill in only the fields their kind needs, and a table compares the results field by
 * field. The optional lists carry meaning by their presence: nullopt means the request has no such
 * list, while a present but empty list still marks a transfer, batch rename or attribute change
 * with nothing in it. Raw kind values are also taken through JSON in both directions, and the
 * count of renamed items is checked for leaving out temporary names.
 */
#include "SorvexCore/Operations/FileOperationRequest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SorvexCore/Operations/RenameTemporaryName.h"

namespace sorvex {
namespace {

using Kind = FileOperationKind;

// The raw value is what JSON carries, so changing one makes kinds encoded with the old string
// unreadable. Titles are separate text and need not resemble it: createDirectory is titled New
// Directory.
TEST(FileOperationKindTest, RawValuesAndTitlesInOrder) {
  struct Row {
    Kind kind;
    std::string_view raw;
    std::string_view title;
  };
  const Row rows[] = {
      {Kind::copy, "copy", "Copy"},
      {Kind::move, "move", "Move"},
      {Kind::rename, "rename", "Rename"},
      {Kind::createDirectory, "createDirectory", "New Directory"},
      {Kind::trash, "trash", "Move to Trash"},
      {Kind::deletePermanently, "deletePermanently", "Delete"},
      {Kind::setAttributes, "setAttributes", "Change Attributes"},
  };
  auto cases = allCases<Kind>();
  // A hard stop, because the loop indexes cases by row number and would read past the end if a
  // kind were missing. A kind added to the enum fails here until it gets a row.
  ASSERT_EQ(cases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(cases[i], rows[i].kind);
    EXPECT_EQ(rawValue(rows[i].kind), rows[i].raw);
    EXPECT_EQ(title(rows[i].kind), rows[i].title);
    EXPECT_EQ(fromRaw<Kind>(rows[i].raw), rows[i].kind);
    EXPECT_EQ(nlohmann::json(rows[i].kind), nlohmann::json(std::string(rows[i].raw)));
    EXPECT_EQ(nlohmann::json(std::string(rows[i].raw)).get<Kind>(), rows[i].kind);
  }
  // Lookup is exact and case-sensitive, so a title such as Copy does not stand in for the raw
  // value copy.
  EXPECT_EQ(fromRaw<Kind>("Copy"), std::nullopt);
  EXPECT_EQ(fromRaw<Kind>("COPY"), std::nullopt);
  EXPECT_EQ(fromRaw<Kind>(""), std::nullopt);
  // Where fromRaw gives nullopt, JSON decoding throws, both for an unknown string and for a value
  // that is no string.
  EXPECT_THROW((void)nlohmann::json("Copy").get<Kind>(), nlohmann::json::exception);
  EXPECT_THROW((void)nlohmann::json(3).get<Kind>(), nlohmann::json::exception);
}

TEST(FileOperationRequestTest, ConstructorLeavesTheListsAbsent) {
  FileOperationRequest request(Kind::copy, {"/a"}, std::filesystem::path("/d"), "n", ConflictPolicy::skip);
  EXPECT_EQ(request.sources, std::vector<std::filesystem::path>{"/a"});
  EXPECT_EQ(request.destination, std::filesystem::path("/d"));
  EXPECT_EQ(request.newName, "n");
  EXPECT_EQ(request.conflictPolicy, ConflictPolicy::skip);
  EXPECT_FALSE(request.newNames);
  EXPECT_FALSE(request.targets);
  EXPECT_FALSE(request.attributeChanges);
  EXPECT_FALSE(request.verifyCopies);
}

// Factories that take no conflict policy set ask. A transfer leaves destination unset, as each
// item has its own target, and createDirectory has no source: the parent goes in destination and
// the name in newName.
TEST(FileOperationRequestTest, FactoryTable) {
  using Paths = std::vector<std::filesystem::path>;
  struct Row {
    FileOperationRequest request;
    Kind kind;
    Paths sources;
    std::optional<std::filesystem::path> destination;
    std::optional<std::string> newName;
    ConflictPolicy policy;
  };
  // /s1 appears twice with different targets. Both entries must survive in order, since sources[i]
  // belongs with targets[i].
  const FileOperationRequest::TransferPair pairs[] = {{"/s1", "/t1"}, {"/s2", "/t2"}, {"/s1", "/t3"}};
  const FileOperationRequest::RenamePair renames[] = {{"/r1", "x"}, {"/r2", "y"}};
  BatchAttributeChange change;
  change.url = "/c";
  const Row rows[] = {
      {FileOperationRequest::copy({"/a", "/b"}, "/d", ConflictPolicy::overwrite), Kind::copy, {"/a", "/b"},
       "/d", {}, ConflictPolicy::overwrite},
      {FileOperationRequest::move({"/a"}, "/d", ConflictPolicy::keepBoth), Kind::move, {"/a"}, "/d", {},
       ConflictPolicy::keepBoth},
      {FileOperationRequest::transfer(pairs, false, ConflictPolicy::skip), Kind::copy, {"/s1", "/s2", "/s1"}, {},
       {}, ConflictPolicy::skip},
      {FileOperationRequest::transfer(pairs, true, ConflictPolicy::rename), Kind::move, {"/s1", "/s2", "/s1"}, {},
       {}, ConflictPolicy::rename},
      {FileOperationRequest::rename("/a", "b"), Kind::rename, {"/a"}, {}, "b", ConflictPolicy::ask},
      {FileOperationRequest::batchRename(renames), Kind::rename, {"/r1", "/r2"}, {}, {}, ConflictPolicy::ask},
      {FileOperationRequest::createDirectory("N", "/p"), Kind::createDirectory, {}, "/p", "N", ConflictPolicy::ask},
      {FileOperationRequest::trash({"/a"}), Kind::trash, {"/a"}, {}, {}, ConflictPolicy::ask},
      {FileOperationRequest::deletePermanently({"/a"}), Kind::deletePermanently, {"/a"}, {}, {},
       ConflictPolicy::ask},
      {FileOperationRequest::setAttributes({change}), Kind::setAttributes, {"/c"}, {}, {}, ConflictPolicy::ask},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(rawValue(row.kind));
    EXPECT_EQ(row.request.kind, row.kind);
    EXPECT_EQ(row.request.sources, row.sources);
    EXPECT_EQ(row.request.destination, row.destination);
    EXPECT_EQ(row.request.newName, row.newName);
    EXPECT_EQ(row.request.conflictPolicy, row.policy);
    EXPECT_FALSE(row.request.verifyCopies);
  }
  // These indexes follow the order of the table above: 2 is the copying transfer, 4 the single
  // rename, 5 the batch rename, 9 the attribute change. A row inserted earlier shifts them.
  EXPECT_EQ(rows[2].request.targets, (Paths{"/t1", "/t2", "/t3"}));
  EXPECT_FALSE(rows[0].request.targets);
  EXPECT_EQ(rows[5].request.newNames, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(rows[4].request.newNames);
  EXPECT_EQ(rows[9].request.attributeChanges, std::vector<BatchAttributeChange>{change});
}

TEST(FileOperationRequestTest, EmptyListsArePresentButEmpty) {
  auto transfer = FileOperationRequest::transfer({}, true, ConflictPolicy::ask);
  EXPECT_TRUE(transfer.sources.empty());
  ASSERT_TRUE(transfer.targets);
  EXPECT_TRUE(transfer.targets->empty());
  auto batch = FileOperationRequest::batchRename({});
  ASSERT_TRUE(batch.newNames);
  EXPECT_TRUE(batch.newNames->empty());
  auto attributes = FileOperationRequest::setAttributes({});
  ASSERT_TRUE(attributes.attributeChanges);
  EXPECT_TRUE(attributes.attributeChanges->empty());
}

TEST(RenameTemporaryNameTest, TemporaryNamesAreNotCounted) {
  // Only the last path component counts, and it needs the whole prefix. Of six paths, the two
  // ending in .sorvex-rename-1 and .sorvex-rename-2 drop out; .sorvex-renam is too short, and c
  // merely sits in a directory with such a name, so 4 remain.
  const std::vector<std::filesystem::path> urls = {"/d/.sorvex-rename-1", "/d/a", "/d/.sorvex-rename-2", "/d/b",
                                                   "/d/.sorvex-renam", "/.sorvex-rename-/c"};
  EXPECT_EQ(renamedItemCount(urls), 4u);
  EXPECT_EQ(renamedItemCount({}), 0u);
}

}  // namespace
}  // namespace sorvex
