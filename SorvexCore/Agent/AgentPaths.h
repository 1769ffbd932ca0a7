#pragma once

#include <filesystem>
#include <string_view>

namespace sorvex {

// The two meeting points of the file manager and the relay program `sorvex-mcp`.
struct AgentPaths {
  AgentPaths() = delete;

  // $SORVEX_MCP_SOCKET when set and not empty (as given: no "~" expansion, no trimming; a
  // relative value from the current folder), else "mcp.sock" in the support folder. Read anew on
  // every call.
  static std::filesystem::path socketURL();

  // The application's identifier, by which `sorvex-mcp` starts it.
  static constexpr std::string_view bundleIdentifier = "com.sorvex.filemanager";
};

}  // namespace sorvex
