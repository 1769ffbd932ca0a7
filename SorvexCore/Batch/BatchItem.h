#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SorvexCore/FileSystem/BatchAttributeChange.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

class FileItem;

// One item as a step sees it: where it is at this point of the pipeline (`url`) and where it was
// when the batch began (`origin`, which identifies it across steps).
struct BatchItem {
  std::filesystem::path origin;
  std::filesystem::path url;
  bool isDirectory = false;  // a real folder; a package counts as a file
  std::optional<Date> modified;
  std::optional<Date> created;
  std::optional<std::int64_t> size;

  BatchItem() = default;
  BatchItem(std::filesystem::path url, bool isDirectory, std::optional<Date> modified = std::nullopt,
            std::optional<Date> created = std::nullopt, std::optional<std::int64_t> size = std::nullopt,
            std::optional<std::filesystem::path> origin = std::nullopt);
  explicit BatchItem(const FileItem& item);

  // One status read per URL, the final link not followed; URLs that cannot be read are left out.
  static std::vector<BatchItem> load(const std::vector<std::filesystem::path>& urls);

  std::string name() const { return url.filename().string(); }
  BatchItem moved(std::filesystem::path to) const;

  friend bool operator==(const BatchItem&, const BatchItem&) = default;
  std::size_t hash() const;
};

// What a planned change does to its source.
class BatchAction {
 public:
  enum class Kind { none, rename, move, copy, attributes, create, trash, custom };

  static BatchAction none() { return BatchAction(Storage(std::in_place_index<0>)); }
  static BatchAction rename(std::string newName) { return BatchAction(Storage(std::in_place_index<1>, std::move(newName))); }
  static BatchAction move(std::filesystem::path to) { return BatchAction(Storage(std::in_place_index<2>, std::move(to))); }
  static BatchAction copy(std::filesystem::path to) { return BatchAction(Storage(std::in_place_index<3>, std::move(to))); }
  static BatchAction attributes(BatchAttributeChange change) {
    return BatchAction(Storage(std::in_place_index<4>, std::move(change)));
  }
  static BatchAction create() { return BatchAction(Storage(std::in_place_index<5>)); }
  static BatchAction trash() { return BatchAction(Storage(std::in_place_index<6>)); }
  static BatchAction custom(std::string text) { return BatchAction(Storage(std::in_place_index<7>, std::move(text))); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  // The new name of `rename`, the text of `custom`; null otherwise.
  const std::string* text() const;
  // The destination of `move` and `copy`; null otherwise.
  const std::filesystem::path* destination() const;
  const BatchAttributeChange* attributeChange() const { return std::get_if<4>(&storage_); }

  friend bool operator==(const BatchAction&, const BatchAction&) = default;
  std::size_t hash() const;

 private:
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  using Storage = std::variant<Empty, std::string, std::filesystem::path, std::filesystem::path, BatchAttributeChange,
                               Empty, Empty, std::string>;
  explicit BatchAction(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_;
};

// How a planned change stands; `conflict` and `invalid` block it, `unchanged` never runs.
class BatchChangeStatus {
 public:
  enum class Kind { ok, unchanged, warning, conflict, invalid };

  static BatchChangeStatus ok() { return BatchChangeStatus(Kind::ok, {}); }
  static BatchChangeStatus unchanged() { return BatchChangeStatus(Kind::unchanged, {}); }
  static BatchChangeStatus warning(std::string message) { return BatchChangeStatus(Kind::warning, std::move(message)); }
  static BatchChangeStatus conflict(std::string message) { return BatchChangeStatus(Kind::conflict, std::move(message)); }
  static BatchChangeStatus invalid(std::string message) { return BatchChangeStatus(Kind::invalid, std::move(message)); }

  Kind kind() const { return kind_; }
  bool isBlocking() const { return kind_ == Kind::conflict || kind_ == Kind::invalid; }
  bool isWarning() const { return kind_ == Kind::warning; }
  // "OK", "Unchanged", or the message.
  std::string label() const;

  friend bool operator==(const BatchChangeStatus&, const BatchChangeStatus&) = default;
  std::size_t hash() const;

 private:
  BatchChangeStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;  // empty for ok and unchanged
};

// One change a step plans for one item.
struct BatchPlannedChange {
  std::optional<std::filesystem::path> origin;
  std::filesystem::path source;
  std::filesystem::path result;  // where the item is after the change; the source when it stays
  BatchAction action = BatchAction::none();
  std::string detail;
  BatchChangeStatus status = BatchChangeStatus::ok();

  BatchPlannedChange(std::optional<std::filesystem::path> origin, std::filesystem::path source,
                     std::optional<std::filesystem::path> result, BatchAction action, std::string detail,
                     BatchChangeStatus status);

  // Runs: ok or warning, and an action other than none.
  bool isActionable() const;

  friend bool operator==(const BatchPlannedChange&, const BatchPlannedChange&) = default;
  std::size_t hash() const;
};

// What one step's planning returns.
struct BatchStepPlan {
  std::vector<BatchPlannedChange> changes;
  std::vector<BatchItem> output;  // the items as they will be after this step
  std::optional<std::string> error;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::BatchItem> {
  std::size_t operator()(const sorvex::BatchItem& value) const { return value.hash(); }
};
template <>
struct std::hash<sorvex::BatchAction> {
  std::size_t operator()(const sorvex::BatchAction& value) const { return value.hash(); }
};
template <>
struct std::hash<sorvex::BatchChangeStatus> {
  std::size_t operator()(const sorvex::BatchChangeStatus& value) const { return value.hash(); }
};
template <>
struct std::hash<sorvex::BatchPlannedChange> {
  std::size_t operator()(const sorvex::BatchPlannedChange& value) const { return value.hash(); }
};
