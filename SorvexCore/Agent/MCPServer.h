#pragma once

#include <string_view>

namespace sorvex {

// The MCP server of the file manager. For now only its constants: the socket server serves any
// MCPLineHandler, and `sorvex-mcp` prints these in its version line.
struct MCPServer {
  static constexpr std::string_view serverVersion = "1.0.0";
  static constexpr std::string_view latestProtocolVersion = "2025-06-18";
};

}  // namespace sorvex
