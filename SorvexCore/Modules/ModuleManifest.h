#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Commands/ModuleID.h"

namespace sorvex {

// The group a module is listed under. Raw texts are the case names.
enum class ModuleCategory { files, navigation, search, viewing, sharing, ai, developer, system };

std::string_view rawValue(ModuleCategory category);
template <>
std::optional<ModuleCategory> fromRaw<ModuleCategory>(std::string_view raw);
template <>
std::span<const ModuleCategory> allCases<ModuleCategory>();
// What the user sees: "Files", …, "AI", "Developer", "System".
std::string_view title(ModuleCategory category);

// JSON: the raw text; any other string is corrupted data.
void to_json(nlohmann::json& node, ModuleCategory category);
void from_json(const nlohmann::json& node, ModuleCategory& category);

// How a module describes itself. Built in code by the module; never read from or written to a file.
struct ModuleManifest {
  ModuleID id;
  std::string name;
  std::string summary;  // one line shown with the name
  std::string version;
  ModuleCategory category;
  // The modules it needs ("requires" is a C++ keyword), in the order given; ordering depends on it.
  std::vector<ModuleID> requirements;
  bool defaultEnabled;                        // while the user has not chosen
  bool canDisable;                            // false: on whenever its requirements are
  std::vector<std::string> keychainServices;  // the first is the module's secret store service

  ModuleManifest(ModuleID id, std::string name, std::string summary, std::string version, ModuleCategory category,
                 std::vector<ModuleID> requirements, bool defaultEnabled, bool canDisable,
                 std::vector<std::string> keychainServices);

  // A module that stands for a plugin: its identifier begins "plugin.".
  bool isPlugin() const;
};

}  // namespace sorvex
