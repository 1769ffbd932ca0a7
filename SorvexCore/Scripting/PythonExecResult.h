#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// How the bridge runs code: `single` also reports the value of a final expression.
enum class PythonExecMode { single, exec };
std::string_view rawValue(PythonExecMode mode);
template <>
std::optional<PythonExecMode> fromRaw<PythonExecMode>(std::string_view raw);
template <>
std::span<const PythonExecMode> allCases<PythonExecMode>();

// The stream a piece of printed output belongs to ("stdout", "stderr").
enum class PythonOutputStream { standardOutput, standardError };
std::string_view rawValue(PythonOutputStream stream);
template <>
std::optional<PythonOutputStream> fromRaw<PythonOutputStream>(std::string_view raw);
template <>
std::span<const PythonOutputStream> allCases<PythonOutputStream>();

// An exception that a run reported.
struct PythonException {
  std::string type;
  std::string message;
  std::vector<std::string> traceback;
  std::optional<std::int64_t> line;  // in the run's code
  friend bool operator==(const PythonException&, const PythonException&) = default;
  std::size_t hash() const;
};

struct PythonExecResult {
  std::optional<std::string> result;  // the repr of a final expression (single mode)
  std::optional<PythonException> exception;
  double duration = 0;  // seconds, as the bridge measured them
  bool wasCancelled = false;
  bool succeeded() const { return !exception.has_value(); }
  friend bool operator==(const PythonExecResult&, const PythonExecResult&) = default;
};

struct PythonCompletion {
  std::int64_t start = 0;  // where the completed text begins
  std::vector<std::string> matches;
  friend bool operator==(const PythonCompletion&, const PythonCompletion&) = default;
};

struct PythonSessionError {
  enum class Kind { terminated, remote, notRunning, bridgeMissing, invalidResponse };
  Kind kind = Kind::notRunning;
  std::int32_t status = 0;  // terminated: the child's exit status
  std::int64_t code = 0;    // remote: the bridge's error code
  std::string message;      // remote: the bridge's message

  static PythonSessionError terminated(std::int32_t status) { return {Kind::terminated, status, 0, {}}; }
  static PythonSessionError remote(std::int64_t code, std::string message) {
    return {Kind::remote, 0, code, std::move(message)};
  }
  static PythonSessionError notRunning() { return {Kind::notRunning, 0, 0, {}}; }
  static PythonSessionError bridgeMissing() { return {Kind::bridgeMissing, 0, 0, {}}; }
  static PythonSessionError invalidResponse() { return {Kind::invalidResponse, 0, 0, {}}; }

  std::string description() const;
  friend bool operator==(const PythonSessionError&, const PythonSessionError&) = default;
};

}  // namespace sorvex
