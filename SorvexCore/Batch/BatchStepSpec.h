#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Foundation/UUID.h"

namespace sorvex {

// One configured step of a pipeline or a preset.
struct BatchStepSpec {
  UUID id;  // identifies the spec in lists
  std::string kind;
  bool enabled = true;  // a disabled spec stays in its pipeline but is not planned
  BatchParams params;   // the kind's defaults at the time the spec was made, overridden by its own values

  // For readers only: no kind and a zero identifier.
  BatchStepSpec() = default;
  // A new random identifier; `params` laid over the kind's registered defaults.
  explicit BatchStepSpec(std::string kind, BatchParams params = {}, bool enabled = true);

  // The registered title of the kind, else the kind itself.
  std::string title() const;

  friend bool operator==(const BatchStepSpec&, const BatchStepSpec&) = default;
  std::size_t hash() const;
};

// JSON: {"id": "<UUID>", "kind": ..., "enabled": ..., "params": {...}}. Reading requires "kind";
// an absent or null "id", "enabled" or "params" gives a new identifier, true and no values; a
// value of the wrong type fails the spec (a DecodingFailure).
void to_json(nlohmann::json& json, const BatchStepSpec& spec);
void from_json(const nlohmann::json& json, BatchStepSpec& spec);

}  // namespace sorvex

template <>
struct std::hash<sorvex::BatchStepSpec> {
  std::size_t operator()(const sorvex::BatchStepSpec& value) const { return value.hash(); }
};
