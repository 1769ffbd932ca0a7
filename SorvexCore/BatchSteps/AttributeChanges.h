#pragma once

#include <expected>
#include <vector>

#include "SorvexCore/Batch/BatchError.h"
#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Batch/BatchRunner.h"

namespace sorvex {

// Carries the attribute changes out as one journalled operation: the execution of every step
// that plans them.
inline std::expected<void, BatchStepError> setAttributes(const std::vector<BatchPlannedChange>& changes,
                                                         BatchRunner& runner) {
  std::vector<BatchAttributeChange> attributes;
  for (const auto& change : changes) {
    if (const auto* attribute = change.action.attributeChange()) attributes.push_back(*attribute);
  }
  auto done = runner.setAttributes(attributes);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace sorvex
