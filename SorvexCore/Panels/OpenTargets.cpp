/*
 * Folds the items into destinations in one pass: each path is standardized, split into folder and
 * cursor name, then merged into the destination with the same folder.
 */
#include "SorvexCore/Panels/OpenTargets.h"

#include <algorithm>

#include "SorvexCore/FileSystem/FileURL.h"

namespace sorvex {

std::vector<OpenTarget> OpenTargets::plan(const std::vector<Item>& items) {
  std::vector<OpenTarget> targets;
  for (const Item& item : items) {
    std::filesystem::path standardized = standardizedPath(item.url);
    std::filesystem::path folder = standardized;
    std::optional<std::string> cursorOn;
    // A path without a last component, such as "/", stays a folder whatever its flag says.
    if (!item.isDirectory && standardized.has_filename()) {
      folder = standardized.parent_path();
      cursorOn = standardized.filename().string();
    }
    auto group = std::ranges::find_if(targets, [&](const OpenTarget& target) {
      return target.directory.native() == folder.native();
    });
    if (group == targets.end()) {
      targets.push_back({std::move(folder), std::move(cursorOn), !targets.empty()});
    } else if (!group->cursorOn) {
      // A folder named first as itself still takes its cursor from a later file.
      group->cursorOn = std::move(cursorOn);
    }
  }
  return targets;
}

}  // namespace sorvex
