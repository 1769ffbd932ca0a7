// Hands the built-in table to the step registry before main, so that a program that plans batches
// knows the built-in kinds whether or not it starts the module registry. Nothing refers to this
// file: the build links it into each program that may plan batches (CMakeLists.txt names the
// symbol), and compiles it alone, so that no other program takes it in with the steps' code.
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/BatchSteps/BatchBuiltInSteps.h"

extern "C" {
extern const bool sorvex_built_in_steps_installed;
const bool sorvex_built_in_steps_installed =
    (sorvex::BatchStepRegistry::setBuiltInSource(&sorvex::BatchBuiltInSteps::all), true);
}
