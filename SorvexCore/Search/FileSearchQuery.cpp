/*
 * Mixes queries, hits and matches into hash values, counts the memory a match holds, and words
 * queries and errors for display. Each hash runs its fields through one seed, and a match builds
 * on the hashes of its record and its hits. A field added to one of these structs has to be added
 * to its hash by hand, while the defaulted equality picks it up by itself.
 */
#include "SorvexCore/Search/FileSearchQuery.h"
#include "SorvexCore/Foundation/HashCombine.h"

#include <functional>

namespace sorvex {

namespace {

template <typename T>
void mixOptional(std::size_t& seed, const std::optional<T>& value) {
  // Presence goes in before the value, so a minimum size of 0 (true, then the hash of 0) is mixed
  // differently from no minimum size (false alone).
  hashCombine(seed, value.has_value());
  if (value) hashCombine(seed, std::hash<T>{}(*value));
}

}  // namespace

std::string FileSearchQuery::summary() const {
  std::string text = nameMask.empty() ? "*" : nameMask;
  if (hasContent()) text += " containing \"" + *contentText + "\"";
  return text;
}

std::size_t FileSearchQuery::hashValue() const {
  std::size_t seed = 0;
  hashCombine(seed, std::hash<std::string>{}(root.native()));
  hashCombine(seed, std::hash<std::string>{}(nameMask));
  mixOptional(seed, contentText);
  for (bool flag : {contentIsRegex, caseSensitive, wholeWord}) hashCombine(seed, flag);
  mixOptional(seed, minSize);
  mixOptional(seed, maxSize);
  // An absent date mixes in a plain 1 with no presence flag. A date that happens to hash to 1
  // would only collide, and equality still tells the two apart.
  hashCombine(seed, modifiedAfter ? hashDate(*modifiedAfter) : 1);
  hashCombine(seed, modifiedBefore ? hashDate(*modifiedBefore) : 1);
  for (bool flag : {includeSubdirectories, followSymlinks}) hashCombine(seed, flag);
  hashCombine(seed, std::hash<std::string>{}(excludeMasks));
  for (bool flag : {includeHidden, searchPackages, searchBinaries, includeDirectories}) hashCombine(seed, flag);
  hashCombine(seed, static_cast<std::size_t>(scope));
  hashCombine(seed, otherRoot ? std::hash<std::string>{}(otherRoot->native()) : 1);
  hashCombine(seed, useSpotlight);
  mixOptional(seed, maxBytesPerFile);
  hashCombine(seed, std::hash<std::int64_t>{}(maxHitsPerFile));
  for (bool flag : {skipLibraryCaches, skipNodeModules, skipGitFolders}) hashCombine(seed, flag);
  return seed;
}

std::size_t ContentHit::hashValue() const {
  std::size_t seed = 0;
  for (std::int64_t value : {line, column, byteOffset}) hashCombine(seed, std::hash<std::int64_t>{}(value));
  hashCombine(seed, std::hash<std::string>{}(text));
  // Only the pairs are mixed in, not the room reserved for them, since HitRanges compares by
  // elements and equal hits need equal hashes.
  for (const auto& [start, end] : ranges) {
    hashCombine(seed, std::hash<std::int64_t>{}(start));
    hashCombine(seed, std::hash<std::int64_t>{}(end));
  }
  hashCombine(seed, textStartsMidLine);
  return seed;
}

std::size_t FileSearchMatch::hashValue() const {
  std::size_t seed = item.hashValue();
  for (const auto& hit : hits) hashCombine(seed, hit.hashValue());
  hashCombine(seed, hitsTruncated);
  hashCombine(seed, spotlightOnly);
  return seed;
}

std::size_t FileSearchMatch::heldBytes() const {
  // In libstdc++ a string of capacity up to 15 lives inside the object, which sizeof already
  // counts. A longer one has a heap buffer with one byte more for the terminator: capacity 30
  // counts as 31.
  auto text = [](const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; };
  std::size_t held = sizeof(FileSearchMatch) + item.heldBytes() + hits.capacity() * sizeof(ContentHit);
  for (const auto& hit : hits) {
    held += text(hit.text);
    // The first range lies inside the hit. A second one grows the list to 4 pairs of 16 bytes,
    // which adds 64.
    if (hit.ranges.heldOnHeap()) held += hit.ranges.capacity() * sizeof(hit.ranges[0]);
  }
  return held;
}

std::string FileSearchError::description() const {
  switch (kind) {
    case Kind::invalidRegex: return "Invalid regular expression: " + detail;
    case Kind::rootNotFound: return "Folder not found: " + root.native();
    case Kind::spotlight: return "Spotlight search failed: " + detail;
    case Kind::cancelled: return "Search cancelled.";
  }
  return {};
}

}  // namespace sorvex
