#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Batch/BatchStepSpec.h"

namespace sorvex {

// A pipeline saved under a name.
struct BatchPreset {
  std::string name;
  std::vector<BatchStepSpec> steps;

  friend bool operator==(const BatchPreset&, const BatchPreset&) = default;
  std::size_t hash() const;
};

// JSON: {"name": ..., "steps": [spec, ...]}, both required; other keys are ignored.
void to_json(nlohmann::json& json, const BatchPreset& preset);
void from_json(const nlohmann::json& json, BatchPreset& preset);

}  // namespace sorvex

template <>
struct std::hash<sorvex::BatchPreset> {
  std::size_t operator()(const sorvex::BatchPreset& value) const { return value.hash(); }
};
