#include "SorvexCore/Batch/BatchBuiltInSteps.h"

namespace sorvex {

std::vector<BatchStepDefinition> BatchBuiltInSteps::all() { return {}; }

}  // namespace sorvex
