#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// What a copy made under one name, deep enough to tell it later from anything a user made of it:
// a time the user can set back (the modification time) or an inode number the file system hands
// out again proves nothing, so a made item is known by what the user cannot keep equal.
// - Any item: its identity, its birth time where the file system keeps one (an inode reused for a
//   new item is born anew), and its status change time, which no call sets and every write, mode,
//   owner, attribute or name change moves.
// - A regular file whose change time moved (the run's own later steps move it too: a mode changed
//   and put back, a rename), or where it cannot tell every change (see `changeTimeTells`): still
//   the one made while its bytes are those of the file it was copied from, that file being the
//   object it was when the copy was made.
// - A folder: what it held once made, each item recorded the same way. Anything added since, or
//   anything held that is not still the one made, makes the folder one the user changed; items
//   removed since lose the user nothing.
struct MadeRecord {
  mode_t type = 0;  // S_IFMT bits
  std::optional<ChangeTime> born;
  ChangeTime statusChanged;
  // Whether a change after the record cannot leave `statusChanged` as it was (see MadeRecord.cpp).
  bool changeTimeTells = false;
  // The item copied, once the copy was recorded.
  std::optional<FileIdentity> source;
  // Of the item recorded first: where its source was. Those below it have theirs at the same
  // names below that source.
  std::filesystem::path sourcePath;
  // A folder's items once made, sorted by name; `complete` false where they could not all be read
  // (the folder is then always one the user may have changed).
  std::vector<std::pair<std::string, CopiedObject>> contents;
  bool complete = true;
};

// Records the item at `made` as made by a copy of `source` (none when not known), whose path is
// `sourcePath`: a folder with everything below it. Never follows a link.
std::expected<CopiedObject, int> recordMade(FileManager& files, const Place& made, const std::optional<Place>& source,
                                            std::filesystem::path sourcePath);

// Whether `item` holds what `made` recorded, judged on the item itself and, where its change time
// cannot tell, on its bytes against those of the recorded source (found by the record's
// `sourcePath`); never through a link below either.
std::expected<bool, int> isStillMade(FileManager& files, const Place& item, const CopiedObject& made);

}  // namespace sorvex
