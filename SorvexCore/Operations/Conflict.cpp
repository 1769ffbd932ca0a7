/*
 * Joins a failed item's last path component and its error's localized text.
 */
#include "SorvexCore/Operations/Conflict.h"

#include "SorvexCore/FileSystem/FileURL.h"

namespace sorvex {

std::string OperationItemError::description() const {
  return lastNamedComponent(url) + ": " + underlying.localizedDescription();
}

}  // namespace sorvex
