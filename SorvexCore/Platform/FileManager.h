#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/DirectoryHandle.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

// An item's status with the identity that tells two names of one file apart from two files.
struct ItemStatus {
  FileStatus status;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mountID = 0;  // tells two mounts of one device apart (bind mounts); 0 when unknown
  std::uint32_t gid = 0;
  std::optional<Date> accessed;
  ChangeTime modifiedTime;  // `status.modified` as the kernel keeps it
  ChangeTime statusChangedTime;
  std::optional<ChangeTime> bornTime;  // where the file system keeps one

  bool isDirectory() const { return status.isDirectory(); }
  bool isSymlink() const { return status.isSymlink(); }
  bool isRegular() const;
  FileIdentity identity() const { return {device, inode}; }
  // The item as something this program made (CopiedObject::made): what a later removal of only
  // this object judges by.
  CopiedObject madeObject() const;
};

// Where an open folder is, for reports: a path (no name), or a name in the folder it was opened
// in. It holds no descriptor, so a deep walk keeps open only the folders it needs, and its path is
// put together once, on first use.
struct FolderLineage {
  std::shared_ptr<const FolderLineage> parent;
  std::string name;
  mutable std::once_flag once;
  mutable std::filesystem::path path;

  FolderLineage(std::shared_ptr<const FolderLineage> parent, std::string name);
  ~FolderLineage();
  FolderLineage(const FolderLineage&) = delete;
  FolderLineage& operator=(const FolderLineage&) = delete;
  const std::filesystem::path& resolved() const;
};

// An open folder that a walk reaches its children from. Every call on an item inside it is made
// relative to its descriptor, so a folder above the item swapped for a link is never followed and
// depth is not bounded by PATH_MAX. Copies share the descriptor. The path is for reports only.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(int descriptor, std::filesystem::path path);
  // A folder opened as `name` inside `parent`: its path is put together only when asked for, so a
  // walk down a deep chain pays nothing for it per level.
  OpenFolder(int descriptor, const OpenFolder& parent, std::string name);

  int descriptor() const { return handle_ ? handle_->fd.get() : -1; }
  const std::filesystem::path& path() const;
  const std::shared_ptr<const FolderLineage>& lineage() const { return lineage_; }
  // The same open folder, reported as `lineage`.
  OpenFolder named(std::shared_ptr<const FolderLineage> lineage) const {
    OpenFolder folder = *this;
    folder.lineage_ = std::move(lineage);
    return folder;
  }

 private:
  friend class SystemFileManager;
  struct Handle {
    OwnedFD fd;
    // A device whose files this folder's file system would not clone: copies from it skip the try.
    mutable std::atomic<std::uint64_t> cloneRefusedFrom{~std::uint64_t{0}};
    // A device whose files in this folder were watched (SourceWatch): its kind is not asked again.
    mutable std::atomic<std::uint64_t> watchedOn{~std::uint64_t{0}};
    // Whether the folder has a default ACL (-1: not asked yet): items made in it inherit one.
    mutable std::atomic<std::int8_t> defaultACL{-1};
    explicit Handle(int descriptor) : fd(descriptor) {}
  };
  std::shared_ptr<const Handle> handle_;
  std::shared_ptr<const FolderLineage> lineage_;
};

// Where an item is, for reports, holding no descriptor: its path is made only when asked for.
struct ItemLocation {
  std::shared_ptr<const FolderLineage> folder;
  std::string name;

  std::filesystem::path path() const;
};

// One item: a name (no slash) inside an open folder. "." is the folder itself.
struct Place {
  OpenFolder folder;
  std::string name;

  std::filesystem::path path() const { return name == "." ? folder.path() : folder.path() / name; }
  ItemLocation location() const { return {folder.lineage(), name}; }
  Place sibling(std::string other) const { return {folder, std::move(other)}; }
};

// Every file-system call the file-operation engine makes. It is the engine's one seam: a test
// hands in its own to fail a chosen call or corrupt a byte. Failures are errno values. No call
// follows a final symbolic link unless it says so, and none replaces an existing item unless it
// says so. Walks hold open folders (a bounded number, see HeldFolders) and name items inside them;
// the calls by path open the item's folder as a walk's root (links above the item followed) and go
// through the same calls.
class FileManager {
 public:
  // Told of each chunk of file data written; false stops the copy (with ECANCELED).
  using ChunkCallback = std::function<bool(std::int64_t bytes)>;

  virtual ~FileManager() = default;

  // The folder at `path`, links followed: where a walk starts.
  virtual std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) = 0;
  // A folder inside an open one, never through a link (ELOOP or ENOTDIR for a link or file).
  virtual std::expected<OpenFolder, int> openFolder(const Place& place) = 0;
  virtual std::expected<ItemStatus, int> status(const Place& place) = 0;
  virtual std::expected<ItemStatus, int> statusFollowingLinks(const Place& place) = 0;
  // The names in an open folder, without "." and "..", in the order the system gives.
  virtual std::expected<std::vector<std::string>, int> contents(const OpenFolder& folder) = 0;
  virtual std::expected<void, int> createDirectory(const Place& place) = 0;
  // Renames without replacing: EEXIST when `to` exists, EXDEV across file systems.
  virtual std::expected<void, int> moveItem(const Place& from, const Place& to) = 0;
  // Swaps two existing items atomically.
  virtual std::expected<void, int> exchangeItems(const Place& a, const Place& b) = 0;
  // Renames `from` over an existing non-folder `to` atomically.
  virtual std::expected<void, int> replaceItem(const Place& from, const Place& to) = 0;
  // Removes an item and everything in a folder, never through a link.
  virtual std::expected<void, int> removeItem(const Place& place) = 0;
  // Removes the item only while it is still `copied` (judged on a descriptor of what the name
  // holds at the moment of removal), a folder only when it is empty (ENOTEMPTY); never through a
  // link. An item that is not what was copied stays: `removed` is false.
  virtual std::expected<CopiedRemoval, int> removeCopied(const Place& place, const CopiedObject& copied) = 0;
  // Makes what was written into the folder's file system durable, data and entries: one flush for
  // a batch of copies before their sources go.
  virtual std::expected<void, int> flush(const OpenFolder& folder) = 0;
  // Moves an item to the user's Trash (the place's path is what the Trash records); returns where
  // it went.
  virtual std::expected<std::filesystem::path, int> trashItem(const Place& place) = 0;
  // The same while the item is still `copied` (judged on a descriptor of what the name holds, and
  // again on what reached the Trash, which goes back when it was not that object); never through
  // a link. None when the item is not what was copied: it stays.
  virtual std::expected<std::optional<std::filesystem::path>, int> trashCopied(const Place& place,
                                                                               const CopiedObject& copied) = 0;
  // Copies one non-folder item to the free name `to`: file data (reported chunk by chunk; holes
  // stay holes), then user attributes, access ACL (as cp -a; where the copy's file system refuses
  // ACLs, group bits no wider than the ACL gave the owning group), owner (root only), permission
  // bits (set-id bits only where the copy keeps the owner they name) and times. Links stay links; FIFOs, sockets and devices are
  // recreated, never opened. Nothing appears under `to` until the copy is whole. `regularFile`
  // says the caller has just seen a regular file at `from`: it is opened without another look
  // (and checked once open). `sourceGoes` says the source is removed once the copy is durable:
  // what proves it unchanged then is taken before its data is read (SourceWatch). Returns the
  // object copied, as it was when the copy began.
  virtual std::expected<CopiedObject, int> copyItem(const Place& from, const Place& to, const ChunkCallback& chunk,
                                                    bool regularFile, bool sourceGoes) = 0;
  // Copies what copyItem carries besides data (a folder's default ACL too; folders after their
  // content). `before` is the source's status when it was read before its content moved out: a
  // move empties a folder, which changes its dates, before they are copied.
  virtual std::expected<void, int> copyMetadata(const Place& from, const Place& to,
                                                const std::optional<ItemStatus>& before) = 0;
  // Opens a regular file for reading (O_NONBLOCK, never through a link).
  virtual std::expected<RegularFile, int> openForReading(const Place& place) = 0;
  // The text a symbolic link holds.
  virtual std::expected<std::string, int> linkTarget(const Place& place) = 0;

  // The item at `path` in its folder, opened as a walk's root.
  std::expected<Place, int> place(const std::filesystem::path& path);
  std::expected<ItemStatus, int> status(const std::filesystem::path& path);
  std::expected<ItemStatus, int> statusFollowingLinks(const std::filesystem::path& path);
  // A folder's names; the folder itself is never reached through a link.
  std::expected<std::vector<std::string>, int> contents(const std::filesystem::path& folder);
  std::expected<void, int> createDirectory(const std::filesystem::path& path);
  std::expected<void, int> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);
  std::expected<void, int> exchangeItems(const std::filesystem::path& a, const std::filesystem::path& b);
  std::expected<void, int> replaceItem(const std::filesystem::path& from, const std::filesystem::path& to);
  std::expected<void, int> removeItem(const std::filesystem::path& path);
  // An absolute path only.
  std::expected<std::filesystem::path, int> trashItem(const std::filesystem::path& path);
  std::expected<std::optional<std::filesystem::path>, int> trashCopied(const std::filesystem::path& path,
                                                                       const CopiedObject& copied);
  std::expected<CopiedObject, int> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const ChunkCallback& chunk);
  std::expected<void, int> copyMetadata(const std::filesystem::path& from, const std::filesystem::path& to);
  std::expected<RegularFile, int> openForReading(const std::filesystem::path& path);
};

// How a walk's held folders (see HeldFolders) are opened again and told apart: through a manager,
// never through a link.
struct ManagedFolderAccess {
  FileManager* files;

  std::expected<OpenFolder, int> open(const OpenFolder& parent, const std::string& name, bool) const {
    return files->openFolder(Place{parent, name});
  }
  // Named for reports as the folder it was first opened as.
  std::expected<OpenFolder, int> openParent(const OpenFolder& child) const {
    auto opened = files->openFolder(Place{child, ".."});
    if (!opened || !child.lineage() || !child.lineage()->parent) return opened;
    return opened->named(child.lineage()->parent);
  }
  std::optional<FileIdentity> identity(const OpenFolder& folder) const {
    auto status = files->status(Place{folder, "."});
    if (!status) return std::nullopt;
    return status->identity();
  }
};

// A hidden name that no one else picks (".sorvex-copy-" and 16 random hex digits): where an item
// is built beside its target before it takes its final name.
std::string hiddenTemporaryName();

// Managers are used through a FileManager&, where the calls by path sit beside the calls they make.
class SystemFileManager final : public FileManager {
 public:
  static FileManager& shared();

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override;
  std::expected<OpenFolder, int> openFolder(const Place& place) override;
  std::expected<ItemStatus, int> status(const Place& place) override;
  std::expected<ItemStatus, int> statusFollowingLinks(const Place& place) override;
  std::expected<std::vector<std::string>, int> contents(const OpenFolder& folder) override;
  std::expected<void, int> createDirectory(const Place& place) override;
  std::expected<void, int> moveItem(const Place& from, const Place& to) override;
  std::expected<void, int> exchangeItems(const Place& a, const Place& b) override;
  std::expected<void, int> replaceItem(const Place& from, const Place& to) override;
  std::expected<void, int> removeItem(const Place& place) override;
  std::expected<CopiedRemoval, int> removeCopied(const Place& place, const CopiedObject& copied) override;
  std::expected<void, int> flush(const OpenFolder& folder) override;
  std::expected<std::filesystem::path, int> trashItem(const Place& place) override;
  std::expected<std::optional<std::filesystem::path>, int> trashCopied(const Place& place,
                                                                       const CopiedObject& copied) override;
  std::expected<CopiedObject, int> copyItem(const Place& from, const Place& to, const ChunkCallback& chunk,
                                            bool regularFile, bool sourceGoes) override;
  std::expected<void, int> copyMetadata(const Place& from, const Place& to,
                                        const std::optional<ItemStatus>& before) override;
  std::expected<RegularFile, int> openForReading(const Place& place) override;
  std::expected<std::string, int> linkTarget(const Place& place) override;

 private:
  static bool inheritsACL(const OpenFolder& folder);
};

// Every call made by another manager: a manager that changes a few calls derives from it and
// overrides those alone.
class ForwardingFileManager : public FileManager {
 public:
  explicit ForwardingFileManager(FileManager& inner) : inner_(inner) {}

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override {
    return inner_.openFolder(path);
  }
  std::expected<OpenFolder, int> openFolder(const Place& p) override { return inner_.openFolder(p); }
  std::expected<ItemStatus, int> status(const Place& p) override { return inner_.status(p); }
  std::expected<ItemStatus, int> statusFollowingLinks(const Place& p) override { return inner_.statusFollowingLinks(p); }
  std::expected<std::vector<std::string>, int> contents(const OpenFolder& f) override { return inner_.contents(f); }
  std::expected<void, int> createDirectory(const Place& p) override { return inner_.createDirectory(p); }
  std::expected<void, int> moveItem(const Place& a, const Place& b) override { return inner_.moveItem(a, b); }
  std::expected<void, int> exchangeItems(const Place& a, const Place& b) override { return inner_.exchangeItems(a, b); }
  std::expected<void, int> replaceItem(const Place& a, const Place& b) override { return inner_.replaceItem(a, b); }
  std::expected<void, int> removeItem(const Place& p) override { return inner_.removeItem(p); }
  std::expected<CopiedRemoval, int> removeCopied(const Place& p, const CopiedObject& c) override {
    return inner_.removeCopied(p, c);
  }
  std::expected<void, int> flush(const OpenFolder& f) override { return inner_.flush(f); }
  std::expected<std::filesystem::path, int> trashItem(const Place& p) override { return inner_.trashItem(p); }
  std::expected<std::optional<std::filesystem::path>, int> trashCopied(const Place& p, const CopiedObject& c) override {
    return inner_.trashCopied(p, c);
  }
  std::expected<CopiedObject, int> copyItem(const Place& a, const Place& b, const ChunkCallback& chunk,
                                            bool regular, bool sourceGoes) override {
    return inner_.copyItem(a, b, chunk, regular, sourceGoes);
  }
  std::expected<void, int> copyMetadata(const Place& a, const Place& b, const std::optional<ItemStatus>& s) override {
    return inner_.copyMetadata(a, b, s);
  }
  std::expected<RegularFile, int> openForReading(const Place& p) override { return inner_.openForReading(p); }
  std::expected<std::string, int> linkTarget(const Place& p) override { return inner_.linkTarget(p); }

 protected:
  FileManager& inner() const { return inner_; }

 private:
  FileManager& inner_;
};

// Another manager's calls, but a path is opened with no link anywhere along it (ELOOP), and a walk
// enters no folder on another mount than the one it came from (EXDEV) unless that folder's own
// path was judged (PinnedPlaces): for the operations an agent asks for, whose paths are real paths
// judged with every link resolved, so that a link swapped in, or a mount made, after the judgement
// fails the operation instead of turning it elsewhere.
class LinkFreeFileManager final : public ForwardingFileManager {
 public:
  using ForwardingFileManager::ForwardingFileManager;

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override;
  std::expected<OpenFolder, int> openFolder(const Place& place) override;
};

}  // namespace sorvex
