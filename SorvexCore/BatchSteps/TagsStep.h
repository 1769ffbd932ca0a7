#pragma once

#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

// Adds, removes or sets the items' tags; run as one attribute change, journalled for undo.
class TagsStep : public BatchStep {
 public:
  // "mode" ("add", "remove", "replace"; anything else adds) and "tags", a comma-separated list.
  explicit TagsStep(const BatchParams& params);

  const std::string& mode() const { return mode_; }
  const std::vector<std::string>& tags() const { return tags_; }

  std::string summary() const override;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  std::string mode_;
  std::vector<std::string> tags_;
};

}  // namespace sorvex
