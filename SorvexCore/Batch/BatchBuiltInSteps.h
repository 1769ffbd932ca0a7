#pragma once

#include <vector>

#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

// The built-in step kinds in registration order. The steps live above this area; the registry
// loads this table on its first use, so building it must not call the registry.
struct BatchBuiltInSteps {
  static std::vector<BatchStepDefinition> all();
};

}  // namespace sorvex
