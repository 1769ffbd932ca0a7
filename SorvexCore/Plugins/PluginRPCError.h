#pragma once

#include <cstdint>
#include <string>

namespace sorvex {

// The one error of the plugin protocol: a JSON-RPC error code and the text for the user.
struct PluginRPCError {
  static constexpr std::int64_t cancelledCode = -32800;      // the request was cancelled
  static constexpr std::int64_t timeoutCode = -32001;        // the plugin did not answer in time
  static constexpr std::int64_t stoppedCode = -32099;        // not running, or ended before answering
  static constexpr std::int64_t methodNotFoundCode = -32601; // nobody handles the plugin's method
  static constexpr std::int64_t invalidParamsCode = -32602;
  static constexpr std::int64_t permissionCode = -32003;

  std::int64_t code = 0;
  std::string message;

  PluginRPCError() = default;
  PluginRPCError(std::int64_t code, std::string message) : code(code), message(std::move(message)) {}

  static PluginRPCError cancelled(std::string message) { return {cancelledCode, std::move(message)}; }

  bool isCancelled() const { return code == cancelledCode; }
  bool isTimeout() const { return code == timeoutCode; }
  bool isStopped() const { return code == stoppedCode; }

  const std::string& description() const { return message; }

  friend bool operator==(const PluginRPCError&, const PluginRPCError&) = default;
};

}  // namespace sorvex
