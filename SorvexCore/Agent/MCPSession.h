#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvex {

// One agent connection as the MCP server sees it. The server writes the fields while it answers
// "initialize" and "notifications/initialized"; the socket server reads `clientName` and
// `initialized`. Used on the main queue only.
class MCPSession {
 public:
  MCPSession(std::int64_t id, std::string clientName) : clientName(std::move(clientName)), id_(id) {}

  std::int64_t id() const { return id_; }

  std::string clientName;
  std::string clientVersion;
  std::optional<std::string> protocolVersion;
  bool initialized = false;

 private:
  std::int64_t id_;
};

}  // namespace sorvex
