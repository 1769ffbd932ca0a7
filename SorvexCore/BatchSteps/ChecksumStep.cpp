/*
 * Plans and writes checksum files, either one beside each item or one manifest for the whole
 * batch. Planning hands the items on unchanged and records, for each usable item, a `create`
 * change whose result is the checksum file that will list it. Execution groups the changes by that
 * result, which lets the same loop serve both modes. Files it newly makes are entered in the
 * runner's journal even if a later group fails or the run is cancelled.
 */
#include "SorvexCore/BatchSteps/ChecksumStep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Operations/ChecksumFile.h"
#include "SorvexCore/Operations/ChecksumTask.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

BatchChangeStatus existingStatus(bool exists, bool overwrite) {
  if (!exists) return BatchChangeStatus::ok();
  return overwrite ? BatchChangeStatus::warning("Replaces the existing file")
                   : BatchChangeStatus::conflict("Checksum file exists");
}

// An `unreadable` error is passed on with the general code EIO, while `system` keeps its own code.
OperationError operationError(const ChecksumError& error) {
  switch (error.kind) {
    case ChecksumError::Kind::cancelled: return OperationError::cancelled();
    case ChecksumError::Kind::unreadable: return OperationError::system(EIO, error.path);
    case ChecksumError::Kind::system: return OperationError::system(error.error.code, error.path);
  }
  return OperationError::cancelled();
}

// Why the item's content cannot be hashed, or none: a folder (its files are walked at run time),
// a readable file, or an item not yet on disk. Links, FIFOs and devices give no checksum.
std::optional<std::string> whyUnreadable(const BatchItem& item) {
  if (item.isDirectory) return std::nullopt;
  auto status = fileStatus(item.origin);
  if (!status) return status.error() == ENOENT ? std::nullopt : std::optional(systemErrorText(status.error()));
  if (status->isDirectory()) return std::nullopt;
  if ((status->mode & S_IFMT) != S_IFREG) return "Not a regular file";
  // Reading the status needs no read permission on the file itself, so only opening it shows
  // whether its content can be had.
  if (auto file = ContentFile::open(item.origin); !file) return file.error().message;
  return std::nullopt;
}

}  // namespace

// Unusable settings fall back instead of failing: an unknown algorithm becomes SHA-256, a mode
// other than "manifest" means sidecars, and a blank manifest name becomes "checksums".
ChecksumStep::ChecksumStep(const BatchParams& params)
    : algorithm_(checksumAlgorithm::fromName(paramString(params, "algorithm", "sha256")).value_or(ChecksumAlgorithm::sha256)),
      manifest_(paramString(params, "mode", "sidecar") == "manifest"),
      overwrite_(paramBool(params, "overwrite", false)) {
  const auto name = paramString(params, "manifestName", "checksums");
  const auto trimmed = trimmedASCIIBlanks(name);
  manifestName_ = trimmed.empty() ? "checksums" : std::string(trimmed);
}

// The extension is added to the whole stem, not put in place of an existing one, so `a.txt` and
// `a.png` in one folder get separate sidecars.
std::string ChecksumStep::fileName(std::string_view stem) const {
  return std::string(stem) + "." + std::string(fileExtension(algorithm_));
}

std::string ChecksumStep::summary() const {
  return std::string(displayName(algorithm_)) + ", " + (manifest_ ? fileName(manifestName_) : "one file per item");
}

BatchStepPlan ChecksumStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  BatchStepPlan result;
  result.output = items;
  // A slash would make the appended name lead into another folder.
  if (manifestName_.find_first_of("/:") != std::string::npos) {
    result.error = "The manifest name cannot contain / or :";
    return result;
  }
  if (!manifest_) {
    for (const auto& item : items) {
      const auto sidecar = item.url.parent_path() / fileName(item.name());
      if (auto reason = whyUnreadable(item)) {
        // The action `none` makes `execute` pass over this item, while the invalid status carries
        // the reason to the plan.
        result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::none(), "",
                                    BatchChangeStatus::invalid(std::move(*reason)));
        continue;
      }
      // `exists` is asked before the sidecar is noted as added, so the answer cannot come from
      // this item's own note.
      result.changes.emplace_back(item.origin, item.url, sidecar, BatchAction::create(),
                                  "\u2192 " + sidecar.filename().string(),
                                  existingStatus(context.exists(sidecar), overwrite_));
      context.noteAdded(sidecar, false);
    }
    return result;
  }
  if (items.empty()) return result;
  // Without a base folder the manifest goes beside the first item, which is why an empty batch has
  // to return before this.
  const auto list = context.base().value_or(items.front().url.parent_path()) / fileName(manifestName_);
  std::size_t listed = 0;
  for (const auto& item : items) {
    if (auto reason = whyUnreadable(item)) {
      result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::none(), "",
                                  BatchChangeStatus::invalid(std::move(*reason)));
      continue;
    }
    ++listed;
    result.changes.emplace_back(item.origin, item.url, list, BatchAction::create(), "in " + list.filename().string(),
                                BatchChangeStatus::ok());
  }
  // One extra row, without a source, stands for the manifest itself and carries the overwrite
  // status once instead of on each item. Its count leaves out unreadable items: three items with
  // one unreadable end in "of 2 items". `execute` skips the row because its action is `none`.
  result.changes.emplace_back(std::nullopt, list, list, BatchAction::none(),
                              std::string(displayName(algorithm_)) + " of " + std::to_string(listed) +
                                  (listed == 1 ? " item" : " items"),
                              existingStatus(context.exists(list), overwrite_));
  context.noteAdded(list, false);
  return result;
}

std::expected<void, BatchStepError> ChecksumStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                          BatchRunner& runner) const {
  struct Group {
    std::filesystem::path list;
    std::vector<std::filesystem::path> sources;
  };
  // Kept in order of first appearance. A manifest gives one group with all sources; sidecars with
  // different paths give one group each.
  std::vector<Group> groups;
  for (const auto& change : changes) {
    if (change.action.kind() != BatchAction::Kind::create) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.list == change.result; });
    // `insert` may move the storage, so the iterator has to be taken from its result.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{change.result, {}});
    group->sources.push_back(change.source);
  }

  // Both lists grow together: entry i of `made` belongs to path i of `created`. They live outside
  // `run` so that they outlast its early returns.
  std::vector<std::filesystem::path> created;
  std::vector<std::optional<CopiedObject>> made;
  // Items that could not be hashed: each is named in the run's report, none left out in silence.
  std::vector<std::string> failures;
  // A lambda, so that each early return inside still reaches the journal step below.
  auto run = [&]() -> std::expected<void, BatchStepError> {
    const auto isCancelled = [&runner] { return runner.isCancelled(); };
    for (std::size_t index = 0; index < groups.size(); ++index) {
      const auto& group = groups[index];
      if (runner.isCancelled()) return std::unexpected(BatchError::cancelled());
      const auto folder = group.list.parent_path();
      auto files = ChecksumTask::collect(group.sources, folder, isCancelled);
      if (!files) return std::unexpected(operationError(files.error()));
      std::optional<std::chrono::steady_clock::time_point> lastReport;
      const auto title = group.list.filename().string() + ": ";
      auto progress = [&](const ChecksumTask::Progress& p) {
        const auto now = std::chrono::steady_clock::now();
        // At most one report per 100 ms within a group. `lastReport` starts empty for each group,
        // so its first report goes out at once.
        if (lastReport && now - *lastReport <= std::chrono::milliseconds(100)) return;
        lastReport = now;
        // Bytes measure the progress, or files when there are no bytes to read, as with empty
        // files only. Each group has an equal share of the whole: half of the second of four
        // groups gives (0.5 + 1) / 4 = 0.375.
        double part = 0;
        if (p.bytesTotal >= 1) part = static_cast<double>(p.bytesDone) / static_cast<double>(p.bytesTotal);
        else if (p.filesTotal >= 1) part = static_cast<double>(p.filesDone) / static_cast<double>(p.filesTotal);
        runner.report(title + p.current, (part + static_cast<double>(index)) / static_cast<double>(groups.size()));
      };
      auto results = ChecksumTask::compute(*files, algorithm_, progress, isCancelled);
      if (!results) return std::unexpected(operationError(results.error()));
      std::vector<std::pair<std::string, std::string>> lines;
      std::unordered_set<std::string> hashed;
      // `failures` runs on across groups, so only growth past this mark shows that the current
      // group had any.
      const std::size_t failedBefore = failures.size();
      for (const auto& entry : *results) {
        if (entry.hash) {
          lines.emplace_back(entry.name, *entry.hash);
          hashed.insert(entry.url.native());
        } else {
          failures.push_back(entry.url.filename().string() + ": " + entry.error.value_or("Cannot be read"));
          hashed.insert(entry.url.native());  // named already
        }
      }
      // A selected file that the collection left out (gone, or no longer a regular file).
      for (const auto& source : group.sources) {
        if (hashed.contains(source.native())) continue;
        auto status = fileStatus(source);
        // A folder has no hash of its own, so its absence from the results is no failure.
        if (status && status->isDirectory()) continue;
        failures.push_back(source.filename().string() + ": " +
                           (status ? std::string("Not a regular file") : systemErrorText(status.error())));
      }
      // No list of nothing: every item of it is named among the failures.
      if (lines.empty() && failures.size() > failedBefore) continue;
      const auto text = ChecksumFile::format(lines, algorithm_);
      // Has to be read before the write, after which the file is there in either case.
      const bool existed = fileStatus(group.list).has_value();
      if (existed && !overwrite_) continue;
      auto written = replaceFileAtomicallyMaking(group.list, text);
      if (!written) return std::unexpected(OperationError::system(written.error().code, group.list));
      // A replaced list is not journaled as created, since it was there before the run.
      if (!existed) {
        created.push_back(group.list);
        made.push_back(std::move(*written));
      }
    }
    return {};
  };
  auto done = run();
  // Comes before both returns below, so files finished before an error or a cancellation are still
  // recorded.
  if (!created.empty()) {
    runner.journal.entries.push_back(BatchJournal::Entry::created(std::move(created), std::move(made)));
  }
  // An error that stopped the run takes precedence over the collected failures. When only failures
  // remain, the step still reports an error, though the lists of the readable files stay written.
  if (done && !failures.empty()) {
    std::string text = "Could not read ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    return std::unexpected(BatchError::stepFailed("Checksum", std::move(text)));
  }
  return done;
}

}  // namespace sorvex
