#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Agent/MCPAnswer.h"
#include "SorvexCore/Agent/MCPToolCall.h"
#include "SorvexCore/Agent/MCPToolOutcome.h"
#include "SorvexCore/Scripting/ScriptPanelSide.h"

namespace sorvex {

class MCPModuleTools;

// One built-in tool call after the frame's checks: the call, its side, how it reports, and the
// shared steps of reading arguments. Shared by the closures that wait for host operations.
struct MCPToolContext {
  MCPToolCall call;
  ScriptPanelSide side;
  std::function<void(MCPToolOutcome)> done;
  std::shared_ptr<MCPModuleTools> modules;
  std::weak_ptr<const void> server;  // expires with the server

  const MCPToolArguments& arguments() const { return call.arguments; }
  const AgentPolicy& policy() const { return call.policy; }
  const AgentAppState& state() const { return call.state; }
  AgentHost& host() const { return *call.host; }

  void fail(std::string text) const { done(MCPToolOutcome::failure(std::move(text))); }
  void refuseHidden(std::string_view path) const { done(MCPToolCall::hiddenRefusal(path)); }
  void report(nlohmann::json object, std::optional<std::string> text = std::nullopt) const {
    done(MCPToolOutcome::json(std::move(object), std::move(text)));
  }
  void reportValue(MCPAnswer::Value value) const { done(MCPToolOutcome::json(std::move(value.object), std::move(value.lists))); }
  // The host failure, or `success` with the value.
  template <class T, class Success>
  void onHost(const std::expected<T, ScriptHostError>& result, Success&& success) const {
    if (!result) return done(MCPToolCall::failure(result.error()));
    if constexpr (std::is_void_v<T>) {
      success();
    } else {
      success(*result);
    }
  }

  // A text the tool needs; none after reporting it missing, or holding a NUL where a path or a
  // command line is expected.
  std::optional<std::string> require(std::string_view key) const;
  // An optional text; false after reporting a NUL where a path or command line is expected.
  bool optionalText(std::string_view key, std::optional<std::string>& text) const;
  // The "paths" list resolved and judged as items carried along; none after a failure.
  std::optional<AgentArgumentPaths::JudgedPaths> requirePaths() const;
};

// Each carries out its tools and returns true, or returns false for a name it does not know.
bool runPanelTool(const std::string& name, const std::shared_ptr<const MCPToolContext>& context);
bool runReadingTool(const std::string& name, const std::shared_ptr<const MCPToolContext>& context);

}  // namespace sorvex
