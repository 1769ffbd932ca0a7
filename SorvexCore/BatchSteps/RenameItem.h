#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

class FileItem;

// An item as the rename engine sees it; its last named path component is the old name.
struct RenameItem {
  std::filesystem::path url;
  bool isDirectory = false;  // a folder's name is never split into base and extension
  std::optional<Date> modified;
  std::optional<Date> exifDate;  // filled only by callers that can read capture dates

  RenameItem() = default;
  RenameItem(std::filesystem::path url, bool isDirectory, std::optional<Date> modified = std::nullopt,
             std::optional<Date> exifDate = std::nullopt)
      : url(std::move(url)), isDirectory(isDirectory), modified(modified), exifDate(exifDate) {}
  explicit RenameItem(const FileItem& item);

  // "dir" for "/u/dir/" as for "/u/dir": a folder handed in with a trailing "/" keeps its name.
  std::string name() const;
  // The folder that holds the item, however its path is spelt ("/u" for "/u/dir/").
  std::filesystem::path folder() const;

  friend bool operator==(const RenameItem&, const RenameItem&) = default;
  std::size_t hash() const;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::RenameItem> {
  std::size_t operator()(const sorvex::RenameItem& item) const { return item.hash(); }
};
