/*
 * Lifts files out of the subfolders of each folder item and replaces that item in the output with
 * the files. Each folder is walked where it lies on disk, while targets and name clashes are
 * worked out at its planned place. Files already at the top pass through unchanged; deeper ones
 * are sorted, given a target and checked against both the context and the names handed out so far.
 * Execution only transfers the changes settled here.
 */
#include "SorvexCore/BatchSteps/FlattenStep.h"

#include <algorithm>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/TreeWalk.h"

namespace sorvex {

// A value other than "keepBoth" or "skip" makes a name clash a conflict.
FlattenStep::FlattenStep(const BatchParams& params)
    : onConflict_(paramString(params, "onConflict", "keepBoth")), includeHidden_(paramBool(params, "includeHidden", false)) {}

std::string FlattenStep::summary() const {
  if (onConflict_ == "keepBoth") return "same names numbered";
  if (onConflict_ == "skip") return "same names skipped";
  return "same names conflict";
}

BatchStepPlan FlattenStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  BatchStepPlan result;
  for (const auto& item : items) {
    if (!item.isDirectory) {
      result.output.push_back(item);
      continue;
    }
    const auto folder = standardizedPath(item.url);
    // An earlier step may have planned the folder elsewhere (a rename, a move): its contents are
    // still where they are on disk, and are planned under the folder's new place.
    const auto onDisk = standardizedPath(item.origin);
    const bool relocated = onDisk != folder;
    // Swaps the folder's disk prefix for its planned one: with "/d/old" renamed to "/d/new",
    // "/d/old/a/x.txt" becomes "/d/new/a/x.txt".
    auto planned = [&](const std::filesystem::path& path) {
      if (!relocated || !path.native().starts_with(onDisk.native())) return path;
      return std::filesystem::path(folder.native() + path.native().substr(onDisk.native().size()));
    };
    std::vector<BatchItem> direct;
    std::vector<BatchItem> nested;
    std::size_t seen = 0;
    TreeWalkVisitor visitor;
    visitor.visit = [&](const TreeWalkEntry& entry) {
      if (++seen % 256 == 0 && context.isCancelled()) return TreeWalkStep::stop;
      // Left out even when hidden files are included.
      if (entry.name == ".DS_Store") return TreeWalkStep::skipContents;
      // A hidden folder is skipped with everything below it, whatever the names inside.
      if (!includeHidden_ && entry.name.starts_with('.')) return TreeWalkStep::skipContents;
      // A package is a directory on disk but moves as one file; a link to a folder is likewise
      // moved itself and not followed.
      const bool package = entry.isDirectory && !entry.isSymlink && FileKindClassifier::isPackageName(entry.name);
      const bool realFolder = entry.isDirectory && !entry.isSymlink && !package;
      // The top level of a relocated folder is announced at its new place, so that the existence
      // checks below can see clashes with it.
      if (relocated && entry.depth == 1) context.noteAdded(planned(entry.path), realFolder);
      if (realFolder) return TreeWalkStep::proceed;
      // The item carries the planned path as its place and the disk path as its origin.
      BatchItem file(planned(entry.path), false, std::nullopt, std::nullopt, std::nullopt, entry.path);
      if (auto status = entry.status()) {
        file.modified = status->modified;
        file.created = status->created;
        file.size = status->size;
      }
      (entry.depth == 1 ? direct : nested).push_back(std::move(file));
      return TreeWalkStep::skipContents;
    };
    // A folder that cannot be walked stays in the output as it came.
    if (!walkTree(onDisk, visitor)) {
      result.output.push_back(item);
      continue;
    }
    for (auto& file : direct) result.output.push_back(std::move(file));
    // Sorting makes the outcome independent of the walk's order: the first file in this order gets
    // the plain name.
    std::stable_sort(nested.begin(), nested.end(), [](const BatchItem& a, const BatchItem& b) {
      return unicode::localizedStandardCompare(a.url.native(), b.url.native()) < 0;
    });
    std::unordered_set<std::string> reserved;
    int moved = 0;
    for (const auto& file : nested) {
      const auto target = folder / file.url.filename();
      const auto key = BatchContext::reservationKey(target);
      const bool duplicate = reserved.contains(key);
      // Planned moves are noted in the context too, so a repeated name would also seem to exist
      // there. Testing the reservation first gives the right reason: "/d/a/x.txt" takes
      // "/d/x.txt", and "/d/b/x.txt" is then a duplicate.
      const bool exists = !duplicate && context.exists(target);
      auto finalTarget = target;
      auto status = BatchChangeStatus::ok();
      if (duplicate || exists) {
        if (onConflict_ == "keepBoth") {
          finalTarget = context.uniqueURL(target, reserved);
        } else if (onConflict_ == "skip") {
          result.changes.emplace_back(file.origin, file.url, target, BatchAction::none(), "",
                                      BatchChangeStatus::warning("Same name, skipped"));
          // A skipped file reserves nothing and goes on to later steps at its old place.
          result.output.push_back(file);
          continue;
        } else {
          status = BatchChangeStatus::conflict(duplicate ? "Same name as another file" : "Already exists");
        }
      }
      // Conflicting targets are reserved as well, so the next file of that name is reported as a
      // duplicate.
      reserved.insert(BatchContext::reservationKey(finalTarget));
      // The context learns only of moves that can go ahead; a conflict leaves the planned state
      // untouched.
      if (status.kind() == BatchChangeStatus::Kind::ok) {
        context.noteRemoved(file.url);
        context.noteAdded(finalTarget, false);
        ++moved;
      }
      std::string detail = finalTarget == target ? "" : "as " + finalTarget.filename().string();
      result.changes.emplace_back(file.origin, file.url, finalTarget, BatchAction::move(finalTarget), std::move(detail),
                                  std::move(status));
      result.output.push_back(file.moved(finalTarget));
    }
    // One line per folder sums up the result. Skipped and conflicting files are not counted: three
    // nested files with one skipped give "2 files moved up".
    if (nested.empty()) {
      result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::none(), "nothing to flatten",
                                  BatchChangeStatus::unchanged());
    } else {
      result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::none(),
                                  std::to_string(moved) + (moved == 1 ? " file" : " files") + " moved up",
                                  BatchChangeStatus::ok());
    }
  }
  return result;
}

std::expected<void, BatchStepError> FlattenStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                         BatchRunner& runner) const {
  auto done = runner.transfer(changes);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace sorvex
