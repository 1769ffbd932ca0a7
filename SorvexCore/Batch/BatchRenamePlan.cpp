#include "SorvexCore/Batch/BatchRenamePlan.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/UUID.h"

namespace sorvex {

BatchRenamePlan::BatchRenamePlan(std::span<const Pair> pairs) {
  // Each kept pair with the text of its item's standardized path, which is the pair's own text
  // unless that needed standardizing (kept in `standardized`, whose strings never move).
  struct Kept {
    const Pair* pair;
    std::string_view path;
    std::string_view folder() const { return parentOfStandardized(path); }
    std::string_view name() const { return path.substr(path.rfind('/') + 1); }
    std::filesystem::path inFolder(std::string_view newName) const {
      std::string text(folder());
      if (!text.empty() && text.back() != '/') text += '/';
      return text.append(newName);
    }
  };
  std::deque<std::string> standardized;
  std::vector<Kept> kept;
  kept.reserve(pairs.size());
  for (const auto& pair : pairs) {
    if (pair.toName.empty()) continue;
    std::string storage;
    Kept item{&pair, standardizedString(pair.from, storage)};
    if (!storage.empty()) item.path = standardized.emplace_back(std::move(storage));
    if (item.name() == pair.toName || unicode::canonicallyEqual(item.name(), pair.toName)) continue;
    kept.push_back(item);
  }
  // The name keys of the items, folder by folder: a batch mostly renames within one folder.
  std::unordered_map<std::string_view, std::unordered_set<std::string>> sourceKeys;
  renames.reserve(kept.size());
  for (const auto& item : kept) {
    renames.push_back({item.pair->from, item.inFolder(item.pair->toName)});
    sourceKeys[item.folder()].insert(BatchContext::entryKey(item.name()));
  }
  const bool collides = std::any_of(kept.begin(), kept.end(), [&](const Kept& item) {
    auto folder = sourceKeys.find(item.folder());
    return folder->second.contains(BatchContext::entryKey(item.pair->toName));
  });
  if (!collides) {
    steps.reserve(kept.size());
    for (const auto& item : kept) steps.push_back({item.pair->from, item.pair->toName});
    return;
  }
  usesTemporaryNames = true;
  const std::string prefix =
      std::string(temporaryPrefix) + unicode::lowercased(UUID::random().uuidString().substr(0, 8)) + "-";
  steps.reserve(2 * kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) steps.push_back({kept[j].pair->from, prefix + std::to_string(j)});
  for (std::size_t j = 0; j < kept.size(); ++j) {
    steps.push_back({kept[j].inFolder(prefix + std::to_string(j)), kept[j].pair->toName});
  }
}

FileOperationRequest BatchRenamePlan::request() const& {
  BatchRenamePlan copy;
  copy.steps = steps;
  return std::move(copy).request();
}

FileOperationRequest BatchRenamePlan::request() && {
  std::vector<std::filesystem::path> sources;
  std::vector<std::string> names;
  sources.reserve(steps.size());
  names.reserve(steps.size());
  for (auto& step : steps) {
    sources.push_back(std::move(step.source));
    names.push_back(std::move(step.newName));
  }
  steps.clear();
  return FileOperationRequest::batchRename(std::move(sources), std::move(names));
}

std::vector<BatchRenamePlan::Move> BatchRenamePlan::collapse(std::span<const Move> performed) {
  std::vector<Move> result;
  std::unordered_map<std::string, std::size_t> byTarget;
  for (const auto& move : performed) {
    auto from = standardizedString(move.from);
    if (auto found = byTarget.find(from); found != byTarget.end()) {
      const std::size_t at = found->second;
      result[at].to = move.to;
      byTarget.erase(found);
      byTarget.insert_or_assign(standardizedString(move.to), at);
    } else {
      byTarget.insert_or_assign(standardizedString(move.to), result.size());
      result.push_back(move);
    }
  }
  std::erase_if(result, [](const Move& move) { return standardizedString(move.from) == standardizedString(move.to); });
  return result;
}

BatchRenamePlan BatchRenamePlan::undo(std::span<const Move> renames) {
  std::vector<Pair> pairs;
  pairs.reserve(renames.size());
  for (const auto& move : renames) pairs.push_back({move.to, move.from.filename().native()});
  return BatchRenamePlan(pairs);
}

}  // namespace sorvex
