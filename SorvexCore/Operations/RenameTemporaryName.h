#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace sorvex {

// The prefix of the temporary names a two-phase batch rename parks its items under.
inline constexpr std::string_view renameTemporaryPrefix = ".sorvex-rename-";

// How many of the URLs are real items: those whose last component is not a temporary name, so that
// an item renamed in two hops counts once.
std::size_t renamedItemCount(std::span<const std::filesystem::path> urls);

}  // namespace sorvex
