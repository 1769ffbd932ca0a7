#pragma once

#include <string>
#include <variant>

#include "SorvexCore/Operations/OperationError.h"

namespace sorvex {

// The error of batch execution and undo.
class BatchError {
 public:
  enum class Kind { stepFailed, cancelled };

  static BatchError stepFailed(std::string title, std::string message) {
    return BatchError(Kind::stepFailed, std::move(title), std::move(message));
  }
  static BatchError cancelled() { return BatchError(Kind::cancelled, {}, {}); }

  Kind kind() const { return kind_; }
  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  // "<title> failed: <message>", or "Cancelled".
  std::string localizedDescription() const;

  friend bool operator==(const BatchError&, const BatchError&) = default;

 private:
  BatchError(Kind kind, std::string title, std::string message)
      : kind_(kind), title_(std::move(title)), message_(std::move(message)) {}
  Kind kind_;
  std::string title_;
  std::string message_;
};

// What a step's execution may end with: the runner's error, or one of the file-operation engine
// (whose user-cancelled error ends a run quietly, like a cancelled runner).
using BatchStepError = std::variant<BatchError, OperationError>;

std::string localizedDescription(const BatchStepError& error);
bool isUserCancellation(const BatchStepError& error);

}  // namespace sorvex
