#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Agent/MCPTool.h"
#include "SorvexCore/Agent/MCPToolCall.h"
#include "SorvexCore/Agent/MCPToolOutcome.h"
#include "SorvexCore/Commands/ModuleID.h"

namespace sorvex {

// What the MCP server needs of the module registry: the tools modules contribute and their
// handlers. The registry implements it.
class MCPModuleTools {
 public:
  // Reports exactly one outcome through `done`, now or later, on the main queue.
  using Handler = std::function<void(MCPToolCall call, std::function<void(MCPToolOutcome)> done)>;
  struct ModuleTool {
    ModuleID module;
    MCPTool tool;
  };

  virtual ~MCPModuleTools() = default;

  // The tools of every enabled module, in the registry's order.
  virtual std::vector<MCPTool> enabledMCPTools() const = 0;
  // Any registered module's tool of that name, enabled or not.
  virtual std::optional<ModuleTool> mcpTool(std::string_view name) const = 0;
  // Empty when the tool has no handler.
  virtual Handler mcpHandler(std::string_view name) const = 0;
  // Command ids that enabled modules mark as changing files.
  virtual std::set<std::string, std::less<>> mutatingCommands() const = 0;
  virtual bool isEnabled(const ModuleID& module) const = 0;
  // The module's manifest name, or its id when the registry has no entry for it.
  virtual std::string displayName(const ModuleID& module) const = 0;
};

}  // namespace sorvex
