/*
 * Parses a mask once into lower-cased patterns, tag names and git statuses, then tests names and
 * items against them. The constructor cuts the text into terms, files each under its kind and
 * records in a flag whether names are limited at all. Name tests lower-case the name and try the
 * patterns until one matches; metadata tests look at tags and git status. The kinds in use must
 * all be satisfied, but one hit within a kind is enough.
 */
#include "SorvexCore/FileSystem/MaskMatcher.h"

#include <algorithm>
#include <array>
#include <functional>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

// The pieces are views into mask and live only as long as its text. The loop goes one step past
// the end to flush the last piece; "a;;b" gives "a" and "b".
std::vector<std::string_view> splitTerms(std::string_view mask) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t index = 0; index <= mask.size(); ++index) {
    if (index == mask.size() || mask[index] == ';' || mask[index] == '|') {
      if (index > start) pieces.push_back(mask.substr(start, index - start));
      start = index + 1;
    }
  }
  return pieces;
}

bool canonicallyEqualLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b, [](const std::string& x, const std::string& y) { return unicode::canonicallyEqual(x, y); });
}

// Names on Linux are at most 255 bytes; longer ones take the general road.
constexpr std::size_t kInlineNameScalars = 256;

}  // namespace

MaskMatcher::MaskMatcher(std::string_view mask) : source_(mask) {
  bool anyPattern = false;
  bool wildcardPattern = false;
  for (std::string_view piece : splitTerms(mask)) {
    std::string_view term = unicode::trimmedBlanks(piece);
    if (term.empty()) continue;
    // Lower-cased before the prefixes are tested, so "TAG:Red" is a tag term too.
    std::string lowered = unicode::lowercased(term);
    std::string_view view = lowered;
    if (view.starts_with("tag:")) {
      std::string tag(unicode::trimmedBlanks(view.substr(4)));
      if (!tag.empty()) {
        canonicalTags_.push_back(unicode::nfc(tag));
        tagCriteria_.push_back(std::move(tag));
      }
    } else if (view.starts_with("git:")) {
      for (GitFileStatus status : filterValues(unicode::trimmedBlanks(view.substr(4)))) gitCriteria_.insert(status);
    } else {
      anyPattern = true;
      // glob would insist on a dot for "*.*"; the flag lets "README" pass as well.
      if (lowered == "*" || lowered == "*.*") wildcardPattern = true;
      patterns_.push_back(unicode::toUTF32(lowered));
    }
  }
  matchesEverything_ = !anyPattern || wildcardPattern;
}

// Only the latest star is ever retried, which avoids recursion. For "a*bc" on "abbc" the star
// first takes nothing and "c" fails against the second "b"; the star then takes one "b" and the
// rest matches.
bool MaskMatcher::glob(std::u32string_view pattern, std::u32string_view name) {
  const std::size_t m = pattern.size();
  const std::size_t n = name.size();
  std::size_t p = 0;
  std::size_t i = 0;
  std::optional<std::size_t> star;
  std::size_t k = 0;
  // A "*" is a wildcard wherever it stands, also where the name holds a "*": taken as a plain
  // match first, it could never be taken back and "a*" would miss "a*b".
  while (i < n) {
    if (p < m && pattern[p] == U'*') {
      star = p;
      k = i;
      ++p;
    } else if (p < m && (pattern[p] == U'?' || pattern[p] == name[i])) {
      ++p;
      ++i;
    } else if (star) {
      // The last star takes one more scalar of the name.
      ++k;
      i = k;
      p = *star + 1;
    } else {
      return false;
    }
  }
  while (p < m && pattern[p] == U'*') ++p;
  return p == m;
}

bool MaskMatcher::matchesName(std::u32string_view lowercasedName) const {
  return std::ranges::any_of(patterns_, [&](const std::u32string& pattern) { return glob(pattern, lowercasedName); });
}

bool MaskMatcher::matches(std::string_view name) const {
  // Needed for the result, not just for speed: without patterns matchesName finds nothing and
  // would turn down every name.
  if (matchesEverything_) return true;
  // Plain ASCII names (nearly all of them) lower-case byte by byte, straight into scalars.
  if (name.size() <= kInlineNameScalars) {
    std::array<char32_t, kInlineNameScalars> scalars;
    bool ascii = true;
    for (std::size_t index = 0; index < name.size(); ++index) {
      auto byte = static_cast<unsigned char>(name[index]);
      if (byte >= 0x80) {
        ascii = false;
        break;
      }
      scalars[index] = (byte >= 'A' && byte <= 'Z') ? byte + ('a' - 'A') : byte;
    }
    if (ascii) return matchesName(std::u32string_view(scalars.data(), name.size()));
  }
  return matchesName(unicode::toUTF32(unicode::lowercased(name)));
}

bool MaskMatcher::matches(const FileItem& item, std::optional<GitFileStatus> git) const {
  if (!matchesEverything_ && !matches(item.name())) return false;
  return matchesMetadata(item, git);
}

bool MaskMatcher::matchesMetadata(const FileItem& item, std::optional<GitFileStatus> git) const {
  // Item tags get the same lower-casing and NFC as the mask's, or "Red" would miss "red".
  if (!canonicalTags_.empty()) {
    bool tagged = std::ranges::any_of(item.tags(), [&](const std::string& tag) {
      std::string canonical = unicode::nfc(unicode::lowercased(tag));
      return std::ranges::find(canonicalTags_, canonical) != canonicalTags_.end();
    });
    if (!tagged) return false;
  }
  if (gitCriteria_.empty()) return true;
  // An item without a git status fails as soon as the mask names one.
  return git && gitCriteria_.contains(*git);
}

// canonicalTags_ is left out because it follows from tagCriteria_. The source counts, so "a;b" and
// "a; b" differ although they filter alike.
bool operator==(const MaskMatcher& a, const MaskMatcher& b) {
  return unicode::canonicallyEqual(a.source_, b.source_) && a.patterns_ == b.patterns_ &&
         a.matchesEverything_ == b.matchesEverything_ && canonicallyEqualLists(a.tagCriteria_, b.tagCriteria_) &&
         a.gitCriteria_ == b.gitCriteria_;
}

// Equal masks must hash alike, so text that operator== compares canonically is hashed canonically,
// while patterns are hashed scalar by scalar.
std::size_t MaskMatcher::hashValue() const {
  std::size_t seed = unicode::canonicalHash(source_);
  hashCombine(seed, patterns_.size());
  for (const auto& pattern : patterns_) hashCombine(seed, std::hash<std::u32string>{}(pattern));
  hashCombine(seed, matchesEverything_ ? 1 : 0);
  hashCombine(seed, tagCriteria_.size());
  for (const auto& tag : tagCriteria_) hashCombine(seed, unicode::canonicalHash(tag));
  hashCombine(seed, gitCriteria_.size());
  for (GitFileStatus status : gitCriteria_) hashCombine(seed, static_cast<std::size_t>(status));
  return seed;
}

}  // namespace sorvex
