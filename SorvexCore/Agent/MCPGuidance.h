#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// What the MCP server gives an agent to go by besides its tools: the instructions of "initialize",
// the prompts and the list of resources. Fixed texts, but for what the agent policy adds to the
// instructions; the resources' contents are the server's (MCPServer::readResource).
class MCPGuidance {
 public:
  MCPGuidance() = delete;

  // The "instructions" of "initialize": the base text, then read-only mode and hidden folders.
  static std::string instructions(const AgentPolicy& policy);
  // What "prompts/list" offers, in order.
  static const nlohmann::json& prompts();
  // The answer of "prompts/get"; none for a name that is not one of the three prompts.
  static std::optional<nlohmann::json> prompt(std::string_view name, const nlohmann::json& arguments);
  // What "resources/list" offers, in order.
  static const nlohmann::json& resources();
};

}  // namespace sorvex
