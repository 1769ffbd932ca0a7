#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "SorvexCore/Agent/AgentArgumentPaths.h"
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

  // A path argument made absolute against the base by its text alone (nothing on disk asked).
  std::string lexicalPath(std::string_view path) const { return AgentArgumentPaths::lexicalPath(path, base); }
  // A path argument in both its forms, against the base.
  AgentArgumentPath argument(std::string_view path) const { return AgentArgumentPaths::argument(path, base); }
  // What to hand the host for a path argument: the real path the fence judged (or, with no folder
  // hidden, the shown path); otherwise the failure text, the hidden-folder refusal when it lies in
  // a hidden folder (and, for a `carried` item, when it holds one), however links, mounts, moves or
  // length lead there.
  std::expected<std::string, std::string> judged(
      const AgentArgumentPath& path, AgentFence::Reach reach = AgentFence::Reach::place,
      AgentFence::Unresolvable describe = &AgentFence::unresolvable) const {
    return AgentArgumentPaths::judged(path, fence, reach, describe);
  }
  // What a tool that opens a file says of a path that leads to none: a link that cannot be
  // followed leads to nothing either.
  static std::string noSuchFile(std::string_view path, int error) {
    if (error == ELOOP) error = ENOENT;
    return AgentFence::unresolvable(path, error);
  }
  // Whether the fence refuses an absolute path, one the tool made, as hidden; for the tools that
  // move, rename, copy, trash, share or pack, `carried` refuses an item that holds a hidden folder.
  bool isHidden(std::string_view path, AgentFence::Reach reach = AgentFence::Reach::place) const {
    auto place = fence.admit(path, reach);
    return !place && place.error().hidden();
  }

  static MCPToolOutcome hiddenRefusal(std::string_view path) {
    return MCPToolOutcome::failure(AgentFence::refusal(path));
  }
  template <class Error>
  static MCPToolOutcome failure(const Error& error) {
    return MCPToolOutcome::failure(MCPServer::describe(error));
  }
};

}  // namespace sorvex
