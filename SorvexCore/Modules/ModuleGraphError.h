#pragma once

#include <string>
#include <vector>

namespace sorvex {

// A problem with the set of modules, found while the registry is built. Never thrown at the
// application: the registry collects them and `description()` is the text shown.
class ModuleGraphError {
 public:
  enum class Kind { invalidID, duplicateID, unknownRequirement, cycle };

  static ModuleGraphError invalidID(std::string id) { return ModuleGraphError(Kind::invalidID, {std::move(id)}); }
  static ModuleGraphError duplicateID(std::string id) { return ModuleGraphError(Kind::duplicateID, {std::move(id)}); }
  static ModuleGraphError unknownRequirement(std::string module, std::string required) {
    return ModuleGraphError(Kind::unknownRequirement, {std::move(module), std::move(required)});
  }
  // From the module where the walk began to the module found open, which so appears twice.
  static ModuleGraphError cycle(std::vector<std::string> path) { return ModuleGraphError(Kind::cycle, std::move(path)); }

  Kind kind() const { return kind_; }
  // The identifier; the module and its requirement; or the cycle's path.
  const std::vector<std::string>& payload() const { return payload_; }

  // 'Invalid module id "Files" (lowercase letters, digits and dashes)', 'Duplicate module id "files"',
  // 'b requires unknown module zz', 'Module requirements form a cycle: x → a → b → a'.
  std::string description() const;

  friend bool operator==(const ModuleGraphError&, const ModuleGraphError&) = default;

 private:
  ModuleGraphError(Kind kind, std::vector<std::string> payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::vector<std::string> payload_;
};

}  // namespace sorvex
