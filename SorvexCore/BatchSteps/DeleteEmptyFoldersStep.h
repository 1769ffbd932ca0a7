#pragma once

#include <filesystem>
#include <string>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

// Trashes the folders inside the marked folders (and with `includeSelf` the marked folders) that
// the earlier steps leave empty. Judged on the planned state, checked again on disk before the
// trash; not journalled, so undo leaves them in the Trash.
class DeleteEmptyFoldersStep : public BatchStep {
 public:
  // Deeper than this below where a check starts, a folder is never judged empty.
  static constexpr int depthLimit = 63;

  explicit DeleteEmptyFoldersStep(const BatchParams& params);

  bool includeSelf() const { return includeSelf_; }
  // Names that are no content of a folder, file or folder alike.
  static bool isIgnorable(std::string_view name);
  // Listed with hidden entries; a link, a file, a failed listing or too deep a chain is content.
  static bool isEmptyOnDisk(const std::filesystem::path& folder, int depth = 0);

  std::string summary() const override;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  bool includeSelf_ = false;
};

}  // namespace sorvex
