/*
 * Derives the texts and totals shown for a rename preview, and the list of renames to carry out,
 * from the status of each row. Nothing is stored beside the rows, so totals and lists follow a
 * change of `rows` at once, at the cost of walking them again on each call.
 */
#include "SorvexCore/BatchSteps/BatchRenamePreview.h"

#include <algorithm>

namespace sorvex {

std::string RenameStatus::label() const {
  switch (kind_) {
    case Kind::invalid:
    case Kind::ruleError: return message_;
    case Kind::ok: return "OK";
    case Kind::unchanged: return "Unchanged";
    case Kind::empty: return "Empty name";
    case Kind::duplicate: return "Duplicate name";
    case Kind::exists: return "Already exists";
  }
  return message_;
}

std::size_t BatchRenamePreview::conflicts() const {
  return static_cast<std::size_t>(std::ranges::count_if(rows, [](const Row& row) { return row.status.isConflict(); }));
}

std::size_t BatchRenamePreview::changes() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(rows, [](const Row& row) { return row.status.kind() == RenameStatus::Kind::ok; }));
}

std::vector<BatchRenamePreview::Rename> BatchRenamePreview::renames() const {
  std::vector<Rename> result;
  result.reserve(changes());
  for (const auto& row : rows) {
    if (row.status.kind() == RenameStatus::Kind::ok) result.push_back({row.url, row.newName});
  }
  return result;
}

// Conflicts hide the number of changes: four rows, one of them a duplicate and one unchanged, give
// "4 items, 1 conflict". With no rows it is "0 items".
std::string BatchRenamePreview::summary() const {
  const std::size_t count = rows.size();
  const std::size_t conflicting = conflicts();
  const std::size_t changing = changes();
  std::string text = std::to_string(count) + (count == 1 ? " item" : " items");
  if (conflicting != 0) {
    text += ", " + std::to_string(conflicting) + (conflicting == 1 ? " conflict" : " conflicts");
  } else if (changing != count) {
    text += ", " + std::to_string(changing) + " to rename";
  }
  return text;
}

}  // namespace sorvex
