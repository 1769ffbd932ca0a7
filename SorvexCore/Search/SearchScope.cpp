/*
 * Turns SearchScope values into text and back, in two vocabularies: the exact raw text, which the
 * JSON functions also use, and a wider table of words for typed input. The raw text is spelled
 * only in the rawValue switch; fromRaw runs each listed scope through it and compares, so the two
 * directions cannot drift apart.
 */
#include "SorvexCore/Search/SearchScope.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {
// fromRaw searches this list. A scope left out would still be written to JSON, but reading it back
// would throw.
constexpr std::array kScopes{SearchScope::folder, SearchScope::subfolders, SearchScope::volume, SearchScope::mac,
                             SearchScope::bothPanels};
}

std::string_view rawValue(SearchScope scope) {
  switch (scope) {
    case SearchScope::folder: return "folder";
    case SearchScope::subfolders: return "subfolders";
    case SearchScope::volume: return "volume";
    case SearchScope::mac: return "mac";
    case SearchScope::bothPanels: return "both";
  }
  return {};
}

template <>
std::optional<SearchScope> fromRaw<SearchScope>(std::string_view raw) {
  for (SearchScope scope : kScopes) {
    if (rawValue(scope) == raw) return scope;
  }
  return std::nullopt;
}

template <>
std::span<const SearchScope> allCases<SearchScope>() {
  return kScopes;
}

std::string_view title(SearchScope scope) {
  switch (scope) {
    case SearchScope::folder: return "This folder";
    case SearchScope::subfolders: return "This folder and subfolders";
    case SearchScope::volume: return "Volume";
    case SearchScope::mac: return "Whole Mac (Spotlight)";
    case SearchScope::bothPanels: return "Both panels";
  }
  return {};
}

std::optional<SearchScope> parseSearchScope(std::string_view text) {
  const std::string word = unicode::lowercased(text);
  // Words must be in lower case here, since only the input is lowered. It is not trimmed: "Tree"
  // gives subfolders, " tree" gives none, and empty text gives subfolders.
  static constexpr std::pair<std::string_view, SearchScope> kWords[] = {
      {"folder", SearchScope::folder},     {"this", SearchScope::folder},         {"thisfolder", SearchScope::folder},
      {"subfolders", SearchScope::subfolders}, {"recursive", SearchScope::subfolders},
      {"tree", SearchScope::subfolders},   {"", SearchScope::subfolders},         {"volume", SearchScope::volume},
      {"disk", SearchScope::volume},       {"mac", SearchScope::mac},             {"computer", SearchScope::mac},
      {"spotlight", SearchScope::mac},     {"global", SearchScope::mac},          {"all", SearchScope::mac},
      {"both", SearchScope::bothPanels},   {"bothpanels", SearchScope::bothPanels},
      {"panels", SearchScope::bothPanels},
  };
  for (const auto& [candidate, scope] : kWords) {
    if (word == candidate) return scope;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, SearchScope scope) { json = std::string(rawValue(scope)); }

void from_json(const nlohmann::json& json, SearchScope& scope) {
  auto parsed = fromRaw<SearchScope>(json.get<std::string>());
  // The match is exact, so "Both" or "bothPanels" throws although "both" loads. `scope` keeps its
  // old value then.
  if (!parsed) throw nlohmann::json::type_error::create(302, "unknown search scope " + json.get<std::string>(), &json);
  scope = *parsed;
}

}  // namespace sorvex
