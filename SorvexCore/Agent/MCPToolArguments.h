#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Scripting/ScriptPanelSide.h"

namespace sorvex {

// The arguments of one tool call, read leniently: agents send "3" for 3 and 1 for true. No getter
// fails; a missing key or a value that does not convert gives none.
class MCPToolArguments {
 public:
  MCPToolArguments() = default;
  explicit MCPToolArguments(nlohmann::json arguments);
  // Releases the arguments' graph node by node (JSONGraphBytes::release): they may be a large one read
  // off a line.
  ~MCPToolArguments();
  MCPToolArguments(const MCPToolArguments&) = default;
  MCPToolArguments(MCPToolArguments&&) = default;
  MCPToolArguments& operator=(const MCPToolArguments&) = default;
  MCPToolArguments& operator=(MCPToolArguments&&) = default;

  const nlohmann::json& d() const { return d_; }

  // A non-blank text as given (untrimmed), or a number's text.
  std::optional<std::string> string(std::string_view key) const;
  // An array's non-empty texts in order, else string() as a one-element list.
  std::optional<std::vector<std::string>> strings(std::string_view key) const;
  // A number truncated toward zero and held within the 64-bit range, or a decimal integer text
  // (one outside the range gives none).
  std::optional<std::int64_t> int64(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  // "side", any letter case, no spaces around it.
  std::optional<ScriptPanelSide> side() const;

  // A number's plain decimal text: "12" for 12 and 12.0, "2.5", "1" and "0" for true and false.
  static std::string numberText(const nlohmann::json& number);

 private:
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json d_ = nlohmann::json::object();
};

}  // namespace sorvex
