#pragma once

#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Executable.h"

// Benchmarks run from the build's bench folder: the supervisor of their contained runs is in its
// bin folder beside it, which the library, never installed from here, does not look in by itself.
namespace sorvex::bench {

inline const bool kSupervisorNamed = [] {
  if (auto executable = executablePath()) ContainedRun::useSupervisorIn(executable->parent_path().parent_path() / "bin");
  return true;
}();

}  // namespace sorvex::bench
