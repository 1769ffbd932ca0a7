#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchJournal.h"
#include "SorvexCore/Operations/FileOperationRequest.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/LockedFile.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Platform/SystemFileManager.h"

namespace sorvex {

struct BatchRenamePlan;

// The hops of a two-phase batch rename, on disk while it runs: a crash between the hops leaves
// items under hidden temporary names, and this record is what brings them back. It holds the
// phase the run is in, so a recovery knows which way to send the items and never guesses it from
// the names it finds. One file per run (so runs of several processes and threads never meet),
// named with the mark of the process at work on it while its run lives, and locked too where the
// file system allows; kept while any of its items is hidden.
class BatchRenameJournal : public std::enable_shared_from_this<BatchRenameJournal> {
 public:
  // "Batch Renames" in the support folder.
  static std::filesystem::path defaultFolder();

  // Stores the plan's hops durably before the first one runs, each item by its absolute,
  // standardized path (a relative one taken against the working folder). None (null) for a plan
  // that has no temporary names, which a crash cannot hide.
  static std::expected<std::shared_ptr<BatchRenameJournal>, SystemError> begin(
      const BatchRenamePlan& plan, const std::filesystem::path& folder = defaultFolder());

  // Has the request record the change of phase here (see `markRevealing`) before its first item
  // leaves its temporary name.
  void markPhasesOf(FileOperationRequest& request);
  // Every item is hidden and the next hop brings one out: from now on a recovery sends the items
  // on to their new names. Flushed to disk before it returns.
  std::expected<void, SystemError> markRevealing();

  // The run has ended, having made `renamesMade` renames (ways back included). Its record goes
  // once none of its items is hidden; while one is (a hop and its way back both failed) or cannot
  // be looked at, the record stays for a later recovery, its lock let go, and the text saying so
  // is returned. A run that made every hop of its plan hid nothing for good: no item is looked up.
  std::optional<std::string> finish(std::size_t renamesMade, FileManager& files = SystemFileManager::shared());

  // What mending one cut run did: the renames it leaves (which undo can revert), with a failure
  // naming any item left hidden, and the text that reports it.
  struct Recovery {
    BatchJournal journal;
    std::string report;
  };
  // Mends every run that ended without removing its journal, in the direction its phase says: cut
  // in the first phase the items go back to their old names, cut in the second they go on to their
  // new ones (each to the other name when its own is taken; nothing is ever replaced). A recovery
  // that is itself cut goes on the same way when run again. A journal goes once none of its items
  // is hidden; one with an item left hidden or out of reach (its folder gone) stays and is reported,
  // and one that cannot be read is kept aside as "<name>.unreadable" and reported. Journals of runs
  // still at work, and of recoveries at work in other processes, are left alone.
  static std::vector<Recovery> recover(const std::filesystem::path& folder = defaultFolder(),
                                       FileManager& files = SystemFileManager::shared());

  ~BatchRenameJournal();
  BatchRenameJournal(const BatchRenameJournal&) = delete;
  BatchRenameJournal& operator=(const BatchRenameJournal&) = delete;

 private:
  BatchRenameJournal(LockedFile file, std::string id, std::size_t hops)
      : file_(std::move(file)), id_(std::move(id)), hops_(hops) {}
  // Drops the run's mark from the name, so any later recovery takes the record, and the lock;
  // returns where the record is.
  std::filesystem::path release();
  LockedFile file_;
  std::string id_;
  std::size_t hops_;  // of both phases
};

}  // namespace sorvex
