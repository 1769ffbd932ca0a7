// Execution and undo of BatchPipeline: the batch thread's side of a run.
#include <algorithm>
#include <numeric>
#include <utility>

#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/SystemFileManager.h"

namespace sorvex {

namespace {

// The item itself, not what a link leads to: a moved dangling link still goes back.
bool itemExists(const std::filesystem::path& url) { return fileStatus(url).has_value(); }

// A folder the run made, only while its name holds that folder: another one made there since, and
// the ".DS_Store" of one, stay.
void removeMadeFolder(const std::filesystem::path& url, const CopiedObject& made) {
  FileManager& files = SystemFileManager::shared();
  auto place = files.place(url);
  if (!place) return;
  auto folder = files.openFolder(*place);
  if (!folder) return;
  auto itself = files.status(Place{*folder, "."});
  if (!itself || itself->identity() != made.identity) return;
  const Place store{*folder, ".DS_Store"};
  if (auto found = files.status(store); found && !found->isDirectory()) {
    (void)files.removeCopied(store, found->madeObject());
  }
  (void)files.removeCopied(*place, made);
}

std::vector<BatchPlannedChange> actionableChanges(const BatchPlan::StepPlan& step) {
  std::vector<BatchPlannedChange> changes;
  std::copy_if(step.changes.begin(), step.changes.end(), std::back_inserter(changes),
               [](const BatchPlannedChange& change) { return change.isActionable(); });
  return changes;
}

std::expected<void, BatchError> undoEntry(const BatchJournal::Entry& entry, BatchRunner& runner) {
  auto runRequest = [&](const FileOperationRequest& request) -> std::expected<void, BatchError> {
    auto ran = runner.run(request);
    if (!ran) return std::unexpected(ran.error().error);
    return {};
  };
  switch (entry.kind()) {
    case BatchJournal::Entry::Kind::renamed: {
      // Through the two-phase plan, so that names the batch exchanged go back without a clash.
      std::vector<BatchJournal::Move> present;
      std::copy_if(entry.moves()->begin(), entry.moves()->end(), std::back_inserter(present),
                   [](const BatchJournal::Move& move) { return itemExists(move.to); });
      auto plan = BatchRenamePlan::undo(present);
      if (plan.steps.empty()) return {};
      if (auto ran = runner.runRename(std::move(plan)); !ran) return std::unexpected(ran.error().error);
      return {};
    }
    case BatchJournal::Entry::Kind::moved: {
      std::vector<FileOperationRequest::TransferPair> pairs;
      const auto& moves = *entry.moves();
      for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        if (itemExists(move->to)) pairs.push_back({move->to, move->from});
      }
      if (pairs.empty()) return {};
      return runRequest(FileOperationRequest::transfer(pairs, true, ConflictPolicy::ask));
    }
    case BatchJournal::Entry::Kind::created: {
      // Each item only while it is what the run made (MadeRecord): one written to, saved over or
      // put under its name since, and a folder with anything in it so, stays whole, and the
      // operation reports it. An item the journal does not know so (one read from JSON) goes as
      // the name holds it, to the Trash, whence it can be put back.
      const auto& urls = *entry.urls();
      const auto& made = entry.madeObjects();
      std::vector<std::filesystem::path> existing;
      std::vector<std::optional<CopiedObject>> objects;
      for (std::size_t index = 0; index < urls.size(); ++index) {
        if (!itemExists(urls[index])) continue;
        existing.push_back(urls[index]);
        objects.push_back(index < made.size() ? made[index] : std::nullopt);
      }
      if (existing.empty()) return {};
      return runRequest(FileOperationRequest::trash(std::move(existing), std::move(objects)));
    }
    case BatchJournal::Entry::Kind::createdFolders: {
      const auto& folders = *entry.urls();
      const auto& made = entry.madeObjects();
      std::vector<std::size_t> order(folders.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return folders[a].native().size() > folders[b].native().size();
      });
      // Only folders that are empty again go; one that gained anything stays.
      for (std::size_t index : order) {
        if (index < made.size() && made[index]) {
          removeMadeFolder(folders[index], *made[index]);
        } else {
          (void)removeFile(folders[index] / ".DS_Store");
          (void)removeEmptyFolder(folders[index]);
        }
      }
      return {};
    }
    case BatchJournal::Entry::Kind::attributes: {
      std::vector<BatchAttributeChange> changes;
      for (const auto& snapshot : *entry.snapshots()) {
        if (itemExists(snapshot.url)) changes.push_back(snapshot.restoreChange());
      }
      if (changes.empty()) return {};
      return runRequest(FileOperationRequest::setAttributes(std::move(changes)));
    }
  }
  return {};
}

}  // namespace

std::expected<BatchJournal, BatchError> BatchPipeline::execute(const BatchPlan& plan, BatchRunner& runner) {
  std::vector<const BatchPlan::StepPlan*> runnable;
  for (const auto& step : plan.steps) {
    if (!step.error && std::any_of(step.changes.begin(), step.changes.end(),
                                   [](const BatchPlannedChange& change) { return change.isActionable(); })) {
      runnable.push_back(&step);
    }
  }
  const int count = static_cast<int>(runnable.size());
  for (int index = 0; index < count; ++index) {
    if (runner.isCancelled()) break;
    const auto& stepPlan = *runnable[static_cast<std::size_t>(index)];
    auto definition = BatchStepRegistry::definition(stepPlan.spec.kind);
    if (!definition || !definition->make) continue;
    auto step = definition->make(mergedParams(definition->defaults, stepPlan.spec.params));
    runner.setStep(index, count, stepPlan.title);
    runner.report("");
    auto executed = step->execute(actionableChanges(stepPlan), runner);
    if (executed) continue;
    if (runner.isCancelled() || isUserCancellation(executed.error())) break;
    auto description = localizedDescription(executed.error());
    runner.journal.failure = stepPlan.title + ": " + description;
    return std::unexpected(BatchError::stepFailed(stepPlan.title, description));
  }
  return runner.journal;
}

std::expected<void, BatchError> BatchPipeline::undo(const BatchJournal& journal, BatchRunner& runner) {
  const int count = static_cast<int>(journal.entries.size());
  for (int index = 0; index < count; ++index) {
    if (runner.isCancelled()) return {};
    runner.setStep(index, count, "Undo");
    runner.report("");
    const auto& entry = journal.entries[static_cast<std::size_t>(count - 1 - index)];
    if (auto undone = undoEntry(entry, runner); !undone) return std::unexpected(undone.error());
  }
  return {};
}

}  // namespace sorvex
