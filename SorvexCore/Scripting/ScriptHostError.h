#pragma once

#include <string>

namespace sorvex {

// A refusal or failure of host code, already worded for the user: the message is shown as it is.
struct ScriptHostError {
  std::string message;

  explicit ScriptHostError(std::string message) : message(std::move(message)) {}
  const std::string& description() const { return message; }
  friend bool operator==(const ScriptHostError&, const ScriptHostError&) = default;
};

}  // namespace sorvex
