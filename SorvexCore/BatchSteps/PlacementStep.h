#pragma once

#include <string>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

// Puts items elsewhere: into subfolders named by a pattern (`sort`), or into one folder whose
// path may hold pattern tokens. Planned against the planned folder state, run as one transfer.
class PlacementStep : public BatchStep {
 public:
  PlacementStep(bool sort, BatchParams params) : sort_(sort), p_(std::move(params)) {}

  bool sort() const { return sort_; }
  const BatchParams& params() const { return p_; }
  // The folder pattern the items are placed by.
  std::string pattern() const;

  std::string summary() const override;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  std::string text(std::string_view key, std::string fallback) const;

  bool sort_;
  BatchParams p_;
};

}  // namespace sorvex
