#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/FileSystemPlace.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/RegularFile.h"
#include "SorvexCore/Platform/ResolvedPath.h"
#include "SorvexCore/Search/FileSearch.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// The agents' fence: the one way every agent tool resolves and judges a path. A path is judged as
// a whole before anything in it is opened: its text with "." and ".." applied (so a name inside a
// hidden folder is refused whatever lies there) and every folder its names pass through as written.
// It is then resolved as the kernel would walk it (ResolvedPath: descriptors, no length limit,
// /proc's object links refused), every object the walk reaches judged before a name in it is
// opened, and judged where it really is: by its real path, by its identity and by its place on its
// file system, which every mount shares, so a bind mount of a hidden folder, of a folder inside
// one, of a file system mounted inside one, and an overlay one of whose layers is or holds a
// hidden folder are hidden too. Mounts are told by ids the kernel does not reuse and looked up in
// the table as it is when asked. Last, the walk is checked to still stand where it went: a folder
// moved meanwhile makes it start again. What the tools hand on is the real path judged, with the
// objects judged pinned by the call (`pinned`) and acted on with no link followed as those pins allow
// (DescriptorFacts::openWithoutLinks, LinkFreeFileManager), or the descriptors judged themselves. An answer about anything inside a hidden folder is the refusal,
// whether it exists or not.
class AgentFence {
 public:
  // Admits everything, though it still resolves as the kernel does.
  AgentFence() = default;
  // Reads the hidden folders' places now.
  explicit AgentFence(const AgentPolicy& policy);

  // What a judgement covers: the place itself, or, for an item that is moved, copied, renamed,
  // trashed, shared or packed, everything below it too (a hidden folder inside would go along).
  enum class Reach { place, carried };

  // Why a path is not admitted: `hidden` (it lies in, or for `carried` holds, a hidden folder, or
  // its walk reaches one), or the errno that stopped its resolution, which tells nothing of a
  // hidden folder: the walk stops before it opens a name in one.
  struct Stop {
    int error = 0;
    bool hidden() const { return error == 0; }
  };

  // Whether any folder is hidden: with none, the tools hand on the paths as the agent's text
  // resolves them.
  bool judgesAnything() const { return policy_.has_value(); }

  // An agent's absolute path as the kernel would walk it ("." and ".." as written), resolved and
  // judged.
  std::expected<ResolvedPath, Stop> admit(std::string_view path, Reach reach = Reach::place) const;

  // Pins what `place` was judged to be among this call's pins (`pinned`): the host acts on the real
  // path handed to it with them, so the act reaches that object or fails. A folder that is
  // `carried` has the mounts inside it, each judged now by this fence's walk, pinned too.
  void pin(const ResolvedPath& place, Reach reach = Reach::place) const;
  // What the call this fence judges for pins, shared by its copies; it judges nothing where no
  // folder is hidden. Handed to the host with the paths, released when the call's answer is sent.
  const JudgedPlaces& pinned() const { return pinned_; }

  // An object opened through the fence, the place it was judged to be, and a watch on it and on
  // every folder above it, taken before anything is read of it.
  template <class Object>
  struct Opened {
    Object object;
    ResolvedPath place;
    MoveWatch watch;
  };
  // The regular file or the folder an agent's path names, opened through the place that was
  // judged. A name swapped for another object since is resolved and judged again; one that keeps
  // changing fails with ESTALE. The Stop's errno is the opening's (ENOENT, EISDIR, ENODEV, …).
  std::expected<Opened<RegularFile>, Stop> openFile(std::string_view path) const;
  std::expected<Opened<OpenFolder>, Stop> openDirectory(std::string_view path) const;
  // After what was opened so has been read: whether it stood where it was judged all the while,
  // so that what was read lay outside the hidden folders while it was read: it stands there now
  // (every folder above it by ".."), and neither it nor any folder above it was moved since the
  // watch was taken (a move into a hidden folder and back between two looks included). An answer
  // made of an object that moved meanwhile is not given: it fails with ESTALE.
  bool stillStands(const ResolvedPath& place, const MoveWatch& watch) const {
    // Where it stands first, then whether it moved up to then: a move back between the two looks
    // is a move the watch has seen by the time it is asked.
    return !policy_ || (place.isStillWhereWalked() && !watch.sawMove());
  }

  // For a walk, which judges every folder it opens: a folder whose parent it admitted before, on
  // the same mount, is judged by itself alone; any other is judged whole. `memory` is the walk's.
  using WalkMemory = std::map<FileIdentity, std::uint64_t>;  // admitted folders and their mounts
  bool admits(const OpenFolder& folder, WalkMemory& memory) const;
  // A folder judged whole, by where the kernel says it is now.
  bool admits(const OpenFolder& folder) const;
  // A reader of a folder this fence admitted, for a listing or a search: an entry something is
  // mounted on (a file or folder bound there) shows the mount's object, which is judged, and its
  // status read from the object judged; one refused is left out (ENOENT), as if it were not there.
  std::unique_ptr<DirectoryReader> reader(const OpenFolder& folder) const;
  // A watch on a folder this fence admitted and every folder above it, counted from a look, once
  // armed, at whether the folder lies outside the hidden ones (MoveWatch::looked).
  MoveWatch watchOutside(const OpenFolder& folder) const;
  // Whether a folder this fence admitted lay outside the hidden folders all the while since
  // `watch` (watchOutside) was taken: it lies outside now, by where the kernel
  // says it is, and none of them was moved since.
  bool stillOutside(const OpenFolder& folder, const MoveWatch& watch) const;
  // A file of a folder this fence admitted, opened for its contents: one that is a mount point is
  // not the folder's (EXDEV), nor is a link's target (ELOOP). What is read of it is kept only while
  // the file and its folder lay where they were opened all the while it was read, outside the
  // hidden folders.
  std::expected<FileSearch::OpenedContent, int> openContent(const OpenFolder& folder, const char* name,
                                                            bool followLink) const;

  // What a link an agent is shown leads to, as far as it may be told: the status of its target,
  // read from the object judged, when this fence admits it; none for a link that leads nowhere or
  // into a hidden folder, so that what the link shows is the same whatever lies there.
  std::optional<FileStatus> linkTarget(std::string_view linkPath) const;

  // The refusal every agent tool gives for a path inside a hidden folder.
  static std::string refusal(std::string_view path);
  // The failure an agent tool gives for a path the kernel would not resolve (`error`), unless the
  // tool has a text of its own for it: "No such file: …" for a name that is not there, the
  // system's reason for anything else.
  static std::string unresolvable(std::string_view path, int error);
  using Unresolvable = std::string (*)(std::string_view path, int error);

 private:
  // `depth`: how many overlays' layers this walk lies within.
  std::expected<ResolvedPath, Stop> resolve(std::string_view path, bool followingLastLink, int depth = 0) const;
  bool admitsText(std::string_view path, Reach reach) const;
  bool passesHiddenText(std::string_view path) const;
  bool admits(const ResolvedPath& resolved, Reach reach) const;
  bool admitsPlace(const FileSystemPlace& place, Reach reach) const;
  // A place met on `mount`, judged with the mount as it is now.
  bool admitsOn(const MountEntry& mount, std::string_view realPath, int depth = 0) const;
  // Whether what `mount`'s layers hold, if it is an overlay, may be shown.
  bool admitsLayers(const MountEntry& mount, int depth) const;
  bool isHiddenIdentity(const FileIdentity& identity) const;
  // For a hidden folder that is a mount point: the places of what the mount covers, shown through a
  // bind of a folder above it that does not carry the mounts inside (mount --bind, not --rbind).
  void addCovered(std::string_view folder, const std::vector<MountEntry>& mounts);
  // A place met again on `mount`, judged against those covered places.
  bool admitsCoveredOn(const MountEntry& mount, std::string_view realPath) const;

  std::optional<AgentPolicy> policy_;
  // How many names each hidden folder's text has: only a prefix that long can be one.
  std::vector<std::size_t> depths_;
  // Where the hidden folders, the file systems mounted inside them and the overlays made of them
  // lie.
  std::vector<FileSystemPlace> places_;
  std::vector<FileIdentity> identities_;
  JudgedPlaces pinned_;
  // Whether a hidden folder is a mount point: a walk then judges each folder's place, not only the
  // first on each mount.
  bool coversFolders_ = false;
};

}  // namespace sorvex
