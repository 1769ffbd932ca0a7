#pragma once

#include <expected>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchError.h"
#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Batch/BatchRunner.h"

namespace sorvex {

// The parts of an attribute step's summary or note, as one line: "a, b, c".
inline std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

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
