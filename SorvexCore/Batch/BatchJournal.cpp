/*
 * Keeps what a batch did so that it can be summed up, undone, and written to or read from JSON.
 * BatchJournal::record() appends entries in an order that undo, which walks them from last to
 * first, depends on. BatchHistory holds at most one journal behind a mutex, and its first use also
 * picks up recovered renames. In JSON an entry is an object with one key naming its case, and the
 * payload sits below it under "_0". The identities of made items are not written, so a journal
 * read back has none.
 */
#include "SorvexCore/Batch/BatchJournal.h"

#include <set>

#include <nlohmann/json.hpp>

#include "SorvexCore/Batch/BatchRenameJournal.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Platform/Clock.h"

namespace sorvex {

namespace {

using Node = nlohmann::json;

// Indexed by the number of Entry::Kind when writing and cast back to it when reading, so the order
// must follow that enum. The names are the JSON keys: changing one makes journals already written
// unreadable.
constexpr const char* kEntryCaseNames[] = {"renamed", "moved", "created", "createdFolders", "attributes"};

std::filesystem::path journalURL(const Node& node) {
  auto text = decoding::value<std::string>(node);
  auto path = pathFromFileURL(text);
  // The dereference below relies on fail() not returning.
  if (!path) decoding::fail(DecodingError::Kind::dataCorrupted, "Invalid URL string: " + path.error() + ".");
  return *path;
}

std::vector<std::filesystem::path> journalURLs(const Node& node) {
  if (!node.is_array()) decoding::typeMismatch("Array<URL>", node);
  std::vector<std::filesystem::path> urls;
  for (std::size_t index = 0; index < node.size(); ++index) {
    urls.push_back(decoding::at(index, [&] { return journalURL(node[index]); }));
  }
  return urls;
}

Node urlsJSON(const std::vector<std::filesystem::path>& urls) {
  Node array = Node::array();
  for (const auto& url : urls) array.push_back(fileURLString(url));
  return array;
}

std::string joinedParts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) text += separator;
    text += parts[index];
  }
  return text;
}

}  // namespace

std::size_t BatchJournal::Move::hash() const {
  std::size_t seed = std::filesystem::hash_value(from);
  hashCombine(seed, std::filesystem::hash_value(to));
  return seed;
}

// Both kinds of move list have the same type, so the index tells them apart. Null for the other
// kinds, which is how hash() and to_json find out which payload an entry holds.
const std::vector<BatchJournal::Move>* BatchJournal::Entry::moves() const {
  if (auto* renamed = std::get_if<0>(&storage_)) return renamed;
  return std::get_if<1>(&storage_);
}

const std::vector<std::filesystem::path>* BatchJournal::Entry::urls() const {
  if (auto* created = std::get_if<2>(&storage_)) return created;
  return std::get_if<3>(&storage_);
}

// Identities of made items stay out of the hash, so entries that differ only in those hash alike.
std::size_t BatchJournal::Entry::hash() const {
  std::size_t seed = storage_.index();
  if (auto* list = moves()) {
    hashCombine(seed, list->size());
    for (const auto& move : *list) hashCombine(seed, move.hash());
  } else if (auto* list = urls()) {
    hashCombine(seed, list->size());
    for (const auto& url : *list) hashCombine(seed, std::filesystem::hash_value(url));
  } else if (auto* list = snapshots()) {
    hashCombine(seed, list->size());
    for (const auto& snapshot : *list) hashCombine(seed, snapshot.hashValue());
  }
  return seed;
}

BatchJournal::BatchJournal(std::string title) : title(std::move(title)), date(Clock::shared()->now()) {}

void BatchJournal::record(const FileOperation& operation, bool copied) {
  std::vector<Move> moves;
  // Filled in step with the moves: undo pairs a created URL with the identity at the same index.
  std::vector<std::optional<CopiedObject>> made;
  for (auto& rename : operation.completedRenames()) {
    moves.push_back(Move{std::move(rename.from), std::move(rename.to)});
    made.push_back(std::move(rename.made));
  }
  // The folders are entered before the items put into them. Undo runs backwards, so the items
  // leave first and the folders can be empty again when their turn comes.
  auto folders = operation.createdDirectories();
  if (!folders.empty()) {
    const auto identities = operation.createdDirectoryIdentities();
    std::vector<std::optional<CopiedObject>> madeFolders;
    for (std::size_t index = 0; index < folders.size(); ++index) {
      // The identity list may be shorter than the folder list or have gaps. Such a folder is
      // recorded without an identity, and undo then goes by its name alone.
      const bool known = index < identities.size() && identities[index];
      madeFolders.push_back(known ? std::optional(CopiedObject::folder(*identities[index])) : std::nullopt);
    }
    entries.push_back(Entry::createdFolders(std::move(folders), std::move(madeFolders)));
  }
  // Folders made by an operation that completed no transfer have been journaled by now, so they
  // can still be undone.
  if (moves.empty()) return;
  // Undoing a copy only needs the targets, so the sources are dropped; undoing a move needs both
  // ends but no identities.
  if (copied) {
    std::vector<std::filesystem::path> targets;
    targets.reserve(moves.size());
    for (auto& move : moves) targets.push_back(std::move(move.to));
    entries.push_back(Entry::created(std::move(targets), std::move(made)));
  } else {
    entries.push_back(Entry::moved(std::move(moves)));
  }
}

// Counts add up over entries, so an item renamed by two steps counts as two. Made folders are left
// out: a journal with nothing else reads "nothing".
std::string BatchJournal::summary() const {
  std::size_t renamed = 0, moved = 0, created = 0, attributes = 0;
  for (const auto& entry : entries) {
    switch (entry.kind()) {
      case Entry::Kind::renamed: renamed += entry.moves()->size(); break;
      case Entry::Kind::moved: moved += entry.moves()->size(); break;
      case Entry::Kind::created: created += entry.urls()->size(); break;
      case Entry::Kind::createdFolders: break;
      case Entry::Kind::attributes: {
        // Several snapshots of one item count once, but only within an entry: the same file in two
        // entries gives "attributes of 2 items".
        std::set<std::filesystem::path> distinct;
        for (const auto& snapshot : *entry.snapshots()) distinct.insert(snapshot.url);
        attributes += distinct.size();
        break;
      }
    }
  }
  std::vector<std::string> parts;
  if (renamed > 0) parts.push_back(std::to_string(renamed) + " renamed");
  if (moved > 0) parts.push_back(std::to_string(moved) + " moved");
  if (created > 0) parts.push_back(std::to_string(created) + " created");
  if (attributes > 0) parts.push_back("attributes of " + std::to_string(attributes) + (attributes == 1 ? " item" : " items"));
  return parts.empty() ? "nothing" : joinedParts(parts, ", ");
}

BatchHistory& BatchHistory::shared() {
  // Loading the history mends a batch rename that a crash cut short; the last one mended is
  // offered for undo.
  static auto* history = [] {
    // Never deleted, so the history stays usable while other statics are destroyed at exit. The
    // static's initializer runs once, and other threads calling shared() meanwhile wait for it.
    auto* created = new BatchHistory();
    for (auto& recovered : BatchRenameJournal::recover()) {
      // Recording an empty journal would clear one recovered before it.
      if (!recovered.journal.isEmpty()) created->record(std::move(recovered.journal));
    }
    return created;
  }();
  return *history;
}

// Returns a copy made under the lock, so a later record() or clear() doesn't touch what the caller
// holds.
std::optional<BatchJournal> BatchHistory::last() const {
  std::lock_guard guard(mutex_);
  return last_;
}

bool BatchHistory::canUndo() const {
  std::lock_guard guard(mutex_);
  return last_ && !last_->entries.empty();
}

// Replaces the previous journal, so just the latest batch can be undone. An empty journal clears
// the history instead of leaving the older batch on offer.
void BatchHistory::record(BatchJournal journal) {
  std::lock_guard guard(mutex_);
  if (journal.entries.empty()) {
    last_.reset();
  } else {
    last_ = std::move(journal);
  }
}

void BatchHistory::clear() {
  std::lock_guard guard(mutex_);
  last_.reset();
}

void to_json(Node& json, const BatchJournal::Move& move) {
  json = Node{{"from", fileURLString(move.from)}, {"to", fileURLString(move.to)}};
}

void from_json(const Node& json, BatchJournal::Move& move) {
  const auto& object = decoding::object(json, "Move");
  auto read = [&](std::string_view key) {
    const Node* found = decoding::member(object, key);
    if (!found) decoding::keyNotFound(key);
    return decoding::at(std::string(key), [&] { return journalURL(*found); });
  };
  move.from = read("from");
  move.to = read("to");
}

// Two moved files become {"moved": {"_0": [{"from": ..., "to": ...}, {"from": ..., "to": ...}]}}.
void to_json(Node& json, const BatchJournal::Entry& entry) {
  Node payload;
  if (auto* moves = entry.moves()) {
    payload = *moves;
  } else if (auto* urls = entry.urls()) {
    payload = urlsJSON(*urls);
  } else {
    // An entry with neither moves nor URLs has to hold snapshots, so a new kind of payload needs a
    // branch of its own before this one.
    payload = *entry.snapshots();
  }
  json = Node::object();
  json[kEntryCaseNames[static_cast<std::size_t>(entry.kind())]] = Node{{"_0", std::move(payload)}};
}

void from_json(const Node& json, BatchJournal::Entry& entry) {
  const auto& object = decoding::object(json, "Entry");
  std::optional<std::size_t> kind;
  std::size_t counting = 0;
  for (std::size_t index = 0; index < std::size(kEntryCaseNames); ++index) {
    if (object.contains(kEntryCaseNames[index])) {
      kind = index;
      ++counting;
    }
  }
  // Keys that name no case are ignored; none or several that do are an error. Past this check kind
  // is set, so it can be dereferenced.
  if (counting != 1) decoding::fail(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
  const char* name = kEntryCaseNames[*kind];
  entry = decoding::at(std::string(name), [&] {
    const auto& nested = decoding::object(object.at(name), name);
    const Node* payload = decoding::member(nested, "_0");
    if (!payload) decoding::keyNotFound("_0");
    return decoding::at(std::string("_0"), [&] {
      switch (static_cast<BatchJournal::Entry::Kind>(*kind)) {
        case BatchJournal::Entry::Kind::renamed:
          return BatchJournal::Entry::renamed(decoding::value<std::vector<BatchJournal::Move>>(*payload));
        case BatchJournal::Entry::Kind::moved:
          return BatchJournal::Entry::moved(decoding::value<std::vector<BatchJournal::Move>>(*payload));
        case BatchJournal::Entry::Kind::created: return BatchJournal::Entry::created(journalURLs(*payload));
        case BatchJournal::Entry::Kind::createdFolders: return BatchJournal::Entry::createdFolders(journalURLs(*payload));
        // Leaves the switch for the return below, which gives the lambda a result on every path.
        case BatchJournal::Entry::Kind::attributes: break;
      }
      return BatchJournal::Entry::attributes(decoding::value<std::vector<BatchAttributeSnapshot>>(*payload));
    });
  });
}

void to_json(Node& json, const BatchJournal& journal) {
  json = Node::object();
  json["title"] = journal.title;
  json["date"] = secondsSinceReferenceDate(journal.date);
  json["entries"] = journal.entries;
  // The key is absent when the run did not fail, and from_json reads it as optional to match.
  if (journal.failure) json["failure"] = *journal.failure;
}

void from_json(const Node& json, BatchJournal& journal) {
  const auto& object = decoding::object(json, "BatchJournal");
  // Decoded into a local and moved over at the end, so input that fails halfway leaves the
  // caller's journal as it was.
  BatchJournal read;
  read.title = decoding::required<std::string>(object, "title");
  const Node* date = decoding::member(object, "date");
  if (!date) decoding::keyNotFound("date");
  read.date = decoding::at(std::string("date"), [&] {
    if (!date->is_number()) decoding::typeMismatch("Double", *date);
    // A JSON number can be too large for a date, so the conversion is checked and reported as
    // corrupt data.
    auto value = checkedDateFromReferenceSeconds(date->get<double>());
    if (!value) decoding::fail(DecodingError::Kind::dataCorrupted, "The date is out of range.");
    return *value;
  });
  read.entries = decoding::required<std::vector<BatchJournal::Entry>>(object, "entries");
  read.failure = decoding::optional<std::string>(object, "failure");
  journal = std::move(read);
}

}  // namespace sorvex
