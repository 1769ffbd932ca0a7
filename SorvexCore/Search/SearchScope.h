#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// Where a search looks. Encoded as its raw text ("both" for bothPanels).
enum class SearchScope { folder, subfolders, volume, mac, bothPanels };

std::string_view rawValue(SearchScope scope);
template <>
std::optional<SearchScope> fromRaw<SearchScope>(std::string_view raw);
template <>
std::span<const SearchScope> allCases<SearchScope>();

// The text a user interface shows for the scope.
std::string_view title(SearchScope scope);
// A user's or agent's word for a scope, compared whole after lower-casing; none for anything else.
std::optional<SearchScope> parseSearchScope(std::string_view text);

void to_json(nlohmann::json& json, SearchScope scope);
void from_json(const nlohmann::json& json, SearchScope& scope);

}  // namespace sorvex
