/*
 * Compares the text of one entry exactly with a list, so an absent key passes when the list holds
 * an empty string.
 */
#include "SorvexCore/Foundation/ValueCondition.h"

#include <algorithm>

namespace sorvex {

bool valueConditionHolds(const JSONValue::Object& values, std::string_view key,
                         const std::vector<std::string>& accepted) {
  std::string text;
  if (auto found = values.find(key); found != values.end()) text = found->second.string().value_or("");
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

}  // namespace sorvex
