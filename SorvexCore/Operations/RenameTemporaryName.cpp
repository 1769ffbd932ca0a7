/*
 * Counts the paths whose last component lacks the prefix; the folders above it are not looked at.
 */
#include "SorvexCore/Operations/RenameTemporaryName.h"

#include <algorithm>

namespace sorvex {

std::size_t renamedItemCount(std::span<const std::filesystem::path> urls) {
  return static_cast<std::size_t>(std::ranges::count_if(urls, [](const std::filesystem::path& url) {
    return !std::string_view(url.filename().native()).starts_with(renameTemporaryPrefix);
  }));
}

}  // namespace sorvex
