/*
 * Checks names as plain text, without touching the disk.
 */
#include "SorvexCore/Operations/NewItemName.h"

namespace sorvex {

std::expected<void, OperationError> checkNewItemName(std::string_view name, const std::filesystem::path& item) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::unexpected(OperationError::invalidName(item));
  }
  return {};
}

std::expected<void, OperationError> checkNewFolderName(std::string_view name, const std::filesystem::path& parent) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return std::unexpected(OperationError::invalidName(parent));
  }
  std::size_t start = 0;
  // Taking the end of the name as the last slash makes the loop stop: for "a/b", `start` goes 0,
  // 2, 4, and 4 exceeds the size 3.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Repeated or trailing slashes leave empty parts, which the system reads as nothing.
    if (part == "." || part == "..") return std::unexpected(OperationError::invalidName(parent));
    start = end + 1;
  }
  return {};
}

}  // namespace sorvex
