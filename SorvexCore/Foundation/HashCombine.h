#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvex {

// Folds one more hash into a running seed; the order of the values matters.
inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

inline std::size_t hashText(std::string_view text) { return std::hash<std::string_view>()(text); }

// A missing text hashes apart from every present one, the empty one too.
inline std::size_t hashOptionalText(const std::optional<std::string>& text) { return text ? hashText(*text) + 1 : 0; }

}  // namespace sorvex
