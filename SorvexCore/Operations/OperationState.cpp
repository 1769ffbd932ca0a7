/*
 * Reduces an operation's raw counters to a single completed share.
 */
#include "SorvexCore/Operations/OperationState.h"

#include <algorithm>

namespace sorvex {

double OperationProgress::fraction() const {
  double value = 0;
  if (totalBytes > 0) {
    // Casting before dividing matters: 50 of 200 gives 0.25, where integer division would give 0.
    value = static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
  } else if (totalItems > 0) {
    value = static_cast<double>(completedItems) / static_cast<double>(totalItems);
  }
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace sorvex
