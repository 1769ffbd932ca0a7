/*
 * Gives an item's size and permissions as short display texts, choosing the form of the size here
 * and leaving digits to other formatters.
 */
#include "SorvexCore/FileSystem/FileItemDisplay.h"

namespace sorvex {

std::string SizeFormatter::column(const FileItem& item) {
  if (item.isParent()) return "<UP>";
  if (!item.size()) return item.isDirectory() && !item.isPackage() ? "<DIR>" : "";
  if (*item.size() > 999999) return compact(*item.size());
  return full(*item.size());
}

std::string permissionString(const FileItem& item) { return permissionString(item.permissions()); }

}  // namespace sorvex
