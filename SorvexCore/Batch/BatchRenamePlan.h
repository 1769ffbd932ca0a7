#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Batch/BatchJournal.h"
#include "SorvexCore/Operations/FileOperationRequest.h"
#include "SorvexCore/Operations/RenameTemporaryName.h"

namespace sorvex {

// A list of (item, new name) pairs as in-place renames that never overwrite one another: when a
// new name is a current name of the batch (by name key), every item first goes to a temporary
// name and then to its new one.
struct BatchRenamePlan {
  using Move = BatchJournal::Move;
  // An item and the name it is to get, as a rename preview lists them.
  struct Pair {
    std::filesystem::path from;
    std::string toName;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct Step {
    std::filesystem::path source;  // as the item is named when the step runs
    std::string newName;
    friend bool operator==(const Step&, const Step&) = default;
  };

  static constexpr std::string_view temporaryPrefix = renameTemporaryPrefix;

  std::vector<Step> steps;
  std::vector<Move> renames;  // the net effect, in input order, never through temporary names
  bool usesTemporaryNames = false;

  BatchRenamePlan() = default;
  explicit BatchRenamePlan(std::span<const Pair> pairs);
  // Takes the pairs' URLs and names over instead of copying them.
  explicit BatchRenamePlan(std::vector<Pair>&& pairs);

  FileOperationRequest request() const&;
  FileOperationRequest request() &&;  // takes the steps over

  // Performed renames, temporary hops included, folded into net renames.
  static std::vector<Move> collapse(std::span<const Move> performed);
  static BatchRenamePlan undo(std::span<const Move> renames);
  // The URLs that are real items, not temporary names.
  static std::size_t itemCount(std::span<const std::filesystem::path> urls) { return renamedItemCount(urls); }
  static bool isTemporaryName(std::string_view name) { return name.starts_with(temporaryPrefix); }

 private:
  template <class P>
  void build(std::span<P> pairs);
};

// The net renames of the last batch rename, for a later undo. No lock: one thread uses it.
class BatchRenameHistory {
 public:
  const std::vector<BatchRenamePlan::Move>& last() const { return last_; }
  bool canUndo() const { return !last_.empty(); }
  void record(std::vector<BatchRenamePlan::Move> renames) { last_ = std::move(renames); }
  void clear() { last_.clear(); }

 private:
  std::vector<BatchRenamePlan::Move> last_;
};

}  // namespace sorvex
