#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "SorvexCore/Operations/OperationError.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// One destination-exists question.
struct Conflict {
  std::filesystem::path source;
  std::filesystem::path destination;
  bool isDirectory = false;  // the source is a real folder, not a link to one
  std::optional<std::int64_t> sourceSize;
  std::optional<Date> sourceModified;
  std::optional<std::int64_t> destinationSize;
  std::optional<Date> destinationModified;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// The answer to a conflict. `rename` carries the new last component in the destination's folder.
class ConflictResolution {
 public:
  enum class Kind { rename, overwrite, skip, keepBoth, overwriteIfNewer, cancel };

  static ConflictResolution rename(std::string name) { return {Kind::rename, std::move(name)}; }
  static ConflictResolution overwrite() { return {Kind::overwrite, {}}; }
  static ConflictResolution skip() { return {Kind::skip, {}}; }
  static ConflictResolution keepBoth() { return {Kind::keepBoth, {}}; }
  static ConflictResolution overwriteIfNewer() { return {Kind::overwriteIfNewer, {}}; }
  static ConflictResolution cancel() { return {Kind::cancel, {}}; }

  Kind kind() const { return kind_; }
  // The name of a `rename` answer; empty for the others.
  const std::string& name() const { return name_; }

  friend bool operator==(const ConflictResolution&, const ConflictResolution&) = default;

 private:
  ConflictResolution(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

struct ConflictDecision {
  ConflictResolution resolution;
  bool applyToAll;

  ConflictDecision(ConflictResolution resolution, bool applyToAll)
      : resolution(std::move(resolution)), applyToAll(applyToAll) {}
  friend bool operator==(const ConflictDecision&, const ConflictDecision&) = default;
};

// One failed item. Describes itself as "<last component of url>: <underlying text>".
struct OperationItemError {
  std::filesystem::path url;
  std::optional<std::filesystem::path> destination;
  OperationError underlying;

  std::string description() const;
  std::string localizedDescription() const { return description(); }

  friend bool operator==(const OperationItemError&, const OperationItemError&) = default;
};

enum class ErrorDecision { retry, skip, skipAll, cancel };

// Answered by the application on the main thread. The completion must be called exactly once, from
// any thread, possibly later: the worker that asked waits for it.
class ConflictResolver {
 public:
  virtual ~ConflictResolver() = default;
  virtual void resolveConflict(const Conflict& conflict, std::function<void(ConflictDecision)> completion) = 0;
};

class OperationErrorResolver {
 public:
  virtual ~OperationErrorResolver() = default;
  virtual void resolveError(const OperationItemError& error, std::function<void(ErrorDecision)> completion) = 0;
};

}  // namespace sorvex
