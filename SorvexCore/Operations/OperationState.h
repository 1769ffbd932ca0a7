/*
 * Defines two independent value types, one for the stage an operation is in and one for its
 * counters. Neither refers to the other and no order of stages is enforced, so setting one leaves
 * the other unchanged. Both compare member by member.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvex {

// Where an operation stands. `failed` carries the text shown for it.
class OperationState {
 public:
  enum class Kind { queued, scanning, running, paused, finished, cancelled, failed };

  static OperationState queued() { return OperationState(Kind::queued); }
  static OperationState scanning() { return OperationState(Kind::scanning); }
  static OperationState running() { return OperationState(Kind::running); }
  static OperationState paused() { return OperationState(Kind::paused); }
  static OperationState finished() { return OperationState(Kind::finished); }
  static OperationState cancelled() { return OperationState(Kind::cancelled); }
  static OperationState failed(std::string message) { return OperationState(Kind::failed, std::move(message)); }

  Kind kind() const { return kind_; }
  // The message of `failed`; empty otherwise.
  const std::string& message() const { return message_; }
  // A paused operation is not terminal.
  bool isTerminal() const { return kind_ == Kind::finished || kind_ == Kind::cancelled || kind_ == Kind::failed; }

  // The message counts too, so two failed states with different texts are unequal.
  friend bool operator==(const OperationState&, const OperationState&) = default;

 private:
  // Private, so new states come from the factories above, and only failed() passes a message.
  explicit OperationState(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct OperationProgress {
  std::int64_t totalBytes = 0;
  std::int64_t completedBytes = 0;
  std::int64_t totalItems = 0;
  std::int64_t completedItems = 0;
  std::optional<std::filesystem::path> currentItem;
  double bytesPerSecond = 0;
  std::optional<double> estimatedRemaining;

  // Bytes when there is a byte total, else items, else 0; never above 1.
  double fraction() const;

  // Compares the doubles exactly, so a change in bytesPerSecond alone makes two values unequal.
  friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

}  // namespace sorvex
