/*
 * Hashes a choice from the same two strings its equality compares, and shows a field without a
 * condition whatever the parameters hold.
 */
#include "SorvexCore/Batch/BatchStepDefinition.h"

#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Foundation/ValueCondition.h"

namespace sorvex {

std::size_t BatchField::Choice::hash() const {
  std::size_t seed = std::hash<std::string>{}(value);
  hashCombine(seed, std::hash<std::string>{}(title));
  return seed;
}

bool BatchField::isVisible(const BatchParams& params) const {
  return !visibleWhen || valueConditionHolds(params, visibleWhen->key, visibleWhen->values);
}

}  // namespace sorvex
