#include "SorvexCore/Operations/Conflict.h"

namespace sorvex {

std::string OperationItemError::description() const {
  return url.filename().string() + ": " + underlying.localizedDescription();
}

}  // namespace sorvex
