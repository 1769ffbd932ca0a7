/*
 * Follows the record of a finished batch: filled from file operations, summed up in words, written
 * to JSON and read back, and held for undo. No operation is run; results are put into one by hand
 * and the paths are plain names. Several tests go on changing the same journal, so later
 * expectations rest on the steps before them.
 */
#include "SorvexCore/Batch/BatchJournal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Operations/FileOperation.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using Entry = BatchJournal::Entry;
using Move = BatchJournal::Move;

BatchAttributeSnapshot snapshotOf(fs::path url) {
  BatchAttributeSnapshot snapshot;
  snapshot.url = std::move(url);
  snapshot.permissions = 0644;
  return snapshot;
}

TEST(BatchJournal, SummaryCountsInAFixedOrder) {
  BatchJournal journal("Batch");
  EXPECT_EQ(journal.summary(), "nothing");
  // Created folders are recorded but not counted, so the summary still says "nothing".
  journal.entries.push_back(Entry::createdFolders({"/a", "/b"}));
  EXPECT_EQ(journal.summary(), "nothing");
  // The same path twice within one entry counts as one item.
  journal.entries.push_back(Entry::attributes({snapshotOf("/x"), snapshotOf("/x")}));
  EXPECT_EQ(journal.summary(), "attributes of 1 item");
  journal.entries.push_back(Entry::created({"/c"}));
  journal.entries.push_back(Entry::renamed({{"/1", "/2"}, {"/3", "/4"}, {"/5", "/6"}}));
  // Paths are made unique within an entry, not across entries: {x, x} gives 1 and {x, y} gives 2,
  // so the total is 3 although x appears in both.
  journal.entries.push_back(Entry::attributes({snapshotOf("/x"), snapshotOf("/y")}));
  EXPECT_EQ(journal.summary(), "3 renamed, 1 created, attributes of 3 items");
  // Appended last but printed second: the order comes from the kind of entry, not from when it was
  // recorded.
  journal.entries.push_back(Entry::moved({{"/m", "/n"}}));
  EXPECT_EQ(journal.summary(), "3 renamed, 1 moved, 1 created, attributes of 3 items");
}

TEST(BatchJournal, RecordTakesFoldersFirstThenTheTransferredItems) {
  // The kind of request has no bearing here, since the operation just carries the results recorded
  // into it below.
  auto copy = FileOperation::make(FileOperationRequest::trash({"/unused"}));
  BatchJournal journal("Batch");
  // An operation without results leaves no empty entry behind, so isEmpty stays true.
  journal.record(*copy, true);
  EXPECT_TRUE(journal.isEmpty());

  copy->recordCreatedDirectory("/t/new");
  journal.record(*copy, true);
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0], Entry::createdFolders({"/t/new"}));

  copy->recordRename("/s/a", "/t/new/a");
  copy->recordRename("/s/b", "/t/new/b 2");
  journal.entries.clear();
  // The operation keeps its results, so the folder recorded earlier comes again, ahead of the
  // items placed in it.
  journal.record(*copy, true);
  EXPECT_EQ(journal.entries,
            (std::vector<Entry>{Entry::createdFolders({"/t/new"}), Entry::created({"/t/new/a", "/t/new/b 2"})}));
  journal.entries.clear();
  // With false the same pairs become moves that keep their sources; with true just the
  // destinations are kept, as created items.
  journal.record(*copy, false);
  EXPECT_EQ(journal.entries[1], Entry::moved({{"/s/a", "/t/new/a"}, {"/s/b", "/t/new/b 2"}}));
}

TEST(BatchJournal, JSONNestsPayloadsUnderUnderscoreZero) {
  BatchJournal journal("Tidy");
  journal.date = dateFromReferenceSeconds(100.5);
  // The byte \xff is not valid UTF-8 and could not stand in a JSON string as it is; as a
  // percent-encoded file URL it survives the round trip.
  journal.entries = {Entry::renamed({{"/a b/x", "/a b/y\xff"}}), Entry::createdFolders({"/n"}),
                     Entry::attributes({snapshotOf("/z")})};
  nlohmann::json json = journal;
  EXPECT_EQ(json["title"], "Tidy");
  EXPECT_EQ(json["date"], 100.5);
  // With no failure the key is left out, not written as null; reading accepts both forms.
  EXPECT_FALSE(json.contains("failure"));
  EXPECT_EQ(json["entries"][0], nlohmann::json::parse(R"({"renamed": {"_0": [{"from": "file:///a%20b/x", "to": "file:///a%20b/y%FF"}]}})"));
  EXPECT_EQ(json["entries"][1], nlohmann::json::parse(R"({"createdFolders": {"_0": ["file:///n"]}})"));
  auto read = decodeJSON<BatchJournal>(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries, journal.entries);
  EXPECT_EQ(read->date, journal.date);
  EXPECT_FALSE(read->failure);
  nlohmann::json again = *read;
  EXPECT_EQ(again, json);

  journal.failure = "Move: failed";
  EXPECT_EQ(decodeJSON<BatchJournal>(nlohmann::json(journal))->failure, "Move: failed");
}

TEST(BatchJournal, ReadingChecksEntryKeysAndFailsAsAWhole) {
  auto entry = [](std::string_view text) { return decodeJSON<Entry>(nlohmann::json::parse(text)); };
  // Two known keys, one unknown key and no key at all fail alike, since exactly one known key must
  // name the kind of entry.
  for (auto text : {R"({"renamed": {"_0": []}, "moved": {"_0": []}})", R"({"other": 1})", R"({})"}) {
    auto read = entry(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().debugDescription, "Invalid number of keys found, expected one.");
    EXPECT_EQ(read.error().kind, DecodingError::Kind::typeMismatch);
  }
  // Unknown keys beside the known one are ignored at both levels and do not add to the count.
  auto withUnknown = entry(R"({"moved": {"_0": [{"from": "file:///a", "to": "file:///b"}], "x": 1}, "note": 2})");
  ASSERT_TRUE(withUnknown);
  EXPECT_EQ(*withUnknown, Entry::moved({{"/a", "/b"}}));
  EXPECT_EQ(entry(R"({"moved": {}})").error().kind, DecodingError::Kind::keyNotFound);
  EXPECT_EQ(entry(R"({"moved": {"_0": [{"from": "file:///a"}]}})").error().kind, DecodingError::Kind::keyNotFound);

  auto journal = [](std::string_view text) { return decodeJSON<BatchJournal>(nlohmann::json::parse(text)); };
  EXPECT_TRUE(journal(R"({"title": "t", "date": 0, "entries": [], "failure": null, "extra": true})"));
  EXPECT_FALSE(journal(R"({"title": "t", "entries": []})"));
  EXPECT_FALSE(journal(R"({"title": "t", "date": 0, "entries": [{"created": {"_0": ["http://x/a"]}}]})"));
  // A well-formed number is not enough: 1e300 seconds is refused as a date.
  EXPECT_FALSE(journal(R"({"title": "t", "date": 1e300, "entries": []})"));
  // One bad entry fails the whole journal instead of being skipped, so a reader never gets a
  // partial record.
  EXPECT_FALSE(journal(R"({"title": "t", "date": 0, "entries": [{}]})"));
}

TEST(BatchHistory, KeepsTheLastNonEmptyJournal) {
  BatchHistory history;
  EXPECT_FALSE(history.canUndo());
  BatchJournal full("one");
  full.entries.push_back(Entry::created({"/a"}));
  history.record(full);
  EXPECT_TRUE(history.canUndo());
  EXPECT_EQ(history.last()->title, "one");
  // An empty journal does not leave the earlier one in place: last() is empty afterwards, so undo
  // cannot reach back past a batch that did nothing.
  history.record(BatchJournal("empty"));
  EXPECT_FALSE(history.last());
  EXPECT_FALSE(history.canUndo());
  history.record(full);
  history.clear();
  EXPECT_FALSE(history.canUndo());
  // The shared history is a separate object that the records above do not touch; this also needs
  // no other test in the process to have left a journal in it.
  EXPECT_FALSE(BatchHistory::shared().canUndo());
}

}  // namespace
}  // namespace sorvex
