#pragma once

#include <filesystem>
#include <map>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/ListingToken.h"

namespace sorvex {

// Where a panel's metadata pass gets the cloud states of its items.
class CloudStateSource {
 public:
  virtual ~CloudStateSource() = default;

  // Whether the folder lies in cloud storage (the cloud-storage folder itself included).
  virtual bool isCloudLocation(const std::filesystem::path& folder) const = 0;
  // The new state of each item whose state changes, by location; empty once the token is
  // cancelled. Folders and ".." are never reported.
  virtual std::map<std::filesystem::path, CloudState> states(const std::vector<FileItem>& items,
                                                             const ListingToken& token) const = 0;
};

}  // namespace sorvex
