#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/ItemStatus.h"
#include "SorvexCore/Platform/Place.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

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
  // Renames without replacing: EEXIST when `to` exists, EXDEV across file systems or where the file
  // system would lose what a renamed folder holds (copy and remove instead).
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

}  // namespace sorvex
