#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Batch/BatchRenamePlan.h"

namespace sorvex {

// How one proposed new name stands. Every status but `ok` and `unchanged` blocks the batch.
class RenameStatus {
 public:
  enum class Kind { invalid, ruleError, ok, unchanged, empty, duplicate, exists };

  static RenameStatus invalid(std::string message) { return RenameStatus(Kind::invalid, std::move(message)); }
  static RenameStatus ruleError(std::string message) { return RenameStatus(Kind::ruleError, std::move(message)); }
  static RenameStatus ok() { return RenameStatus(Kind::ok); }
  static RenameStatus unchanged() { return RenameStatus(Kind::unchanged); }
  static RenameStatus empty() { return RenameStatus(Kind::empty); }
  static RenameStatus duplicate() { return RenameStatus(Kind::duplicate); }
  static RenameStatus exists() { return RenameStatus(Kind::exists); }

  Kind kind() const { return kind_; }
  // The message of `invalid` and `ruleError`, else empty.
  const std::string& message() const { return message_; }
  std::string label() const;
  bool isConflict() const { return kind_ != Kind::ok && kind_ != Kind::unchanged; }

  friend bool operator==(const RenameStatus&, const RenameStatus&) = default;

 private:
  explicit RenameStatus(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What a rule list would do to a list of items: one row per item, in item order.
struct BatchRenamePreview {
  struct Row {
    std::filesystem::path url;
    std::string oldName;
    std::string newName;
    RenameStatus status = RenameStatus::ok();
    friend bool operator==(const Row&, const Row&) = default;
  };
  using Rename = BatchRenamePlan::Pair;

  std::vector<Row> rows;

  BatchRenamePreview() = default;
  explicit BatchRenamePreview(std::vector<Row> rows) : rows(std::move(rows)) {}

  std::size_t conflicts() const;
  std::size_t changes() const;
  bool canRename() const { return conflicts() == 0 && changes() > 0; }
  // The `ok` rows as (url, new name), in row order.
  std::vector<Rename> renames() const;
  // "3 items", "3 items, 1 conflict" or "4 items, 3 to rename".
  std::string summary() const;
};

}  // namespace sorvex
