#pragma once

#include <optional>
#include <string>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

class BatchContext;

// Sets or shifts dates, sets permissions and flags, removes extended attributes; run as one
// attribute change, journalled for undo. Keeps its parameters and reads them when asked.
class AttributesStep : public BatchStep {
 public:
  explicit AttributesStep(BatchParams params) : p_(std::move(params)) {}

  const BatchParams& params() const { return p_; }

  std::string summary() const override;
  // Why the parameters cannot be used; none when they can.
  std::optional<std::string> validate(const BatchContext& context) const;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  std::string text(std::string_view key, std::string fallback) const;

  BatchParams p_;
};

}  // namespace sorvex
