#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchJournal.h"
#include "SorvexCore/Platform/LockedFile.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

struct BatchRenamePlan;

// The hops of a two-phase batch rename, on disk while it runs: a crash between the hops leaves
// items under hidden temporary names, and this record is what brings them back. One file per run
// (so runs of several processes and threads never meet), locked by its run while it lives.
class BatchRenameJournal {
 public:
  // "Batch Renames" in the support folder.
  static std::filesystem::path defaultFolder();

  // Stores the plan's hops durably before the first one runs; none for a plan that has no
  // temporary names, which a crash cannot hide.
  static std::expected<std::optional<BatchRenameJournal>, SystemError> begin(
      const BatchRenamePlan& plan, const std::filesystem::path& folder = defaultFolder());

  // What mending one cut run did: the renames it leaves (which undo can revert), with a failure
  // naming any item left hidden, and the text that reports it.
  struct Recovery {
    BatchJournal journal;
    std::string report;
  };
  // Mends every run that ended without removing its journal: cut in its first phase the items go
  // back to their old names, cut in its second they go on to their new ones (each to the other
  // name when its own is taken; nothing is ever replaced). Each mend is logged and its journal
  // removed; journals of runs still at work are left alone.
  static std::vector<Recovery> recover(const std::filesystem::path& folder = defaultFolder());

  // The run has ended: its record goes.
  void finish();

 private:
  explicit BatchRenameJournal(LockedFile file) : file_(std::move(file)) {}
  LockedFile file_;
};

}  // namespace sorvex
