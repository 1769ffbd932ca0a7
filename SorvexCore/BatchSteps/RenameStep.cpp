/*
 * Turns a rule list into planned renames and later carries them out. plan hands the items, their
 * capture dates and the names in their folders to BatchRenameEngine::preview, maps each resulting
 * row to a change and an output item, and tells the context about the new names so that later
 * steps plan against them. execute picks the rename actions out of those changes, runs them as one
 * BatchRenamePlan and journals the moves that were completed.
 */
#include "SorvexCore/BatchSteps/RenameStep.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/BatchSteps/BatchRenameEngine.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Operations/FileOperation.h"

namespace sorvex {

// Find and replace shows both texts, a template its pattern, and other kinds just their title:
// replacing "a" by "b" followed by a counter reads "a → b, Counter".
std::string RenameStep::summary() const {
  std::string text;
  for (const auto& rule : rules_) {
    if (!rule.enabled) continue;
    if (!text.empty()) text += ", ";
    switch (rule.kind) {
      case RenameRule::Kind::findReplace: text += rule.find + " \u2192 " + rule.replace; break;
      case RenameRule::Kind::template_: text += rule.templateText; break;
      default: text += title(rule.kind); break;
    }
  }
  return text.empty() ? "No rules" : text;
}

// Each input item yields exactly one output item at the same index, whether renamed, unchanged or
// blocked. The context updates at the end depend on that.
BatchStepPlan RenameStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  BatchStepPlan result;
  // With no enabled rule the items pass through, no change is recorded and the context is left
  // alone.
  if (std::none_of(rules_.begin(), rules_.end(), [](const RenameRule& rule) { return rule.enabled; })) {
    result.output = items;
    return result;
  }
  // Capture dates are fetched only when an enabled date rule asks for them, which spares a hook
  // call per item otherwise.
  const bool needsCaptureDates = std::any_of(rules_.begin(), rules_.end(), [](const RenameRule& rule) {
    return rule.enabled && rule.kind == RenameRule::Kind::date && rule.dateSource == RenameDateSource::exif;
  });
  const auto& hook = context.exifDate();
  std::vector<RenameItem> renameItems;
  renameItems.reserve(items.size());
  std::unordered_map<std::string, std::vector<std::string>> existing;
  for (const auto& item : items) {
    std::optional<Date> captured;
    // Asks by origin, because url may be a planned place the file has not reached yet. Without a
    // hook the date stays empty.
    if (needsCaptureDates && hook) captured = hook(item.origin);
    renameItems.emplace_back(item.url, item.isDirectory, item.modified, captured);
    auto folder = standardizedPath(item.url).parent_path();
    // Lists each folder once, however many items share it.
    if (existing.contains(folder.native())) continue;
    std::vector<std::string> names;
    for (const auto& entry : context.contents(folder)) names.push_back(entry.name);
    existing.emplace(folder.native(), std::move(names));
  }
  // The rows are read by item index below, so renameItems must keep the order of items.
  const auto preview = BatchRenameEngine::preview(renameItems, rules_, existing);
  std::vector<std::size_t> renamed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const auto& row = preview.rows[i];
    const auto target = item.url.parent_path() / row.newName;
    // Records a problem with an action that renames nothing and passes the item on where it
    // stands, so later steps still receive it.
    auto blocked = [&](std::filesystem::path where, BatchChangeStatus status) {
      result.changes.emplace_back(item.origin, item.url, std::move(where), BatchAction::none(), "", std::move(status));
      result.output.push_back(item);
    };
    // Conflicts show the target they collide with; empty and invalid names show the current
    // location instead.
    switch (row.status.kind()) {
      case RenameStatus::Kind::ok:
        result.changes.emplace_back(item.origin, item.url, target, BatchAction::rename(row.newName), "",
                                    BatchChangeStatus::ok());
        result.output.push_back(item.moved(target));
        renamed.push_back(i);
        break;
      case RenameStatus::Kind::unchanged: result.output.push_back(item); break;
      case RenameStatus::Kind::duplicate: blocked(target, BatchChangeStatus::conflict("Duplicate name")); break;
      case RenameStatus::Kind::exists: blocked(target, BatchChangeStatus::conflict("Already exists")); break;
      case RenameStatus::Kind::empty: blocked(item.url, BatchChangeStatus::invalid("Empty name")); break;
      case RenameStatus::Kind::invalid:
      case RenameStatus::Kind::ruleError: blocked(item.url, BatchChangeStatus::invalid(row.status.message())); break;
    }
  }
  // Every removal before any addition, so that names the items exchange stay present.
  for (std::size_t i : renamed) context.noteRemoved(items[i].url);
  // For a to b and b to a, going item by item would remove a, add b, remove b and add a, losing b.
  for (std::size_t i : renamed) context.noteAdded(result.output[i].url, items[i].isDirectory);
  return result;
}

std::expected<void, BatchStepError> RenameStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                        BatchRunner& runner) const {
  std::vector<BatchRenamePlan::Pair> pairs;
  for (const auto& change : changes) {
    // Blocked items carry no rename action and drop out here.
    if (change.action.kind() == BatchAction::Kind::rename) pairs.push_back({change.source, *change.action.text()});
  }
  BatchRenamePlan plan(std::move(pairs));
  if (plan.steps.empty()) return {};
  auto ran = runner.runRename(std::move(plan));
  // A failed run also hands over its operation, so renames finished before the error are still
  // journalled. The operation may be null.
  const auto& operation = ran ? *ran : ran.error().operation;
  if (operation) {
    std::vector<BatchJournal::Move> performed;
    auto completed = operation->completedRenames();
    performed.reserve(completed.size());
    for (auto& rename : completed) performed.push_back({std::move(rename.from), std::move(rename.to)});
    // Journals the collapsed moves rather than each one performed; if nothing remains, no entry is
    // added.
    auto net = BatchRenamePlan::collapse(performed);
    if (!net.empty()) runner.journal.entries.push_back(BatchJournal::Entry::renamed(std::move(net)));
  }
  // Returned only after journalling, or the partial work would go unrecorded.
  if (!ran) return std::unexpected(ran.error().error);
  return {};
}

}  // namespace sorvex
