#include "SorvexCore/FileSystem/NameFilter.h"

#include <utility>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// Case- and diacritic-insensitive, locale-free; NFC so that canonically equivalent spellings
// compare equal byte for byte.
std::string foldedForFilter(std::string_view text) {
  return unicode::nfc(unicode::folded(text, {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = false}));
}

}  // namespace

NameFilter::NameFilter(std::string text, Mode mode)
    : text_(std::move(text)), mode_(mode), folded_(foldedForFilter(text_)) {}

bool NameFilter::matches(std::string_view name) const {
  if (folded_.empty()) return true;
  std::string folded = foldedForFilter(name);
  if (mode_ == Mode::prefix) return std::string_view(folded).starts_with(folded_);
  return folded.find(folded_) != std::string::npos;
}

bool operator==(const NameFilter& a, const NameFilter& b) {
  return unicode::canonicallyEqual(a.text_, b.text_) && a.mode_ == b.mode_ && a.folded_ == b.folded_;
}

std::size_t NameFilter::hashValue() const {
  std::size_t seed = unicode::canonicalHash(text_);
  seed ^= static_cast<std::size_t>(mode_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= std::hash<std::string>{}(folded_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

}  // namespace sorvex
