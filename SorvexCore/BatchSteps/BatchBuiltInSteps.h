#pragma once

#include <string_view>
#include <vector>

#include "SorvexCore/Batch/BatchStepDefinition.h"

namespace sorvex {

// The identifiers of the step kinds the system knows. "pack" is reserved: nothing defines it.
namespace BatchStepKind {
inline constexpr std::string_view rename = "rename";
inline constexpr std::string_view attributes = "attributes";
inline constexpr std::string_view tags = "tags";
inline constexpr std::string_view sortIntoFolders = "sortIntoFolders";
inline constexpr std::string_view copyMove = "copyMove";
inline constexpr std::string_view pack = "pack";
inline constexpr std::string_view checksum = "checksum";
inline constexpr std::string_view flatten = "flatten";
inline constexpr std::string_view deleteEmptyFolders = "deleteEmptyFolders";
}  // namespace BatchStepKind

// The built-in step kinds in registration order. The step registry sits below the steps and takes
// the table from them on first use, under its lock, so building it must not call the registry.
struct BatchBuiltInSteps {
  // Built anew on every call: the default rename rule gets a fresh identifier each time.
  static std::vector<BatchStepDefinition> all();
  static const std::vector<BatchField::Choice>& dateSourceChoices();
  static const std::vector<BatchField::Choice>& conflictChoices();
};

// BatchBuiltInSteps::all() by the name the step registry calls it.
std::vector<BatchStepDefinition> builtInStepDefinitions();

}  // namespace sorvex
