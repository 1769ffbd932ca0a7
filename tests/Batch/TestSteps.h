/*
 * Gives batch tests small steps with foreseeable plans, and the definitions that make those steps
 * from parameters. A step's plan() turns the incoming items into changes and into the output items
 * that go on to the next step; its execute() then either does nothing or passes the changes to a
 * BatchRunner. The moving and copying steps also record their planned effects in the BatchContext,
 * because the disk stays as it is while planning. The definition functions wrap a step type in a
 * factory, so a step can be made from a BatchParams value alone.
 */
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"

namespace sorvex::testing {

// A step that plans nothing and remembers the parameters it was made with.
class ParamsStep : public BatchStep {
 public:
  explicit ParamsStep(BatchParams params) : params(std::move(params)) {}
  std::string summary() const override { return "params"; }
  // Passes the items through as the output, with no changes and no error, so a step after this one
  // sees the same input.
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override { return {{}, items, {}}; }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>&, BatchRunner&) const override {
    return {};
  }
  // Public, so a test that casts a made step back to this type can read which parameters reached
  // the factory.
  BatchParams params;
};

// The defaults are only stored in the definition. The factory copies whatever parameters it is
// called with and does not merge the defaults in.
inline BatchStepDefinition paramsDefinition(std::string kind, std::string title, BatchParams defaults = {}) {
  return BatchStepDefinition{
      .kind = std::move(kind),
      .title = std::move(title),
      .help = "Test step.",
      .fields = {},
      .defaults = std::move(defaults),
      .isReversible = true,
      .needsConfirmation = false,
      .make = [](const BatchParams& params) { return std::make_unique<ParamsStep>(params); },
  };
}

// Plans what its parameters say, one scripted change per item in order: "changes" is a list of
// {"status", "message", "action" ("none", "move", "trash", "create"), "to" (a name beside the
// item), "detail"}; items past the list get no change. "error" is the step's error; "drop"
// leaves every item out of the output.
class ScriptStep : public BatchStep {
 public:
  explicit ScriptStep(BatchParams params) : params_(std::move(params)) {}
  std::string summary() const override { return paramString(params_, "summary", ""); }
  // Pairs items and script entries by index. For the item /t/a.txt, the entry {"action": "move",
  // "to": "b.txt"} plans a move to /t/b.txt and passes on the item at that path.
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override {
    BatchStepPlan result;
    // Stays null when "changes" is missing or is not a list; the loop then passes every item
    // through without a change.
    const auto* scripted = params_.contains("changes") ? params_.at("changes").ifArray() : nullptr;
    for (std::size_t index = 0; index < items.size(); ++index) {
      const auto& item = items[index];
      // The order of these tests matters: the list and the index are checked before the entry is
      // read. An entry that is not an object, or is an empty one, skips its item, which lets a
      // script leave a gap before a later change.
      if (!scripted || index >= scripted->size() || !(*scripted)[index].ifObject() ||
          (*scripted)[index].ifObject()->empty()) {
        result.output.push_back(item);
        continue;
      }
      const auto& change = *(*scripted)[index].ifObject();
      auto status = statusOf(paramString(change, "status", "ok"), paramString(change, "message", ""));
      auto action = paramString(change, "action", "none");
      // Without "to" the target is the item's own path. An absolute "to" replaces the folder
      // altogether, as joining paths does.
      auto to = item.url.parent_path() / paramString(change, "to", item.name());
      // The further key "noOrigin" clears the origin, for a change that belongs to no item the
      // batch started from.
      std::optional<std::filesystem::path> origin = item.origin;
      if (paramBool(change, "noOrigin", false)) origin.reset();
      // An unknown action name ends up as none, without an error.
      BatchAction planned = action == "move"    ? BatchAction::move(to)
                            : action == "trash"  ? BatchAction::trash()
                            : action == "create" ? BatchAction::create()
                                                 : BatchAction::none();
      // Only a move or a create has a resulting path; for the other actions "to" has no effect.
      auto resultURL = action == "move" || action == "create" ? std::optional(to) : std::nullopt;
      result.changes.emplace_back(origin, item.url, resultURL, planned, paramString(change, "detail", ""), status);
      // Only a move changes what the next step sees. A trashed item still goes on, and a created
      // path is not added to the output.
      result.output.push_back(action == "move" ? item.moved(to) : item);
    }
    // Clears the output alone; the changes planned above stay in the result.
    if (paramBool(params_, "drop", false)) result.output.clear();
    // The mere presence of the key sets an error, even if its text is empty. Changes and output
    // are kept beside it.
    if (params_.contains("error")) result.error = paramString(params_, "error", "");
    return result;
  }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>&, BatchRunner&) const override {
    return {};
  }

  // Unknown names count as ok. The message is dropped for ok and unchanged, which carry none.
  static BatchChangeStatus statusOf(const std::string& name, std::string message) {
    if (name == "unchanged") return BatchChangeStatus::unchanged();
    if (name == "warning") return BatchChangeStatus::warning(std::move(message));
    if (name == "conflict") return BatchChangeStatus::conflict(std::move(message));
    if (name == "invalid") return BatchChangeStatus::invalid(std::move(message));
    return BatchChangeStatus::ok();
  }

 private:
  BatchParams params_;
};

// The flag goes into the definition only; the step made by the factory does not know it.
inline BatchStepDefinition scriptDefinition(std::string kind, std::string title, bool isReversible = true) {
  return BatchStepDefinition{
      .kind = std::move(kind),
      .title = std::move(title),
      .help = "Scripted test step.",
      .fields = {},
      .defaults = {},
      .isReversible = isReversible,
      .needsConfirmation = false,
      .make = [](const BatchParams& params) { return std::make_unique<ScriptStep>(params); },
  };
}

// A step whose changes are copies and moves, run as the runner's transfers.
class TransferStep : public BatchStep {
 public:
  // Subclasses supply summary() and plan(). The runner does all the work on disk, and of its
  // result only the error is passed on.
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override {
    if (auto done = runner.transfer(changes); !done) return std::unexpected(done.error());
    return {};
  }
};

// Moves each item into the subfolder "folder" of its own folder (created by the move), at a
// free name.
class MoveIntoStep : public TransferStep {
 public:
  explicit MoveIntoStep(BatchParams params) : folder_(paramString(params, "folder", "Sorted")) {}
  std::string summary() const override { return "into " + folder_; }
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override {
    BatchStepPlan result;
    // Holds the names given out during this call, so two items cannot be planned onto one target.
    std::unordered_set<std::string> reserved;
    for (const auto& item : items) {
      // With the folder "Sorted", /t/a.txt is aimed at /t/Sorted/a.txt. The name is reserved under
      // the context's own key form, not as the raw path.
      auto target = context.uniqueURL(item.url.parent_path() / folder_ / item.name(), reserved);
      reserved.insert(BatchContext::reservationKey(target));
      // Nothing has moved on disk yet, so the context has to be told that the old path goes and
      // the new one appears.
      context.noteRemoved(item.url);
      context.noteAdded(target, item.isDirectory);
      result.changes.emplace_back(item.origin, item.url, target, BatchAction::move(target), "into " + folder_,
                                  BatchChangeStatus::ok());
      // The next step must plan with the new path, since the move will have run by then.
      result.output.push_back(item.moved(target));
    }
    return result;
  }

 private:
  std::string folder_;
};

// Copies each item into the folder "to" (absolute; created by the copy).
class CopyToStep : public TransferStep {
 public:
  // "follow": the copies go on to the next step, not the items copied.
  explicit CopyToStep(BatchParams params)
      : to_(paramString(params, "to", "/nowhere")), follow_(paramBool(params, "follow", false)) {}
  std::string summary() const override { return "copy to " + to_; }
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override {
    BatchStepPlan result;
    for (const auto& item : items) {
      // No reserved names are passed here; noteAdded() below is what tells the context about the
      // targets of earlier items.
      auto target = context.uniqueURL(std::filesystem::path(to_) / item.name(), {});
      // There is no noteRemoved() to match, because a copy leaves its source in place.
      context.noteAdded(target, item.isDirectory);
      result.changes.emplace_back(item.origin, item.url, target, BatchAction::copy(target), "copy",
                                  BatchChangeStatus::ok());
      result.output.push_back(follow_ ? item.moved(target) : item);
    }
    return result;
  }

 private:
  std::string to_;
  bool follow_;
};

// Sets the permission bits "mode" of every item.
class AttributesStep : public BatchStep {
 public:
  // The mode is a plain number, so JSON text has to give it in decimal: 420 stands for 0644.
  explicit AttributesStep(BatchParams params) : mode_(paramInt(params, "mode", 0600)) {}
  std::string summary() const override { return "mode"; }
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override {
    BatchStepPlan result;
    for (const auto& item : items) {
      BatchAttributeChange change;
      change.url = item.url;
      change.permissions = mode_;
      // There is no resulting path, as the item stays where it is; the same item is then passed
      // on.
      result.changes.emplace_back(item.origin, item.url, std::nullopt, BatchAction::attributes(change), "mode",
                                  BatchChangeStatus::ok());
      result.output.push_back(item);
    }
    return result;
  }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override {
    std::vector<BatchAttributeChange> attributeChanges;
    // Each change must carry an attributes action, as those from plan() do, because the pointer is
    // dereferenced unchecked.
    for (const auto& change : changes) attributeChanges.push_back(*change.action.attributeChange());
    if (auto done = runner.setAttributes(attributeChanges); !done) return std::unexpected(done.error());
    return {};
  }

 private:
  std::int64_t mode_;
};

// Step must be constructible from BatchParams. The captureless factory gets the type from the
// template argument, so one function serves all such steps.
template <class Step>
BatchStepDefinition stepDefinition(std::string kind, std::string title, bool isReversible = true) {
  return BatchStepDefinition{
      .kind = std::move(kind),
      .title = std::move(title),
      .help = "Test step.",
      .fields = {},
      .defaults = {},
      .isReversible = isReversible,
      .needsConfirmation = false,
      .make = [](const BatchParams& params) { return std::make_unique<Step>(params); },
  };
}

// The registered kinds whose name starts with the prefix, in registry order.
inline std::vector<std::string> registeredKinds(std::string_view prefix) {
  std::vector<std::string> kinds;
  for (const auto& definition : BatchStepRegistry::definitions()) {
    // An empty prefix matches every registered kind.
    if (definition.kind.starts_with(prefix)) kinds.push_back(definition.kind);
  }
  return kinds;
}

}  // namespace sorvex::testing
