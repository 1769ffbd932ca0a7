#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/OperationError.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/LinkFreeFileManager.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// Carries out one operation on the transfer queue's worker: measures the work, walks the items in
// order with a checkpoint (pause, cancel) before each, sends every failing step through the error
// question, and ends the operation `finished`, `cancelled` or `failed`. Every file-system call goes
// through the file manager. A returned error is what the Swift-style API would throw.
class OperationRunner {
 public:
  template <class T>
  using Outcome = std::expected<T, OperationError>;
  using Step = std::function<Outcome<void>()>;

  struct Totals {
    std::int64_t bytes = 0;
    std::int64_t items = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
  };

  // How a conflict ends for one item: placed at `url`, or left out. `replacing` says that `url`
  // holds an item the placed one is to replace; it goes only once its replacement is whole.
  struct Proceed {
    std::optional<std::filesystem::path> url;
    bool replacing = false;

    static Proceed to(std::filesystem::path url, bool replacing = false) { return {std::move(url), replacing}; }
    static Proceed skip() { return {}; }
    bool isSkip() const { return !url.has_value(); }
  };

  OperationRunner(std::shared_ptr<FileOperation> operation, FileManager& fileManager);

  // Runs the operation to its final state (applied on the main thread).
  void run();

  Outcome<Totals> scan(std::span<const std::filesystem::path> urls);
  // True when the step succeeded (at once or after retries); false when its failure was recorded
  // and skipped. Fails only with the cancellation error.
  Outcome<bool> perform(const std::filesystem::path& item, const std::optional<std::filesystem::path>& destination,
                        const Step& step);
  // The same for items in open folders; their paths are built only to name a failure.
  Outcome<bool> perform(const Place& item, const Place& destination, const Step& step);
  // The same after the step's first try failed with `failure`. `readIn`: the folder whose listing
  // named the item, or that was read, for a failure that is told only as `vouched` lets it.
  Outcome<bool> performFailed(OperationError failure, const std::filesystem::path& item,
                              const std::optional<std::filesystem::path>& destination, const Step& step,
                              const OpenFolder* readIn = nullptr);
  // For an act that judged its paths: a failure met in `readIn`, or on an item its listing named,
  // tells what the folder held when it was met. It is told only if the folder still stands where
  // the act judged it and was not moved since it was opened; else it is the folder's ESTALE, as
  // anything read there would be.
  static OperationError vouched(OperationError failure, const OpenFolder& readIn);
  // `beforeRevealing`: see FileOperationRequest.
  Outcome<void> batchRename(std::span<const std::filesystem::path> sources, std::span<const std::string> names,
                            const std::function<std::expected<void, SystemError>()>& beforeRevealing = {});

  // Copying and moving. Each returns where the item ended up, none when it was skipped.
  Outcome<std::optional<std::filesystem::path>> transfer(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination, bool move);
  Outcome<void> transferTargets(std::span<const std::filesystem::path> sources,
                                std::span<const std::filesystem::path> targets, bool move);
  Outcome<std::optional<std::filesystem::path>> copyRecursively(const std::filesystem::path& source,
                                                                const std::filesystem::path& destination,
                                                                bool thenDelete);
  Outcome<Proceed> resolveConflict(const Place& source, const Place& destination);
  Outcome<void> copyAttributes(const Place& from, const Place& to, const std::optional<ItemStatus>& before);
  std::optional<CopiedObject> recordCopy(const std::filesystem::path& source, const std::filesystem::path& copy,
                                         bool merged);
  static OperationError sameItemError(const std::filesystem::path& item);
  bool sameVolume(const std::filesystem::path& a, const std::filesystem::path& b);
  bool isDirectory(const std::filesystem::path& url);
  std::int64_t sizeOf(const std::filesystem::path& url);

 private:
  Outcome<void> checkpoint();
  Outcome<void> runKind();
  Outcome<void> runTransfer(bool move);
  Outcome<void> runRename();
  Outcome<void> runCreateDirectory();
  Outcome<void> runTrash();
  Outcome<void> runDeletePermanently();
  // `change` is told each source's index among the request's sources.
  Outcome<void> eachSource(
      const std::function<std::expected<void, int>(std::size_t, const std::filesystem::path&)>& change);
  Outcome<void> runSetAttributes();
  // A folder made, and, where it could be read once made, its identity.
  struct MadeFolder {
    std::filesystem::path url;
    std::optional<FileIdentity> identity;
  };
  // Makes `folder` and every missing folder above it, adding each one made to `made` (top down)
  // as it is made, so a later failure keeps the record of what is there.
  Outcome<void> createDirectories(const std::filesystem::path& folder, std::vector<MadeFolder>* made = nullptr);
  void scanFolder(const Place& folder, Totals& totals, std::int64_t& entry, Outcome<void>& stop);

  // Copying and moving helpers. Below the roots every item is a place in an open folder.
  bool exists(const std::filesystem::path& url);
  bool exists(const Place& place);
  bool isDirectory(const Place& place);
  bool sameEntry(const std::filesystem::path& a, const std::filesystem::path& b);
  bool holds(const std::filesystem::path& folder, const std::filesystem::path& item);
  Outcome<std::optional<std::pair<Place, Place>>> locate(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);
  void traceSourceFolders(const OpenFolder& folder);
  Outcome<void> checkReplaceable(const Place& destination, const Place& source);
  // Where an item goes, in the destination's folder; `replacing` as in Proceed.
  struct Placed {
    Place target;
    bool replacing = false;
  };
  Outcome<std::optional<Placed>> placement(const Place& source, const Place& destination, bool inTheWay,
                                           std::int64_t skippedBytes);
  Outcome<Proceed> newerTest(const Place& source, const Place& destination);
  Outcome<std::optional<std::filesystem::path>> renameItem(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);
  // `fresh`: the destination's folder was made by this walk, so nothing can be in the way but
  // what another process puts there meanwhile (which the no-replace creation then refuses).
  Outcome<std::optional<std::filesystem::path>> copyEntry(const Place& source, const Place& destination,
                                                          bool thenDelete, bool fresh = false);
  Outcome<std::optional<std::filesystem::path>> copyFolder(const Place& source, const Place& destination,
                                                           bool thenDelete, bool fresh);
  // A source folder below the one a replacement is built for, once its walk ended: what the move
  // copied out of it waits for the swap. `depth` counts from that folder (1: in it).
  struct WaitingFolder {
    std::size_t depth = 0;
    std::string name;
    FileIdentity identity;
    std::vector<std::string> listed;  // sorted
    std::vector<std::pair<std::string, CopiedObject>> items;
  };
  // A folder being copied: its names in the folders above it on both sides, its items listed, the
  // next one to copy. The walk holds its open folders (see HeldFolders), so a tree of any depth is
  // copied under any open-file limit.
  struct FolderCopy {
    std::string sourceName;
    std::string targetName;
    std::string buildingName;  // the target's, or the hidden name a replacement is built under
    bool replacing = false;
    bool fresh = false;  // made by this walk
    bool thenDelete = false;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::optional<ItemStatus> status;  // the source folder's, read before its content moved out
    bool traced = false;                // its identity is on sourceFolders_
    // A move's items copied out of it, whose sources wait until the copies are on disk.
    std::vector<std::pair<std::string, CopiedObject>> copied;
    // The walk's index of the folder at or above this one whose replacement is being built: until
    // it is swapped in, the hidden copy must never be the only one, so no source goes.
    std::optional<std::size_t> replacedAt;
    std::vector<WaitingFolder> waiting;  // that folder's: the folders below it, in the order they ended
    // Removes half a replacement from the folder it was built in.
    void discard(FileManager& files, const OpenFolder& into) const;
  };
  // A folder entered: its copy and both sides open.
  struct EnteredFolder {
    FolderCopy copy;
    OpenFolder from;
    OpenFolder into;
  };
  // The walk of a folder's copy (a FolderWalk): at each level the source folder and the folder its
  // copy is made in, with the FolderCopy of the folder entered there; level 0 holds the folders
  // that hold the top folder and its copy.
  struct CopyWalk;
  // The folders of one level of the walk: the source folder and the folder its copy is made in.
  struct FolderSides {
    const OpenFolder& from;
    const OpenFolder& into;
  };
  Outcome<std::optional<EnteredFolder>> enterFolder(const Place& source, const Place& destination, bool thenDelete,
                                                    bool fresh, std::optional<std::filesystem::path>& ended);
  void enterCopy(CopyWalk& walk, EnteredFolder entered);
  Outcome<void> copyNext(CopyWalk& walk, FolderSides here, bool thenDelete);
  // Where the folder left was copied to; none when its replacement was skipped at its swap.
  Outcome<std::optional<Place>> leaveCopy(CopyWalk& walk, FolderSides left);
  Outcome<std::optional<std::filesystem::path>> abandonCopy(CopyWalk& walk, OperationError error);
  // False when the folder's replacement was skipped at its swap. `sides` are the folder's own,
  // `above` those that hold it and its copy; `open` holds the walk's folders above it, the root's first.
  Outcome<bool> leaveFolder(FolderCopy& folder, FolderSides sides, FolderSides above, std::span<FolderCopy> open);
  // `within`: the folder being copied that holds the source (in `source.folder`, its copy made in
  // `destination.folder`), none for a top-level item.
  Outcome<std::optional<std::filesystem::path>> copyOne(const Place& source, const Place& destination,
                                                        bool thenDelete, bool fresh,
                                                        const std::optional<ItemStatus>& status,
                                                        FolderCopy* within = nullptr);
  // Lets go of the watches that sources waiting for a flush hold, by flushing and removing them now
  // (`within`'s too, as its batch would): the next source is then watched, not compared after
  // its copy. A failure is kept in `failed` for the copy to raise.
  void spareWatches(FolderCopy* within, FolderSides sides, std::optional<OperationError>& failed);
  // The removals that follow a copy. Each takes only the object copied: one that changed since, or
  // another object now under its name, stays and is reported.
  Outcome<bool> makeDurable(const OpenFolder& into, const Place& item);
  Outcome<void> removeSource(const Place& source, const CopiedObject& copied);
  Outcome<void> releaseCopied(FolderCopy& folder, FolderSides sides, bool flushing);
  Outcome<void> removeWaiting(FolderCopy& folder, const OpenFolder& from);
  // The walk of the folders waiting below one folder (a FolderWalk): each level holds the record of
  // its folder; level 0 is that folder, with none.
  struct WaitingWalk;
  Outcome<void> enterWaiting(WaitingWalk& walk, WaitingFolder& record, const OpenFolder& from);
  Outcome<void> leaveWaiting(WaitingWalk& walk, const OpenFolder& from);
  Outcome<void> climbWaiting(WaitingWalk& walk, std::size_t& depth, std::size_t level, const OpenFolder& from);
  void reportChanged(const std::filesystem::path& source, const OpenFolder& readIn);
  Outcome<void> swapIn(const Place& replacement, const Place& target, std::optional<Place>& leftover);
  Outcome<void> setAsideAndSwapIn(const Place& replacement, const Place& target, std::optional<Place>& leftover);
  void beforeHiddenIn(const OpenFolder& folder);
  Outcome<void> removeLeftover(const std::filesystem::path& item, const std::optional<Place>& leftover,
                               const OpenFolder* readIn = nullptr);
  Outcome<void> removeMovedFolder(const Place& source, const OpenFolder& from, const FileIdentity& identity,
                                  std::vector<std::string> listed, const std::optional<ItemLocation>& target);
  // A moved folder whose walk ended, or a moved file of the request itself: its sources, and then
  // the folder, go once the copies of its batch are durable. Its folders stay open till then; a
  // batch is bounded so that they stay few. A file has no identity here: only its source goes.
  struct FinishedFolder {
    FolderCopy folder;
    OpenFolder from;
    OpenFolder into;
    std::uint64_t device = 0;  // of the copy's file system
    Place source;
    ItemLocation target;
    std::optional<FileIdentity> identity;
  };
  Outcome<void> awaitFlush(FinishedFolder finished);
  // The file system an open folder is on, for the batches; 0 when it cannot be read.
  std::uint64_t deviceOf(const OpenFolder& folder);
  // One flush per file system the batch's copies went to, then the removal of their sources, in
  // the order their folders ended: a folder's own folders go before it.
  Outcome<void> flushFinished();

  std::shared_ptr<FileOperation> operation_;
  // Stands between the runner and the given manager for a request that refuses links.
  std::optional<LinkFreeFileManager> linkFree_;
  FileManager& fileManager_;
  // The folders that hold the item being copied, from the top down: no replacement may take one.
  std::vector<FileIdentity> sourceFolders_;
  // Removing one name of a file that has others changes its change time: the times this run's own
  // removals gave each such file, from the one its copy saw on.
  std::map<FileIdentity, std::vector<ChangeTime>> relinked_;
  // The folders this run settled (beforeHiddenIn).
  std::set<FileIdentity> settled_;
  std::vector<FinishedFolder> finished_;
  std::size_t finishedItems_ = 0;
};

}  // namespace sorvex
