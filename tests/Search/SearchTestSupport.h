/*
 * Builds the baseline query that the search tests start from, so that each test sets only the
 * fields it is about.
 */
#pragma once

#include <filesystem>
#include <string>

#include "SorvexCore/Search/FileSearchQuery.h"

namespace sorvex::testing {

// A query that finds every name below root, with nothing skipped but what a test turns on.
inline FileSearchQuery plainQuery(std::filesystem::path root, std::string nameMask = "") {
  // Designated initializers must follow the order in which FileSearchQuery declares its fields, so
  // a new field belongs at the matching place here. Spotlight is off and the scope is subfolders,
  // so a planner test has to change these to reach the other engine. At most 5 hits per file are
  // asked for; a test that expects more must raise maxHitsPerFile.
  return FileSearchQuery{.root = std::move(root),
                         .nameMask = std::move(nameMask),
                         .contentText = std::nullopt,
                         .contentIsRegex = false,
                         .caseSensitive = false,
                         .wholeWord = false,
                         .minSize = std::nullopt,
                         .maxSize = std::nullopt,
                         .modifiedAfter = std::nullopt,
                         .modifiedBefore = std::nullopt,
                         .includeSubdirectories = true,
                         .followSymlinks = false,
                         .excludeMasks = "",
                         .includeHidden = false,
                         .searchPackages = false,
                         .searchBinaries = false,
                         .includeDirectories = false,
                         .scope = SearchScope::subfolders,
                         .otherRoot = std::nullopt,
                         .useSpotlight = false,
                         .maxBytesPerFile = std::nullopt,
                         .maxHitsPerFile = 5,
                         .skipLibraryCaches = false,
                         .skipNodeModules = false,
                         .skipGitFolders = false};
}

}  // namespace sorvex::testing
