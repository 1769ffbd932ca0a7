/*
 * Small helpers shared by the step tests: they build step parameters, pick the changes worth
 * executing out of a plan, and reduce items to their paths.
 */
#pragma once

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/BatchThread.h"

namespace sorvex::testing {

inline BatchParams params(std::initializer_list<std::pair<const char*, JSONValue>> values) {
  BatchParams result;
  // A key given twice keeps its last value.
  for (const auto& [key, value] : values) result.insert_or_assign(key, value);
  return result;
}

// Keeps the plan's order and drops changes that must not run, such as conflicts, before they reach
// a step's execute.
inline std::vector<BatchPlannedChange> actionable(const BatchStepPlan& plan) {
  std::vector<BatchPlannedChange> changes;
  for (const auto& change : plan.changes) {
    if (change.isActionable()) changes.push_back(change);
  }
  return changes;
}

inline std::vector<std::filesystem::path> urls(const std::vector<BatchItem>& items) {
  std::vector<std::filesystem::path> result;
  for (const auto& item : items) result.push_back(item.url);
  return result;
}

}  // namespace sorvex::testing
