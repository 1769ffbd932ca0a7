/*
 * Gives the enums of a Python run their text form and reads it back, and gives exceptions a hash
 * and session errors a readable sentence. Each text stands only in a rawValue overload; fromRaw
 * searches the case array through it, so a new case has to go into both its rawValue and its
 * array.
 */
#include "SorvexCore/Scripting/PythonExecResult.h"

#include <array>
#include <functional>

#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {
constexpr std::array kExecModes{PythonExecMode::single, PythonExecMode::exec};
constexpr std::array kStreams{PythonOutputStream::standardOutput, PythonOutputStream::standardError};
}  // namespace

std::string_view rawValue(PythonExecMode mode) { return mode == PythonExecMode::single ? "single" : "exec"; }

template <>
std::optional<PythonExecMode> fromRaw<PythonExecMode>(std::string_view raw) {
  // The comparison is exact: "exec" gives a mode, while "Exec" gives none.
  for (auto mode : kExecModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

template <>
std::span<const PythonExecMode> allCases<PythonExecMode>() {
  return kExecModes;
}

std::string_view rawValue(PythonOutputStream stream) {
  return stream == PythonOutputStream::standardError ? "stderr" : "stdout";
}

template <>
std::optional<PythonOutputStream> fromRaw<PythonOutputStream>(std::string_view raw) {
  for (auto stream : kStreams) {
    if (rawValue(stream) == raw) return stream;
  }
  return std::nullopt;
}

template <>
std::span<const PythonOutputStream> allCases<PythonOutputStream>() {
  return kStreams;
}

std::size_t PythonException::hash() const {
  std::size_t seed = 0;
  hashCombine(seed, std::hash<std::string>{}(type));
  hashCombine(seed, std::hash<std::string>{}(message));
  for (const auto& entry : traceback) hashCombine(seed, std::hash<std::string>{}(entry));
  // A missing line still mixes in a fixed value, so the number of combining steps does not depend
  // on it.
  hashCombine(seed, line ? std::hash<std::int64_t>{}(*line) : 0x9e3779b9u);
  return seed;
}

std::string PythonSessionError::description() const {
  switch (kind) {
    case Kind::terminated: return "The Python process exited (status " + std::to_string(status) + ").";
    case Kind::remote: return message;
    case Kind::notRunning: return "The Python session is not running.";
    case Kind::bridgeMissing: return "The Python bridge script is missing from the application resources.";
    case Kind::invalidResponse: return "Unexpected reply from the Python bridge.";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return message;
}

}  // namespace sorvex
