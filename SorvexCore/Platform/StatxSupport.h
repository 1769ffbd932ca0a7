#pragma once

// Platform-internal pieces shared by the files that read statx and hold descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex::platform {

// Linux 6.8 and later; older headers lack the flag, older kernels leave it out of stx_mask.
#ifdef STATX_MNT_ID_UNIQUE
inline constexpr unsigned int kStatxUniqueMountID = STATX_MNT_ID_UNIQUE;
#else
inline constexpr unsigned int kStatxUniqueMountID = 0x00004000U;
#endif

// Through the date's own parts: 64-bit seconds in nanoseconds would wrap past 2262.
inline Date dateFromStatx(const struct statx_timestamp& stamp) { return dateFromParts(stamp.tv_sec, stamp.tv_nsec); }

inline FileStatus fileStatusFromStatx(const struct statx& sx) {
  FileStatus status;
  status.mode = sx.stx_mode;
  status.uid = sx.stx_uid;
  status.size = static_cast<std::int64_t>(sx.stx_size);
  if (sx.stx_mask & STATX_MTIME) status.modified = dateFromStatx(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) status.created = dateFromStatx(sx.stx_btime);
  status.isImmutable = (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (sx.stx_attributes & STATX_ATTR_IMMUTABLE);
  status.isMountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return status;
}

}  // namespace sorvex::platform
