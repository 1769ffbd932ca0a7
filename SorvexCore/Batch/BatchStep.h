#pragma once

#include <expected>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchError.h"
#include "SorvexCore/Batch/BatchItem.h"

namespace sorvex {

class BatchContext;
class BatchRunner;

// A working step, made from parameter values by its kind's definition. Planning reads the disk
// only; execution changes it through the runner.
class BatchStep {
 public:
  virtual ~BatchStep() = default;

  // One line describing the configured step.
  virtual std::string summary() const = 0;
  virtual BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const = 0;
  // Receives only this step's actionable changes, in plan order, never an empty list, on the
  // batch thread (which it may block).
  virtual std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                                      BatchRunner& runner) const = 0;
};

}  // namespace sorvex
