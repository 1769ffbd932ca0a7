#pragma once

#include <filesystem>
#include <string>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Operations/ChecksumAlgorithm.h"

namespace sorvex {

// Writes checksum lists: one beside each item, or one manifest for all of them. The files it
// creates are journalled, so undo removes them; files it replaces are not.
class ChecksumStep : public BatchStep {
 public:
  explicit ChecksumStep(const BatchParams& params);

  ChecksumAlgorithm algorithm() const { return algorithm_; }
  bool manifest() const { return manifest_; }
  const std::string& manifestName() const { return manifestName_; }
  bool overwrite() const { return overwrite_; }

  std::string summary() const override;
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext& context) const override;
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>& changes,
                                              BatchRunner& runner) const override;

 private:
  std::string fileName(std::string_view stem) const;

  ChecksumAlgorithm algorithm_ = ChecksumAlgorithm::sha256;
  bool manifest_ = false;
  std::string manifestName_;
  bool overwrite_ = false;
};

}  // namespace sorvex
