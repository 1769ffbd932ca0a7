/*
 * Records what stat says about a file or folder, and later tells whether a fresh stat still
 * describes the same object. A folder keeps size and time at zero. The later check builds its
 * record the same way as the first, so both times are of one kind.
 */
#include "SorvexCore/Platform/CopiedObject.h"

#include <algorithm>

namespace sorvex {

CopiedObject CopiedObject::of(const struct stat& status) {
  CopiedObject object;
  object.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  object.isFolder = S_ISDIR(status.st_mode);
  if (!object.isFolder) {
    object.size = status.st_size;
    object.changed = {status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  }
  return object;
}

CopiedObject CopiedObject::made(const struct stat& status) {
  CopiedObject object = of(status);
  if (!object.isFolder) {
    // Replaces the status change time that `of` stored, which a mere rename would move.
    object.changed = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    object.byModification = true;
  }
  return object;
}

bool CopiedObject::matches(const struct stat& now) const {
  const CopiedObject found = byModification ? made(now) : of(now);
  if (found.identity != identity || found.isFolder != isFolder) return false;
  if (isFolder) return true;
  return found.size == size &&
         (found.changed == changed || std::find(changedByRemovals.begin(), changedByRemovals.end(), found.changed) !=
                                          changedByRemovals.end());
}

}  // namespace sorvex
