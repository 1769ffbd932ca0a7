#include "SorvexCore/FileSystem/NameFilter.h"

#include <algorithm>
#include <utility>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// Case- and diacritic-insensitive, locale-free; NFC so that canonically equivalent spellings
// compare equal byte for byte.
std::string foldedForFilter(std::string_view text) {
  return unicode::nfc(unicode::folded(text, {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = false}));
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(char nameByte, char foldedByte) { return lowerASCII(nameByte) == foldedByte; }

}  // namespace

NameFilter::NameFilter(std::string text, Mode mode)
    : text_(std::move(text)), mode_(mode), folded_(foldedForFilter(text_)) {}

bool NameFilter::matches(std::string_view name) const {
  if (folded_.empty()) return true;
  // Folding an ASCII name only lower-cases it: compare in place, without copies. A folded text
  // with other characters never matches such a name, and no byte of it equals an ASCII byte.
  if (unicode::isASCII(name)) {
    if (mode_ == Mode::prefix) {
      return name.size() >= folded_.size() && std::equal(folded_.begin(), folded_.end(), name.begin(),
                                                         [](char f, char n) { return equalFolded(n, f); });
    }
    return std::search(name.begin(), name.end(), folded_.begin(), folded_.end(), equalFolded) != name.end();
  }
  // A leading ASCII character folds to itself lower-cased (marks after it are dropped, and no
  // ASCII letter composes with what remains), so most names are turned down before folding.
  if (mode_ == Mode::prefix && static_cast<unsigned char>(name.front()) < 0x80 &&
      lowerASCII(name.front()) != folded_.front()) {
    return false;
  }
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
