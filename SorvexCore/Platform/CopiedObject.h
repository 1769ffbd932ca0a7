#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/SourceWatch.h"

namespace sorvex {

struct MadeRecord;
class OpenFolder;

// An object's status change time, as the kernel keeps it: any write, new name or removed name,
// owner or mode change moves it.
struct ChangeTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const ChangeTime&, const ChangeTime&) = default;
};

// The object a copy read, as it was when the copy began, taken on the descriptor it read from, or
// the object a copy made, as it was once it had its name: a removal after the copy takes this
// object or nothing. A folder is known by its identity alone (removing what it held changes it);
// any other item by its size and change time as well, so that one written to since is told apart.
struct CopiedObject {
  FileIdentity identity;
  bool isFolder = false;
  std::int64_t size = 0;
  ChangeTime changed;
  // Change times that this program's own removals of other names of the same file gave it since:
  // each still means the object copied.
  std::vector<ChangeTime> changedByRemovals;
  // For an object a run made (see `made`): `changed` holds its modification time, which the run's
  // own later renames and attribute changes, once undone, leave as it was, and which any write to
  // its content moves.
  bool byModification = false;
  // For an object a copy made, recorded by recordMade (MadeRecord.h): what judges it then.
  std::shared_ptr<const MadeRecord> record;
  // For a regular file a copy read, what proves at its removal that it was not changed since: the
  // watch taken before its data was read, or, for `content`, the copy itself, byte for byte: the
  // folder it was put in, its name there and its identity (set once it has its final name; the
  // source stays while they are unknown).
  SourceProof proof = SourceProof::watched;
  std::shared_ptr<SourceWatch> watch;
  std::shared_ptr<const OpenFolder> copyFolder;
  std::string copyName;
  FileIdentity copyIdentity;

  static CopiedObject of(const struct stat& status);
  static CopiedObject made(const struct stat& status);
  static CopiedObject folder(FileIdentity identity) { return {identity, true}; }
  // Whether `now` (read on a descriptor of what the name holds) is still this object.
  bool matches(const struct stat& now) const;

  friend bool operator==(const CopiedObject&, const CopiedObject&) = default;
};

// What removing a copied object found.
struct CopiedRemoval {
  // False when the name holds another object now, or this one changed: it stays.
  bool removed = false;
  // For a file that keeps other names: its change time before and after this removal.
  std::optional<std::pair<ChangeTime, ChangeTime>> relinked;
};

}  // namespace sorvex
