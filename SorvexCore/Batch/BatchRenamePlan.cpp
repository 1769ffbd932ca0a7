#include "SorvexCore/Batch/BatchRenamePlan.h"

#include <unordered_map>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/UUID.h"

namespace sorvex {

namespace {

std::string nameKey(const std::filesystem::path& url, std::string_view name) {
  return standardizedPath(url).parent_path().native() + "/" + BatchContext::entryKey(name);
}

}  // namespace

BatchRenamePlan::BatchRenamePlan(std::span<const Pair> pairs) {
  std::vector<const Pair*> kept;
  for (const auto& pair : pairs) {
    if (pair.toName.empty()) continue;
    const std::string current = pair.from.filename().native();
    if (current == pair.toName || unicode::canonicallyEqual(current, pair.toName)) continue;
    kept.push_back(&pair);
  }
  std::unordered_set<std::string> sourceKeys;
  for (const auto* pair : kept) {
    renames.push_back({pair->from, pair->from.parent_path() / pair->toName});
    sourceKeys.insert(nameKey(pair->from, pair->from.filename().native()));
  }
  bool collides = false;
  for (const auto* pair : kept) collides = collides || sourceKeys.contains(nameKey(pair->from, pair->toName));
  if (!collides) {
    for (const auto* pair : kept) steps.push_back({pair->from, pair->toName});
    return;
  }
  usesTemporaryNames = true;
  std::string random = unicode::lowercased(UUID::random().uuidString().substr(0, 8));
  std::vector<std::string> temporary;
  for (std::size_t j = 0; j < kept.size(); ++j) {
    temporary.push_back(std::string(temporaryPrefix) + random + "-" + std::to_string(j));
    steps.push_back({kept[j]->from, temporary.back()});
  }
  for (std::size_t j = 0; j < kept.size(); ++j) {
    steps.push_back({kept[j]->from.parent_path() / temporary[j], kept[j]->toName});
  }
}

FileOperationRequest BatchRenamePlan::request() const {
  std::vector<FileOperationRequest::RenamePair> pairs;
  pairs.reserve(steps.size());
  for (const auto& step : steps) pairs.push_back({step.source, step.newName});
  return FileOperationRequest::batchRename(pairs);
}

std::vector<BatchRenamePlan::Move> BatchRenamePlan::collapse(std::span<const Move> performed) {
  std::vector<Move> result;
  std::unordered_map<std::string, std::size_t> byTarget;
  for (const auto& move : performed) {
    auto from = standardizedPath(move.from).native();
    if (auto found = byTarget.find(from); found != byTarget.end()) {
      const std::size_t at = found->second;
      result[at].to = move.to;
      byTarget.erase(found);
      byTarget.insert_or_assign(standardizedPath(move.to).native(), at);
    } else {
      byTarget.insert_or_assign(standardizedPath(move.to).native(), result.size());
      result.push_back(move);
    }
  }
  std::erase_if(result, [](const Move& move) { return standardizedPath(move.from) == standardizedPath(move.to); });
  return result;
}

BatchRenamePlan BatchRenamePlan::undo(std::span<const Move> renames) {
  std::vector<Pair> pairs;
  pairs.reserve(renames.size());
  for (const auto& move : renames) pairs.push_back({move.to, move.from.filename().native()});
  return BatchRenamePlan(pairs);
}

}  // namespace sorvex
