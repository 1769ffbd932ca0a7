#include "SorvexCore/Batch/BatchRenamePlan.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/UUID.h"

namespace sorvex {

BatchRenamePlan::BatchRenamePlan(std::span<const Pair> pairs) { build(pairs); }

BatchRenamePlan::BatchRenamePlan(std::vector<Pair>&& pairs) { build(std::span<Pair>(pairs)); }

template <class P>
void BatchRenamePlan::build(std::span<P> pairs) {
  // Each kept pair with the text of its item's standardized path, which is the pair's own text
  // unless that needed standardizing (kept in `standardized`, whose strings never move).
  struct Kept {
    P* pair;
    std::string_view path;
    std::string_view folder() const { return parentOfStandardized(path); }
    std::string_view name() const { return path.substr(path.rfind('/') + 1); }
    std::string inFolder(std::string_view newName) const {
      const std::string_view base = folder();
      std::string text;
      text.reserve(base.size() + 1 + newName.size());
      text.append(base);
      if (!text.empty() && text.back() != '/') text += '/';
      return text.append(newName);
    }
  };
  std::deque<std::string> standardized;
  std::vector<Kept> kept;
  kept.reserve(pairs.size());
  for (auto& pair : pairs) {
    if (pair.toName.empty()) continue;
    std::string storage;
    Kept item{&pair, standardizedString(pair.from, storage)};
    if (!storage.empty()) item.path = standardized.emplace_back(std::move(storage));
    // Names that differ only in bytes that are not UTF-8 are different names, not one made valid.
    if (item.name() == pair.toName || (unicode::isValidUTF8(item.name()) && unicode::isValidUTF8(pair.toName) &&
                                       unicode::canonicallyEqual(item.name(), pair.toName))) {
      continue;
    }
    kept.push_back(item);
  }

  // The name keys of the items, folder by folder: a batch mostly renames within one folder. A key
  // is a view of the name itself, or of its own text in `keyTexts` when it differs.
  std::deque<std::string> keyTexts;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> sourceKeys;
  std::string storage;
  std::string_view lastFolder;
  std::unordered_set<std::string_view>* folderKeys = nullptr;
  for (auto item = kept.begin(); item != kept.end(); ++item) {
    if (!folderKeys || item->folder() != lastFolder) {
      lastFolder = item->folder();
      folderKeys = &sourceKeys[lastFolder];
      // Room for the run of items in this folder, so a large folder's set is not rebuilt as it grows.
      auto runEnd = std::find_if(item, kept.end(), [&](const Kept& other) { return other.folder() != lastFolder; });
      folderKeys->reserve(folderKeys->size() + static_cast<std::size_t>(runEnd - item));
    }
    std::string_view key = BatchContext::entryKey(item->name(), storage);
    if (key.data() == storage.data()) key = keyTexts.emplace_back(std::move(storage));
    folderKeys->insert(key);
  }
  const bool collides = std::any_of(kept.begin(), kept.end(), [&](const Kept& item) {
    return sourceKeys.find(item.folder())->second.contains(BatchContext::entryKey(item.pair->toName, storage));
  });

  // Everything that reads the pairs' texts comes before their URLs and names may be taken over.
  auto take = [](auto& value) -> decltype(auto) {
    if constexpr (std::is_const_v<P>) {
      return (value);
    } else {
      return std::move(value);
    }
  };
  renames.reserve(kept.size());
  for (const auto& item : kept) {
    renames.push_back({item.pair->from, std::filesystem::path(item.inFolder(item.pair->toName))});
  }
  if (!collides) {
    steps.reserve(kept.size());
    for (const auto& item : kept) steps.push_back({take(item.pair->from), take(item.pair->toName)});
    return;
  }
  usesTemporaryNames = true;
  const std::string prefix =
      std::string(temporaryPrefix) + unicode::lowercased(UUID::random().uuidString().substr(0, 8)) + "-";
  const std::size_t count = kept.size();
  steps.resize(2 * count);
  for (std::size_t j = 0; j < count; ++j) {
    std::string temporary = prefix + std::to_string(j);
    steps[count + j] = {std::filesystem::path(kept[j].inFolder(temporary)), take(kept[j].pair->toName)};
    steps[j] = {take(kept[j].pair->from), std::move(temporary)};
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
  for (const auto& move : renames) pairs.push_back({move.to, lastNamedComponent(move.from)});
  return BatchRenamePlan(std::move(pairs));
}

}  // namespace sorvex
