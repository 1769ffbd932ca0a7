#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchError.h"
#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Batch/BatchJournal.h"
#include "SorvexCore/Batch/BatchStepSpec.h"

namespace sorvex {

class BatchRunner;

// A planned pipeline: what each step will do, the items that come out, and one preview row per
// item following it through every step. The counts and texts are worked out at every access.
struct BatchPlan {
  struct StepPlan {
    BatchStepSpec spec;  // as planned; execution makes its step again from it
    std::string title;
    std::string summary;  // empty for an unknown kind
    std::vector<BatchPlannedChange> changes;
    std::optional<std::string> error;  // a step with an error does not run
  };

  struct Row {
    std::optional<std::filesystem::path> origin;  // none for an item a step creates
    std::string item;
    std::string result;  // "(moved to Trash)", the final place, or empty
    std::string notes;
    BatchChangeStatus status = BatchChangeStatus::unchanged();  // the most severe of the row's changes
    std::optional<std::filesystem::path> finalURL;

    friend bool operator==(const Row&, const Row&) = default;
    std::size_t hash() const;
  };

  std::optional<std::filesystem::path> base;
  std::vector<BatchItem> items;
  std::vector<StepPlan> steps;
  std::vector<BatchItem> output;
  std::vector<Row> rows;

  static std::vector<Row> makeRows(const std::optional<std::filesystem::path>& base, const std::vector<BatchItem>& items,
                                   const std::vector<StepPlan>& steps, const std::vector<BatchItem>& output);
  static std::string display(const std::filesystem::path& url, const std::optional<std::filesystem::path>& base);

  std::size_t itemCount() const { return rows.size(); }
  std::size_t conflicts() const;
  std::size_t warnings() const;
  std::size_t changeCount() const;
  // "<title>: <error>" for every step with an error.
  std::vector<std::string> stepErrors() const;
  bool canRun() const;
  bool hasIrreversibleChanges() const;
  // "3 items · 2 changes · 1 step"
  std::string summary() const;
  std::string report() const;
};

// An ordered list of configured steps.
struct BatchPipeline {
  std::vector<BatchStepSpec> steps;

  // Plans every enabled step over one planned folder state; changes nothing on disk. A cancelled
  // planning ends early with the steps planned so far.
  BatchPlan plan(const std::vector<BatchItem>& items, const std::optional<std::filesystem::path>& base,
                 const std::function<bool()>& isCancelled) const;

  // Runs every step without an error that has actionable changes, on the calling thread (never
  // the main thread); returns a copy of the runner's journal. Cancellation ends it without error.
  static std::expected<BatchJournal, BatchError> execute(const BatchPlan& plan, BatchRunner& runner);
  // Reverts the journal's entries, last first, through file operations; items that no longer
  // exist are left out. Journals nothing.
  static std::expected<void, BatchError> undo(const BatchJournal& journal, BatchRunner& runner);
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::BatchPlan::Row> {
  std::size_t operator()(const sorvex::BatchPlan::Row& value) const { return value.hash(); }
};
