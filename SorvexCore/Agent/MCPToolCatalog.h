#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/MCPTool.h"

namespace sorvex {

// The agent tools built into the core, and the JSON-schema builders every tool schema is written
// with (modules use them too). Built once, safely from any thread; never changed.
class MCPToolCatalog {
 public:
  MCPToolCatalog() = delete;

  static const std::vector<MCPTool>& tools();
  // Exact name (letter case counts, nothing trimmed); module tools are not searched.
  static const MCPTool* tool(std::string_view name);
  static std::vector<std::string> names();
  // The command ids run_command refuses in read-only agent mode.
  static const std::set<std::string, std::less<>>& mutatingCommands();
  // The "side" property shared by every tool that works on one panel.
  static const nlohmann::json& side();
  static constexpr std::string_view pathNote =
      "Absolute path, ~/path, or a path relative to the active panel's directory.";

  static nlohmann::json object(nlohmann::json properties, const std::vector<std::string>& required);
  static nlohmann::json string(std::string_view description, const std::optional<std::vector<std::string>>& enumeration,
                               const std::optional<std::string>& defaultValue);
  static nlohmann::json integer(std::string_view description, std::optional<std::int64_t> min,
                                std::optional<std::int64_t> max, std::optional<std::int64_t> defaultValue);
  static nlohmann::json number(std::string_view description, std::optional<double> min, std::optional<double> max,
                               std::optional<double> defaultValue);
  static nlohmann::json boolean(std::string_view description, std::optional<bool> defaultValue);
  static nlohmann::json strings(std::string_view description, std::int64_t minItems);
};

}  // namespace sorvex
