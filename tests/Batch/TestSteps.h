#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"

namespace sorvex::testing {

// A step that plans nothing and remembers the parameters it was made with.
class ParamsStep : public BatchStep {
 public:
  explicit ParamsStep(BatchParams params) : params(std::move(params)) {}
  std::string summary() const override { return "params"; }
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override { return {{}, items, {}}; }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>&, BatchRunner&) const override {
    return {};
  }
  BatchParams params;
};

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
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override {
    BatchStepPlan result;
    const auto* scripted = params_.contains("changes") ? params_.at("changes").ifArray() : nullptr;
    for (std::size_t index = 0; index < items.size(); ++index) {
      const auto& item = items[index];
      if (!scripted || index >= scripted->size() || !(*scripted)[index].ifObject() ||
          (*scripted)[index].ifObject()->empty()) {
        result.output.push_back(item);
        continue;
      }
      const auto& change = *(*scripted)[index].ifObject();
      auto status = statusOf(paramString(change, "status", "ok"), paramString(change, "message", ""));
      auto action = paramString(change, "action", "none");
      auto to = item.url.parent_path() / paramString(change, "to", item.name());
      std::optional<std::filesystem::path> origin = item.origin;
      if (paramBool(change, "noOrigin", false)) origin.reset();
      BatchAction planned = action == "move"    ? BatchAction::move(to)
                            : action == "trash"  ? BatchAction::trash()
                            : action == "create" ? BatchAction::create()
                                                 : BatchAction::none();
      auto resultURL = action == "move" || action == "create" ? std::optional(to) : std::nullopt;
      result.changes.emplace_back(origin, item.url, resultURL, planned, paramString(change, "detail", ""), status);
      result.output.push_back(action == "move" ? item.moved(to) : item);
    }
    if (paramBool(params_, "drop", false)) result.output.clear();
    if (params_.contains("error")) result.error = paramString(params_, "error", "");
    return result;
  }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>&, BatchRunner&) const override {
    return {};
  }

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

// The registered kinds whose name starts with the prefix, in registry order.
inline std::vector<std::string> registeredKinds(std::string_view prefix) {
  std::vector<std::string> kinds;
  for (const auto& definition : BatchStepRegistry::definitions()) {
    if (definition.kind.starts_with(prefix)) kinds.push_back(definition.kind);
  }
  return kinds;
}

}  // namespace sorvex::testing
