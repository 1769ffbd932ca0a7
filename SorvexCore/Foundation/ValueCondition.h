#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/JSONValue.h"

namespace sorvex {

// The one rule of fields shown on a condition: the lenient text view of the value under `key`
// ("" when the key is missing or its value has no text) is exactly one of `accepted`.
bool valueConditionHolds(const JSONValue::Object& values, std::string_view key,
                         const std::vector<std::string>& accepted);

}  // namespace sorvex
