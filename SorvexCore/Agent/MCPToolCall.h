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
  // The policy's hidden folders as the file system knows them now: every path of the call is
  // resolved and judged by it.
  AgentFence fence;

  MCPToolCall(std::string name, MCPToolArguments arguments, AgentPolicy policy, AgentAppState state,
              std::shared_ptr<AgentHost> host, std::string base)
      : name(std::move(name)),
        arguments(std::move(arguments)),
        policy(std::move(policy)),
        state(std::move(state)),
        host(std::move(host)),
        base(std::move(base)),
        fence(this->policy) {}

  std::string resolve(std::string_view path) const { return MCPServer::resolve(path, base); }
  // What to hand the host for a resolved path: the real path the fence judged, or the path itself
  // when no folder is hidden and it cannot be resolved; none when it lies in a hidden folder (and,
  // for a `carried` item, when it holds one), however links, mounts or length lead there.
  std::optional<std::string> judged(std::string_view path, AgentFence::Reach reach = AgentFence::Reach::place) const {
    return MCPServer::judged(path, fence, reach);
  }
  bool isHidden(std::string_view path) const { return !judged(path); }
  // For the tools that move, rename, copy, trash, share or pack: true also for an item that holds
  // a hidden folder, which would be carried along with it.
  bool carriesHidden(std::string_view path) const { return !judged(path, AgentFence::Reach::carried); }

  static MCPToolOutcome hiddenRefusal(std::string_view path) {
    return MCPToolOutcome::failure(AgentFence::refusal(path));
  }
  template <class Error>
  static MCPToolOutcome failure(const Error& error) {
    return MCPToolOutcome::failure(MCPServer::describe(error));
  }
};

}  // namespace sorvex
