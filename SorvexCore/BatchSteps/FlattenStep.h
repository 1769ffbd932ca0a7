#pragma once

#include <string>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

// Moves the files below each marked folder up into it, so that later steps see the files
// themselves. The emptied subfolders stay.
class FlattenStep : public BatchStep {
 public:
  explicit FlattenStep(const BatchParams& params);

  const std::string& onConflict() const { return onConflict_; }
  bool includeHidden() const { return includeHidden_; }

  std::string summary() const override;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  std::string onConflict_;
  bool includeHidden_ = false;
};

}  // namespace sorvex
