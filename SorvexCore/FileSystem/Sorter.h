#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"

namespace sorvex {

// The one place where file records are ordered. Pure functions, callable from any thread.
struct Sorter {
  // A key in which digit runs compare by value and letter case does not matter: names with a
  // non-ASCII byte are folded (case, diacritics, width), A-Z lower-cased, and each run of ASCII
  // digits becomes a length byte (significant digits + 2, at most 31) followed by those digits.
  // Compare keys bytewise.
  static std::string naturalKey(std::string_view name);
  // The same key written into `storage`, whose capacity a caller keying many names reuses; the
  // view lasts until `storage` changes.
  static std::string_view naturalKey(std::string_view name, std::string& storage);

  // A new list of the same records: ".." first, then folders when they come first, then by the
  // descriptor; ties by natural name key, then input order.
  static std::vector<FileItem> sort(std::span<const FileItem> items, SortDescriptor descriptor,
                                    bool directoriesFirst);
  // The same order, reusing the given records instead of copying them.
  static std::vector<FileItem> sort(std::vector<FileItem>&& items, SortDescriptor descriptor,
                                    bool directoriesFirst);

  // At most what a sort by name holds beside the records and the list it is given: for each
  // record what its key makes it hold, and once a sort what it holds whatever the records.
  static std::size_t nameSortBytes(const FileItem& item);
  static std::size_t nameSortFixedBytes();
};

}  // namespace sorvex
