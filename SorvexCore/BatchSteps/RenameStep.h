#pragma once

#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/BatchSteps/RenameRule.h"

namespace sorvex {

// Renames the items that reach it by a rule list: planned against the batch's planned folder
// state, carried out as one two-phase batch rename.
class RenameStep : public BatchStep {
 public:
  explicit RenameStep(std::vector<RenameRule> rules) : rules_(std::move(rules)) {}

  const std::vector<RenameRule>& rules() const { return rules_; }

  // The enabled rules described and joined by ", ", or "No rules".
  std::string summary() const override;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  // Journals what the rename did whatever its end, then passes an error on.
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  std::vector<RenameRule> rules_;
};

}  // namespace sorvex
