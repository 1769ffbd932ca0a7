/*
 * Maps module categories to their raw texts and titles and back, and builds module manifests. One
 * table serves both directions: enum to text goes by index, text to enum by search. The JSON
 * conversions go through the same two functions, so a category that is written can be read back.
 */
#include "SorvexCore/Modules/ModuleManifest.h"

#include <array>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

struct CategoryText {
  ModuleCategory category;
  std::string_view raw;
  std::string_view title;
};

// Rows must stand in the enum's order, because rawValue and title use the enumerator's number as
// the index: search is 2 and so finds the third row. A new category needs a row here, an entry in
// kAllCategories and both array sizes raised.
constexpr std::array<CategoryText, 8> kCategories = {{
    {ModuleCategory::files, "files", "Files"},
    {ModuleCategory::navigation, "navigation", "Navigation"},
    {ModuleCategory::search, "search", "Search"},
    {ModuleCategory::viewing, "viewing", "Viewing"},
    {ModuleCategory::sharing, "sharing", "Sharing"},
    {ModuleCategory::ai, "ai", "AI"},
    {ModuleCategory::developer, "developer", "Developer"},
    {ModuleCategory::system, "system", "System"},
}};

constexpr std::array<ModuleCategory, 8> kAllCategories = {
    ModuleCategory::files,   ModuleCategory::navigation, ModuleCategory::search,    ModuleCategory::viewing,
    ModuleCategory::sharing, ModuleCategory::ai,         ModuleCategory::developer, ModuleCategory::system,
};

}  // namespace

std::string_view rawValue(ModuleCategory category) { return kCategories[static_cast<std::size_t>(category)].raw; }

std::string_view title(ModuleCategory category) { return kCategories[static_cast<std::size_t>(category)].title; }

template <>
std::optional<ModuleCategory> fromRaw<ModuleCategory>(std::string_view raw) {
  // Compares by Unicode canonical equivalence rather than byte by byte, and only against the raw
  // texts, not the titles.
  for (const auto& entry : kCategories) {
    if (unicode::canonicallyEqual(entry.raw, raw)) return entry.category;
  }
  return std::nullopt;
}

template <>
std::span<const ModuleCategory> allCases<ModuleCategory>() {
  return kAllCategories;
}

void to_json(nlohmann::json& node, ModuleCategory category) { node = rawValue(category); }

void from_json(const nlohmann::json& node, ModuleCategory& category) {
  auto raw = decoding::value<std::string>(node);
  auto found = fromRaw<ModuleCategory>(raw);
  // This call has to leave by throwing, since the next line dereferences found.
  if (!found) decoding::invalidRawValue("ModuleCategory", raw);
  category = *found;
}

ModuleManifest::ModuleManifest(ModuleID id, std::string name, std::string summary, std::string version,
                               ModuleCategory category, std::vector<ModuleID> requirements, bool defaultEnabled,
                               bool canDisable, std::vector<std::string> keychainServices)
    : id(std::move(id)),
      name(std::move(name)),
      summary(std::move(summary)),
      version(std::move(version)),
      category(category),
      requirements(std::move(requirements)),
      defaultEnabled(defaultEnabled),
      canDisable(canDisable),
      keychainServices(std::move(keychainServices)) {}

// The dot is part of the prefix: "plugin.notes" counts, "plugins" does not.
bool ModuleManifest::isPlugin() const { return id.rawValue.starts_with("plugin."); }

}  // namespace sorvex
