#include "Support/OwnMountNamespace.h"

namespace {

// Before main: the program's tests share one mount table, no other program's.
[[maybe_unused]] const bool ownMounts = sorvex::testing::ownMountNamespace();

}  // namespace
