/*
 * Words the error that ended a batch step and picks out the operation engine's user cancellation.
 */
#include "SorvexCore/Batch/BatchError.h"

namespace sorvex {

std::string BatchError::localizedDescription() const {
  if (kind_ == Kind::cancelled) return "Cancelled";
  return title_ + " failed: " + message_;
}

std::string localizedDescription(const BatchStepError& error) {
  if (auto* batch = std::get_if<BatchError>(&error)) return batch->localizedDescription();
  return std::get<OperationError>(error).localizedDescription();
}

// False for a cancelled BatchError; BatchPipeline::execute asks the runner about that one.
bool isUserCancellation(const BatchStepError& error) {
  auto* operation = std::get_if<OperationError>(&error);
  return operation && operation->isCancellation();
}

}  // namespace sorvex
