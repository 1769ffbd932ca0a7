/*
 * Hashes a batch preset and converts it to and from JSON, where reading asks for the same two keys
 * that writing puts there.
 */
#include "SorvexCore/Batch/BatchPreset.h"

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

std::size_t BatchPreset::hash() const {
  std::size_t seed = std::hash<std::string>{}(name);
  hashCombine(seed, steps.size());
  // Steps are mixed in one after another, since presets with the same steps in another order are
  // not equal.
  for (const auto& step : steps) hashCombine(seed, step.hash());
  return seed;
}

void to_json(nlohmann::json& json, const BatchPreset& preset) {
  json = nlohmann::json::object();
  json["name"] = preset.name;
  json["steps"] = preset.steps;
}

void from_json(const nlohmann::json& json, BatchPreset& preset) {
  const auto& object = decoding::object(json, "BatchPreset");
  preset.name = decoding::required<std::string>(object, "name");
  preset.steps = decoding::required<std::vector<BatchStepSpec>>(object, "steps");
}

}  // namespace sorvex
