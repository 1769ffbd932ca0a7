/*
 * Builds the rename engine's view of a file item and derives its name, holding folder and hash
 * from the stored fields.
 */
#include "SorvexCore/BatchSteps/RenameItem.h"

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

// exifDate stays empty here, as no capture date is read.
RenameItem::RenameItem(const FileItem& item)
    : url(item.url()), isDirectory(item.isDirectory()), modified(item.modified()) {}

std::string RenameItem::name() const { return lastNamedComponent(url); }

std::filesystem::path RenameItem::folder() const { return standardizedPath(url).parent_path(); }

std::size_t RenameItem::hash() const {
  std::size_t seed = std::hash<std::string>{}(url.native());
  hashCombine(seed, isDirectory ? 1 : 0);
  // A missing date adds 0, the same as a date whose tick count hashes to 0.
  auto ticks = [](const std::optional<Date>& date) {
    return date ? std::hash<long long>{}(static_cast<long long>(date->time_since_epoch().count())) : 0;
  };
  hashCombine(seed, ticks(modified));
  hashCombine(seed, ticks(exifDate));
  return seed;
}

}  // namespace sorvex
