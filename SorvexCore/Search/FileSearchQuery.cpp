#include "SorvexCore/Search/FileSearchQuery.h"

#include <functional>

namespace sorvex {

namespace {

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
void mixOptional(std::size_t& seed, const std::optional<T>& value) {
  mix(seed, value.has_value());
  if (value) mix(seed, std::hash<T>{}(*value));
}

std::size_t hashDate(Date date) { return std::hash<Date::rep>{}(date.time_since_epoch().count()); }

}  // namespace

std::string FileSearchQuery::summary() const {
  std::string text = nameMask.empty() ? "*" : nameMask;
  if (hasContent()) text += " containing \"" + *contentText + "\"";
  return text;
}

std::size_t FileSearchQuery::hashValue() const {
  std::size_t seed = 0;
  mix(seed, std::hash<std::string>{}(root.native()));
  mix(seed, std::hash<std::string>{}(nameMask));
  mixOptional(seed, contentText);
  for (bool flag : {contentIsRegex, caseSensitive, wholeWord}) mix(seed, flag);
  mixOptional(seed, minSize);
  mixOptional(seed, maxSize);
  mix(seed, modifiedAfter ? hashDate(*modifiedAfter) : 1);
  mix(seed, modifiedBefore ? hashDate(*modifiedBefore) : 1);
  for (bool flag : {includeSubdirectories, followSymlinks}) mix(seed, flag);
  mix(seed, std::hash<std::string>{}(excludeMasks));
  for (bool flag : {includeHidden, searchPackages, searchBinaries, includeDirectories}) mix(seed, flag);
  mix(seed, static_cast<std::size_t>(scope));
  mix(seed, otherRoot ? std::hash<std::string>{}(otherRoot->native()) : 1);
  mix(seed, useSpotlight);
  mixOptional(seed, maxBytesPerFile);
  mix(seed, std::hash<std::int64_t>{}(maxHitsPerFile));
  for (bool flag : {skipLibraryCaches, skipNodeModules, skipGitFolders}) mix(seed, flag);
  return seed;
}

std::size_t ContentHit::hashValue() const {
  std::size_t seed = 0;
  for (std::int64_t value : {line, column, byteOffset}) mix(seed, std::hash<std::int64_t>{}(value));
  mix(seed, std::hash<std::string>{}(text));
  for (const auto& [start, end] : ranges) {
    mix(seed, std::hash<std::int64_t>{}(start));
    mix(seed, std::hash<std::int64_t>{}(end));
  }
  mix(seed, textStartsMidLine);
  return seed;
}

std::size_t FileSearchMatch::hashValue() const {
  std::size_t seed = item.hashValue();
  for (const auto& hit : hits) mix(seed, hit.hashValue());
  mix(seed, hitsTruncated);
  mix(seed, spotlightOnly);
  return seed;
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
