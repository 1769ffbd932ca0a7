#pragma once

#include <cstdint>
#include <optional>

#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/FileMetadata.h"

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

}  // namespace sorvex
