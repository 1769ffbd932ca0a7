#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/GitFileStatus.h"

namespace sorvex {

// A file mask: terms separated by ";" or "|". A term is a whole-name wildcard pattern ("*", "?",
// letter case ignored), "tag:" and a Finder tag name, or "git:" and a word naming git statuses.
// An item passes when its name matches a pattern (or the mask limits no names), it carries one of
// the named tags (when any) and its git status is one of the named ones (when any).
// A plain value; every operation is pure and thread-safe.
class MaskMatcher {
 public:
  // Every text is a valid mask.
  explicit MaskMatcher(std::string_view mask);

  const std::string& source() const { return source_; }
  // Tag names of "tag:" terms, lower-cased, in mask order (repeats kept).
  const std::vector<std::string>& tagCriteria() const { return tagCriteria_; }
  // The union of the statuses named by all "git:" terms.
  const GitFileStatusSet& gitCriteria() const { return gitCriteria_; }

  bool isEmpty() const { return patterns_.empty() && tagCriteria_.empty() && gitCriteria_.empty(); }
  bool usesTags() const { return !tagCriteria_.empty(); }
  bool usesGit() const { return !gitCriteria_.empty(); }
  // No pattern at all, or one that is exactly "*" or "*.*".
  bool matchesAllNames() const { return matchesEverything_; }

  // The name part of the mask alone.
  bool matches(std::string_view name) const;
  // The whole mask: name, tags and git status.
  bool matches(const FileItem& item, std::optional<GitFileStatus> git) const;
  // The tag and git parts alone, for callers that have tested the name already.
  bool matchesMetadata(const FileItem& item, std::optional<GitFileStatus> git) const;

  // Whether the pattern ("*" any run, also one holding "*", "?" one scalar) matches the whole
  // name, comparing scalars exactly. Bounded by the product of the lengths; never allocates.
  static bool glob(std::u32string_view pattern, std::u32string_view name);

  friend bool operator==(const MaskMatcher& a, const MaskMatcher& b);
  std::size_t hashValue() const;

 private:
  bool matchesName(std::u32string_view lowercasedName) const;

  std::string source_;
  std::vector<std::u32string> patterns_;  // lower-cased
  bool matchesEverything_ = true;
  std::vector<std::string> tagCriteria_;
  GitFileStatusSet gitCriteria_;
  std::vector<std::string> canonicalTags_;  // tagCriteria_ in NFC, for comparing with item tags
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::MaskMatcher> {
  std::size_t operator()(const sorvex::MaskMatcher& mask) const noexcept { return mask.hashValue(); }
};
