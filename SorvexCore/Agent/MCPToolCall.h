#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "SorvexCore/Agent/AgentFence.h"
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
  // For the tools that move, rename, copy, trash, share or pack: true also for an item that holds
  // a hidden folder, which would be carried along with it.
  bool carriesHidden(std::string_view path) const { return MCPServer::carriesHidden(path, policy); }
  // What the reading operations judge the opened files and folders by.
  AgentFence fence() const { return AgentFence(policy); }

  static MCPToolOutcome hiddenRefusal(std::string_view path) {
    return MCPToolOutcome::failure(AgentFence::refusal(path));
  }
  template <class Error>
  static MCPToolOutcome failure(const Error& error) {
    return MCPToolOutcome::failure(MCPServer::describe(error));
  }
};

}  // namespace sorvex
