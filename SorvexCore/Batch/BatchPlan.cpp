/*
 * Works out what a pipeline would do and answers questions about that preview. `plan` hands each
 * step the items the step before it put out, with one BatchContext shared by them, and `makeRows`
 * then regroups the steps' changes by the item they began with. Severity lives in the rows while
 * errors and single changes live in the steps, so `canRun` has to look at both. The counts and
 * texts are derived again at each call and follow later edits of the plan's fields.
 */
#include "SorvexCore/Batch/BatchPlan.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

// Only the order of the ranks matters, for `raise`. A new kind needs a case here, or it falls
// through to 0 and can never raise a row's status.
int severityRank(const BatchChangeStatus& status) {
  switch (status.kind()) {
    case BatchChangeStatus::Kind::unchanged: return 0;
    case BatchChangeStatus::Kind::ok: return 1;
    case BatchChangeStatus::Kind::warning: return 2;
    case BatchChangeStatus::Kind::conflict: return 3;
    case BatchChangeStatus::Kind::invalid: return 4;
  }
  return 0;
}

// Among equally severe statuses the first one stays.
void raise(BatchChangeStatus& current, const BatchChangeStatus& candidate) {
  if (severityRank(candidate) > severityRank(current)) current = candidate;
}

// Zero takes the plural ("0 changes", "1 change"). Only an "s" is added, so the noun must have a
// regular plural.
std::string counted(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::size_t hashOfOptionalPath(const std::optional<std::filesystem::path>& path) {
  // The seed keeps a missing path apart from an empty one.
  std::size_t seed = path ? 1 : 0;
  if (path) hashCombine(seed, std::filesystem::hash_value(*path));
  return seed;
}

}  // namespace

// Covers the same fields as the defaulted equality, so equal rows hash equal. Equality picks up a
// new field by itself; this list has to be extended by hand.
std::size_t BatchPlan::Row::hash() const {
  std::size_t seed = hashOfOptionalPath(origin);
  hashCombine(seed, std::hash<std::string>{}(item));
  hashCombine(seed, std::hash<std::string>{}(result));
  hashCombine(seed, std::hash<std::string>{}(notes));
  hashCombine(seed, status.hash());
  hashCombine(seed, hashOfOptionalPath(finalURL));
  return seed;
}

BatchPlan BatchPipeline::plan(const std::vector<BatchItem>& items, const std::optional<std::filesystem::path>& base,
                              const std::function<bool()>& isCancelled) const {
  BatchContext context(base, items, isCancelled);
  std::vector<BatchItem> current = items;
  std::vector<BatchPlan::StepPlan> stepPlans;
  for (const auto& spec : steps) {
    if (!spec.enabled) continue;
    // Asked between steps; a step under way can only learn of it through the context. The rows are
    // still made from the steps planned so far, and nothing in the plan marks it as cut short.
    if (isCancelled && isCancelled()) break;
    auto definition = BatchStepRegistry::definition(spec.kind);
    if (!definition || !definition->make) {
      // `current` stays as it is, so the later steps are still previewed as if this one were
      // absent. The error alone makes `canRun` false.
      stepPlans.push_back({spec, spec.kind, "", {}, "Unknown step kind \"" + spec.kind + "\""});
      continue;
    }
    auto step = definition->make(mergedParams(definition->defaults, spec.params));
    auto planned = step->plan(current, context);
    stepPlans.push_back({spec, spec.title(), step->summary(), std::move(planned.changes), std::move(planned.error)});
    current = std::move(planned.output);
  }
  BatchPlan plan;
  plan.base = base;
  plan.items = items;
  // Must come before the moves below, which empty `stepPlans` and `current`.
  plan.rows = BatchPlan::makeRows(base, items, stepPlans, current);
  plan.steps = std::move(stepPlans);
  plan.output = std::move(current);
  return plan;
}

std::vector<BatchPlan::Row> BatchPlan::makeRows(const std::optional<std::filesystem::path>& base,
                                                const std::vector<BatchItem>& items,
                                                const std::vector<StepPlan>& steps,
                                                const std::vector<BatchItem>& output) {
  // Keyed by the standardized path's bytes: standardizing has already made equal URLs equal text.
  std::vector<std::filesystem::path> origins;
  // Holds pointers into `steps`, which stay valid because nothing here changes it. The map has no
  // order of its own, so `origins` keeps the order in which paths were first seen.
  std::unordered_map<std::string, std::vector<const BatchPlannedChange*>> filed;
  auto fileOrigin = [&](const std::filesystem::path& origin) -> std::vector<const BatchPlannedChange*>& {
    auto standardized = standardizedPath(origin);
    auto [found, inserted] = filed.try_emplace(standardized.native());
    if (inserted) origins.push_back(std::move(standardized));
    return found->second;
  };
  // Filing the items first gives each a row even when no step touches it, in input order. Items
  // with the same origin share one row, so there can be fewer rows than items.
  for (const auto& item : items) fileOrigin(item.origin);

  std::vector<const BatchPlannedChange*> creating;
  for (const auto& step : steps) {
    for (const auto& change : step.changes) {
      if (change.origin) {
        fileOrigin(*change.origin).push_back(&change);
      } else {
        creating.push_back(&change);
      }
    }
  }

  std::unordered_map<std::string, std::filesystem::path> finalLocations;
  for (const auto& item : output) finalLocations.insert_or_assign(standardizedPath(item.origin).native(), item.url);

  std::vector<Row> rows;
  rows.reserve(origins.size() + creating.size());
  for (const auto& origin : origins) {
    // The lookup cannot fail: a path enters `origins` only when its key enters `filed`.
    const auto& changes = filed.find(origin.native())->second;
    Row row;
    row.origin = origin;
    row.item = display(origin, base);
    bool trashed = false;
    std::vector<std::string> notes;
    for (const auto* change : changes) {
      raise(row.status, change->status);
      if (!change->detail.empty()) notes.push_back(change->detail);
      // A blocked trash does not count, so the row goes on to show where the item would be.
      if (change->action.kind() == BatchAction::Kind::trash && !change->status.isBlocking()) trashed = true;
    }
    std::optional<std::filesystem::path> finalURL;
    // The pipeline's output decides first. An item missing from it takes the result of its last
    // change other than a trash, and one without changes stays at its origin. With trash changes
    // alone there is no final place.
    if (auto found = finalLocations.find(origin.native()); found != finalLocations.end()) {
      finalURL = found->second;
    } else if (auto last = std::find_if(changes.rbegin(), changes.rend(),
                                        [](const BatchPlannedChange* change) {
                                          return change->action.kind() != BatchAction::Kind::trash;
                                        });
               last != changes.rend()) {
      finalURL = (*last)->result;
    } else if (changes.empty()) {
      finalURL = origin;
    }
    for (std::size_t index = 0; index < notes.size(); ++index) {
      if (index > 0) row.notes += "; ";
      row.notes += notes[index];
    }
    // Trash wins over any place found above, and `finalURL` stays empty.
    if (trashed) {
      row.result = "(moved to Trash)";
    } else {
      if (finalURL) row.result = display(*finalURL, base);
      row.finalURL = std::move(finalURL);
    }
    rows.push_back(std::move(row));
  }

  std::unordered_map<std::string, std::size_t> createdRows;
  for (const auto* change : creating) {
    auto key = standardizedPath(change->result).native();
    // A second change creating the same path adds no row: it can only raise the status, and its
    // detail is not shown. Two steps making one folder thus count as one item.
    if (auto found = createdRows.find(key); found != createdRows.end()) {
      raise(rows[found->second].status, change->status);
      continue;
    }
    // Read before the push, the size is the index of the row about to be added.
    createdRows.emplace(key, rows.size());
    rows.push_back(Row{std::nullopt, "", display(change->result, base), change->detail, change->status, change->result});
  }
  return rows;
}

std::string BatchPlan::display(const std::filesystem::path& url, const std::optional<std::filesystem::path>& base) {
  return BatchContext::display(url, base);
}

std::size_t BatchPlan::conflicts() const {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.status.isBlocking(); }));
}

std::size_t BatchPlan::warnings() const {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.status.isWarning(); }));
}

// Counts changes, not rows: an item renamed by one step and moved by another counts twice.
std::size_t BatchPlan::changeCount() const {
  std::size_t count = 0;
  for (const auto& step : steps) {
    count += static_cast<std::size_t>(std::count_if(step.changes.begin(), step.changes.end(),
                                                    [](const BatchPlannedChange& change) { return change.isActionable(); }));
  }
  return count;
}

std::vector<std::string> BatchPlan::stepErrors() const {
  std::vector<std::string> errors;
  for (const auto& step : steps) {
    if (step.error) errors.push_back(step.title + ": " + *step.error);
  }
  return errors;
}

// One failed step bars the whole plan, and so does a plan with nothing to do.
bool BatchPlan::canRun() const { return conflicts() == 0 && stepErrors().empty() && changeCount() > 0; }

bool BatchPlan::hasIrreversibleChanges() const {
  for (const auto& step : steps) {
    auto definition = BatchStepRegistry::definition(step.spec.kind);
    // An unknown kind is passed over; its step plan has no changes anyway.
    if (!definition || definition->isReversible) continue;
    if (std::any_of(step.changes.begin(), step.changes.end(),
                    [](const BatchPlannedChange& change) { return change.isActionable(); })) {
      return true;
    }
  }
  return false;
}

std::string BatchPlan::summary() const {
  std::vector<std::string> parts{counted(itemCount(), "item")};
  auto conflictCount = conflicts();
  auto warningCount = warnings();
  if (conflictCount > 0) parts.push_back(counted(conflictCount, "conflict"));
  if (warningCount > 0) parts.push_back(counted(warningCount, "warning"));
  // Changes are counted only when nothing needs attention: three rows, one of them blocking, under
  // two steps give "3 items · 1 conflict · 2 steps".
  if (conflictCount == 0 && warningCount == 0) parts.push_back(counted(changeCount(), "change"));
  parts.push_back(counted(steps.size(), "step"));
  std::string text;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) text += " \u00B7 ";
    text += parts[index];
  }
  return text;
}

std::string BatchPlan::report() const {
  std::string text = summary() + "\n";
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const auto& step = steps[index];
    text += "\n" + std::to_string(index + 1) + ". " + step.title;
    if (!step.summary.empty()) text += " (" + step.summary + ")";
    text += "\n";
    // A failed step shows its error in place of its changes.
    if (step.error) {
      text += "   Error: " + *step.error + "\n";
      continue;
    }
    std::size_t listed = 0;
    for (const auto& change : step.changes) {
      if (change.status.kind() == BatchChangeStatus::Kind::unchanged) continue;
      ++listed;
      auto source = display(change.source, base);
      auto result = display(change.result, base);
      text += "   " + source;
      // Compares the displayed texts, so a change that leaves the path alone shows it once.
      if (result != source) text += " \u2192 " + result;
      if (!change.detail.empty()) text += "  [" + change.detail + "]";
      if (change.status.kind() != BatchChangeStatus::Kind::ok) text += "  \u26A0\uFE0E " + change.status.label();
      text += "\n";
    }
    if (listed == 0) text += "   No changes\n";
    // With five changes, two of them unchanged, `listed` is 3 and the line says "(2 unchanged)".
    // If all five are unchanged, it follows "No changes".
    if (auto unchanged = step.changes.size() - listed; unchanged > 0) {
      text += "   (" + std::to_string(unchanged) + " unchanged)\n";
    }
  }
  return text;
}

}  // namespace sorvex
