#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/FileSystem/BatchAttributeChange.h"
#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

class FileOperation;

// What one batch run changed on disk, in the order it was done: the one input of undo.
struct BatchJournal {
  struct Move {
    std::filesystem::path from;
    std::filesystem::path to;
    friend bool operator==(const Move&, const Move&) = default;
    std::size_t hash() const;
  };

  class Entry {
   public:
    enum class Kind { renamed, moved, created, createdFolders, attributes };

    // For readers only: an empty `renamed`.
    Entry() : storage_(std::in_place_index<0>) {}

    static Entry renamed(std::vector<Move> moves) { return Entry(Storage(std::in_place_index<0>, std::move(moves))); }
    static Entry moved(std::vector<Move> moves) { return Entry(Storage(std::in_place_index<1>, std::move(moves))); }
    // `made`: the item the run made at each URL, in the same order (see madeObjects).
    static Entry created(std::vector<std::filesystem::path> urls,
                         std::vector<std::optional<CopiedObject>> made = {}) {
      Entry entry(Storage(std::in_place_index<2>, std::move(urls)));
      entry.made_ = std::move(made);
      return entry;
    }
    static Entry createdFolders(std::vector<std::filesystem::path> urls,
                                std::vector<std::optional<CopiedObject>> made = {}) {
      Entry entry(Storage(std::in_place_index<3>, std::move(urls)));
      entry.made_ = std::move(made);
      return entry;
    }
    static Entry attributes(std::vector<BatchAttributeSnapshot> snapshots) {
      return Entry(Storage(std::in_place_index<4>, std::move(snapshots)));
    }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    // The payload of renamed and moved; null otherwise.
    const std::vector<Move>* moves() const;
    // The payload of created and createdFolders; null otherwise.
    const std::vector<std::filesystem::path>* urls() const;
    const std::vector<BatchAttributeSnapshot>* snapshots() const { return std::get_if<4>(&storage_); }
    // For `created` and `createdFolders`: the item made at each URL as it was once made, by which
    // undo tells it from one put under its name since. Kept in memory only (the JSON form has no
    // place for it): none for an item not known so, and empty for an entry read from JSON.
    const std::vector<std::optional<CopiedObject>>& madeObjects() const { return made_; }

    // The payload alone: an entry read back from JSON equals the one written.
    friend bool operator==(const Entry& a, const Entry& b) { return a.storage_ == b.storage_; }
    std::size_t hash() const;

   private:
    using Storage = std::variant<std::vector<Move>, std::vector<Move>, std::vector<std::filesystem::path>,
                                 std::vector<std::filesystem::path>, std::vector<BatchAttributeSnapshot>>;
    explicit Entry(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
    std::vector<std::optional<CopiedObject>> made_;
  };

  std::string title;
  Date date;
  std::vector<Entry> entries;
  std::optional<std::string> failure;  // "<step title>: <error>" after a failed step

  // For readers only.
  BatchJournal() = default;
  // Dated now.
  explicit BatchJournal(std::string title);

  // What an ended copy or move recorded: the folders it created (first, so that undo removes
  // them last), then the items it transferred.
  void record(const FileOperation& operation, bool copied);

  bool isEmpty() const { return entries.empty(); }
  // "3 renamed, 1 moved, 2 created, attributes of 1 item", or "nothing".
  std::string summary() const;
};

// The last journal of the process, for the host's undo command.
class BatchHistory {
 public:
  BatchHistory() = default;
  // Made on first use, when renames a crash cut short are mended (see BatchRenameJournal).
  static BatchHistory& shared();

  std::optional<BatchJournal> last() const;
  bool canUndo() const;
  // An empty journal clears the one recorded before.
  void record(BatchJournal journal);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<BatchJournal> last_;
};

// JSON: {"title", "date" (seconds since 2001-01-01), "entries", "failure" when present}; an
// entry is {"<case>": {"_0": payload}}, a move {"from", "to"}, URLs "file://" URLs. Reading
// throws a DecodingFailure and returns nothing partial.
void to_json(nlohmann::json& json, const BatchJournal::Move& move);
void from_json(const nlohmann::json& json, BatchJournal::Move& move);
void to_json(nlohmann::json& json, const BatchJournal::Entry& entry);
void from_json(const nlohmann::json& json, BatchJournal::Entry& entry);
void to_json(nlohmann::json& json, const BatchJournal& journal);
void from_json(const nlohmann::json& json, BatchJournal& journal);

}  // namespace sorvex
