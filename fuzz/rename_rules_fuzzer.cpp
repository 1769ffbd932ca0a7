// libFuzzer target: a rename rule list as a preset file holds it (the first line, JSON) and the
// names it is applied to (every further line, raw bytes), through the preview a user sees.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "SorvexCore/BatchSteps/BatchRenameEngine.h"
#include "SorvexCore/BatchSteps/RenameRule.h"

using namespace sorvex;
using sorvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lineEnd = text.find('\n');
  auto json = nlohmann::json::parse(text.substr(0, lineEnd), nullptr, false);
  if (json.is_discarded() || !json.is_array()) return 0;
  std::vector<RenameRule> rules;
  try {
    rules = json.get<std::vector<RenameRule>>();
  } catch (const nlohmann::json::exception&) {
    return 0;  // a list that does not decode is refused before any preview
  }

  // The engine bounds each expression per name, so a preview's worst case is names times rules
  // times that bound. Keeping the product small keeps that worst case inside the time-out: a slow
  // input is then one that escapes the bound.
  const std::size_t maxItems = std::max<std::size_t>(1, 16 / std::max<std::size_t>(1, rules.size()));
  std::vector<RenameItem> items;
  std::size_t at = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
  while (at < text.size() && items.size() < maxItems) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    // A name's first byte decides whether the item is a folder, so both kinds are reached.
    items.emplace_back(std::filesystem::path("/fuzz/folder") / std::string(name), (name.front() & 1) != 0);
  }

  std::unordered_map<std::string, std::vector<std::string>> existing{{"/fuzz/folder", {"taken.txt", "x"}}};
  auto preview = BatchRenameEngine::preview(items, rules, existing);
  require(preview.rows.size() == items.size(), "one row per item");
  require(preview.conflicts() <= preview.rows.size(), "conflicts are rows");
  for (const auto& [url, newName] : preview.renames()) {
    require(!newName.empty(), "no rename to an empty name");
    require(newName.find('/') == std::string::npos, "no rename names another folder");
    (void)url;
  }
  (void)preview.summary();
  return 0;
}
