#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvexCore/Agent/MCPSession.h"

namespace sorvex {

// What the agent socket server needs of the MCP server: one answer per received line.
class MCPLineHandler {
 public:
  // The encoded answer line with its "\n", or none (notifications, blank lines).
  using Reply = std::function<void(std::optional<std::string>)>;

  virtual ~MCPLineHandler() = default;

  // Called on the main queue with one received line (without its line feed, carriage returns
  // kept). Must call `reply` exactly once, on the main queue, now or later: the connection stays
  // open for a peer that stopped sending until every reply it is owed has come.
  virtual void handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) = 0;
};

}  // namespace sorvex
