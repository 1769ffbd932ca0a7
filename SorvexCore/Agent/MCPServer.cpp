/*
 * Builds the refusal text for read-only agent mode.
 */
#include "SorvexCore/Agent/MCPServer.h"

namespace sorvex {

std::string MCPServer::readOnlyRefusal(std::string_view subject) {
  // `subject` is copied in unchanged, so it must fit before "is not allowed".
  return "Sorvex is in read-only agent mode: " + std::string(subject) +
         " is not allowed. The user can change this in Settings \u203a AI Agents.";
}

}  // namespace sorvex
