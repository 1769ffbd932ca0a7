// Prints the kinds of the step registry, one a line, and plans a step of the first. The build
// links it straight against the core's archive, without the library target's own link options,
// as a program of another build would be.
#include <cstdio>

#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/Batch/BatchStepSpec.h"

int main() {
  const auto definitions = sorvex::BatchStepRegistry::definitions();
  for (const auto& definition : definitions) std::printf("%s\n", definition.kind.c_str());
  if (definitions.empty()) return 1;
  return sorvex::BatchStepRegistry::makeStep(sorvex::BatchStepSpec(definitions.front().kind)) ? 0 : 2;
}
