#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolArguments.h"
#include "SorvexCore/Agent/MCPToolOutcome.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// Everything a module's tool handler receives for one call.
struct MCPToolCall {
  std::string name;
  MCPToolArguments arguments;
  AgentPolicy policy;
  AgentAppState state;  // taken as the call began, without entries
  std::shared_ptr<AgentHost> host;
  std::string base;  // relative paths resolve here

  MCPToolCall(std::string name, MCPToolArguments arguments, AgentPolicy policy, AgentAppState state,
              std::shared_ptr<AgentHost> host, std::string base)
      : name(std::move(name)),
        arguments(std::move(arguments)),
        policy(std::move(policy)),
        state(std::move(state)),
        host(std::move(host)),
        base(std::move(base)) {}

  std::string resolve(std::string_view path) const { return MCPServer::resolve(path, base); }
  // True also for a link that leads into a hidden folder.
  bool isHidden(std::string_view path) const { return policy.isExcluded(path, true); }

  static MCPToolOutcome hiddenRefusal(std::string_view path) {
    return MCPToolOutcome::failure(std::string(path) +
                                   " is in a folder the user has hidden from AI agents; it cannot be listed, read, "
                                   "entered or changed.");
  }
  template <class Error>
  static MCPToolOutcome failure(const Error& error) {
    return MCPToolOutcome::failure(MCPServer::describe(error));
  }
};

}  // namespace sorvex
