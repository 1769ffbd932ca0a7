#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace sorvex {

// What the server knows and lists about one tool, built-in or contributed by a module.
struct MCPTool {
  struct Content {
    std::string description;
    nlohmann::json inputSchema;
  };
  // Describes the tool afresh each time it is read, so a module can describe its current state.
  using ContentCallback = std::function<Content()>;

  MCPTool(std::string name, std::string title, std::string description, nlohmann::json inputSchema, bool mutating,
          bool destructive, bool readOnly, bool openWorld);
  MCPTool(std::string name, std::string title, bool mutating, bool destructive, bool readOnly, bool openWorld,
          ContentCallback content);

  std::string name;
  std::string title;
  bool mutating;  // refused in read-only agent mode; never sent to agents
  bool destructive;
  bool readOnly;  // sent as both "readOnlyHint" and "idempotentHint"
  bool openWorld;
  std::string fixedDescription;
  nlohmann::json fixedSchema;
  ContentCallback content;

  std::string description() const;
  nlohmann::json inputSchema() const;
  // The entry of "tools/list".
  nlohmann::json json() const;
};

}  // namespace sorvex
