/*
 * Finds folders that hold nothing but ignorable names and sends them to the Trash. Planning
 * gathers the marked folders, asks the context for their planned contents, keeps the topmost empty
 * ones and tells the context they are gone, so later steps work without them. Execution trusts
 * none of that blindly: it walks each planned folder on disk again and passes on just those still
 * empty. Both checks share the ignorable names and the depth limit.
 */
#include "SorvexCore/BatchSteps/DeleteEmptyFoldersStep.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Platform/TreeWalk.h"

namespace sorvex {

DeleteEmptyFoldersStep::DeleteEmptyFoldersStep(const BatchParams& params)
    : includeSelf_(paramBool(params, "includeSelf", false)) {}

// The match is exact, so ".ds_store" in lower case counts as content.
bool DeleteEmptyFoldersStep::isIgnorable(std::string_view name) { return name == ".DS_Store" || name == ".localized"; }

// The answer is true only when the walk ends without meeting content. Reaching a plain subfolder
// proves nothing yet, so the walk goes on into it.
bool DeleteEmptyFoldersStep::isEmptyOnDisk(const std::filesystem::path& folder, int depth) {
  if (depth > depthLimit) return false;
  bool empty = true;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    if (isIgnorable(entry.name)) return TreeWalkStep::skipContents;
    // Depths add up from the start of the check: with depth 0, a subfolder at level 63 is still
    // entered, while one at level 64 counts as content.
    if (!entry.isDirectory || entry.isSymlink || depth + static_cast<int>(entry.depth) > depthLimit) {
      empty = false;
      return TreeWalkStep::stop;
    }
    return TreeWalkStep::proceed;
  };
  visitor.failed = [&](const TreeWalkEntry&, int) {
    empty = false;
    return TreeWalkStep::stop;
  };
  // A walk that fails as a whole says nothing about the contents, so the folder is kept.
  if (!walkTree(folder, visitor)) return false;
  return empty;
}

std::string DeleteEmptyFoldersStep::summary() const {
  return includeSelf_ ? "including the marked folders" : "inside the marked folders";
}

BatchStepPlan DeleteEmptyFoldersStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  std::vector<std::filesystem::path> roots;
  std::unordered_set<std::string> seen;
  auto consider = [&](const std::filesystem::path& url) {
    auto root = standardizedPath(url);
    // A folder can come from both loops below; the standardized path lets it in once.
    if (!seen.insert(root.native()).second) return;
    if (context.exists(root) && context.isDirectory(root)) roots.push_back(std::move(root));
  };
  for (const auto& item : items) {
    if (item.isDirectory) consider(item.url);
  }
  // An earlier step may have replaced a marked folder in the item list, as flattening does when it
  // hands on the files instead. The original items bring such folders back, if they still exist in
  // the plan.
  for (const auto& item : context.originalItems()) {
    if (item.isDirectory) consider(item.origin);
  }

  // The walk below asks again about subfolders that a parent's check has already judged, so
  // answers are kept by standardized path.
  std::unordered_map<std::string, bool> memo;
  std::function<bool(const std::filesystem::path&, int)> isEmpty = [&](const std::filesystem::path& folder, int depth) {
    auto key = standardizedPath(folder).native();
    if (auto known = memo.find(key); known != memo.end()) return known->second;
    if (depth > depthLimit) return false;
    bool answer = true;
    for (const auto& entry : context.contents(folder)) {
      if (isIgnorable(entry.name)) continue;
      if (!entry.isDirectory || !isEmpty(folder / entry.name, depth + 1)) {
        answer = false;
        break;
      }
    }
    memo.emplace(std::move(key), answer);
    return answer;
  };
  std::vector<std::filesystem::path> found;
  std::function<void(const std::filesystem::path&, bool, int)> walk = [&](const std::filesystem::path& folder,
                                                                         bool isRoot, int depth) {
    // An empty folder is taken whole and not entered. An empty root without includeSelf_ falls
    // through to its subfolders: for "/a" holding empty "/a/b" and "/a/c", both are found, while
    // with includeSelf_ just "/a" is.
    if (isEmpty(folder, depth) && (!isRoot || includeSelf_)) {
      found.push_back(folder);
      return;
    }
    if (depth > depthLimit) return;
    for (const auto& entry : context.contents(folder)) {
      if (entry.isDirectory) walk(folder / entry.name, false, depth + 1);
    }
  };
  for (const auto& root : roots) walk(root, true, 0);

  std::vector<std::filesystem::path> topmost;
  for (const auto& folder : found) {
    // Overlapping roots can find a folder and its parent. With "/a/b" and "/a/b/c" found, the
    // second goes along with the first and is dropped. The added "/" keeps "/a/bc" from counting
    // as inside "/a/b".
    const bool inside = std::any_of(found.begin(), found.end(), [&](const std::filesystem::path& other) {
      return other != folder && folder.native().starts_with(other.native() + "/");
    });
    if (!inside) topmost.push_back(folder);
  }

  BatchStepPlan result;
  std::unordered_set<std::string> removed;
  for (const auto& folder : topmost) {
    std::optional<std::filesystem::path> origin;
    for (const auto& item : items) {
      if (standardizedPath(item.url) == folder) {
        origin = item.origin;
        break;
      }
    }
    if (!origin) {
      for (const auto& item : context.originalItems()) {
        if (standardizedPath(item.origin) == folder) {
          origin = item.origin;
          break;
        }
      }
    }
    result.changes.emplace_back(origin ? *origin : folder, folder, folder, BatchAction::trash(), "empty folder",
                                BatchChangeStatus::ok());
    context.noteRemoved(folder);
    removed.insert(folder.native());
  }
  for (const auto& item : items) {
    if (!removed.contains(standardizedPath(item.url).native())) result.output.push_back(item);
  }
  return result;
}

std::expected<void, BatchStepError> DeleteEmptyFoldersStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                                    BatchRunner& runner) const {
  std::vector<std::filesystem::path> folders;
  for (const auto& change : changes) {
    // Files may have arrived since planning, so a folder no longer empty is silently left alone.
    if (change.action.kind() == BatchAction::Kind::trash && isEmptyOnDisk(change.source)) folders.push_back(change.source);
  }
  if (folders.empty()) return {};
  auto ran = runner.run(FileOperationRequest::trash(std::move(folders)));
  if (!ran) return std::unexpected(ran.error().error);
  return {};
}

}  // namespace sorvex
