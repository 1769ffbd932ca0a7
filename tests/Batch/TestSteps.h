#pragma once

#include <memory>
#include <string>
#include <vector>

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

// The registered kinds whose name starts with the prefix, in registry order.
inline std::vector<std::string> registeredKinds(std::string_view prefix) {
  std::vector<std::string> kinds;
  for (const auto& definition : BatchStepRegistry::definitions()) {
    if (definition.kind.starts_with(prefix)) kinds.push_back(definition.kind);
  }
  return kinds;
}

}  // namespace sorvex::testing
