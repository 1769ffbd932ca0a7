/*
 * Makes, hashes and converts configured steps to and from JSON. The constructor and from_json
 * share one merge with the kind's registered defaults, so a spec read back also gains defaults for
 * keys its JSON lacks. The merged values stay with the spec, while title() asks the registry again
 * on every call.
 */
#include "SorvexCore/Batch/BatchStepSpec.h"

#include <nlohmann/json.hpp>

#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

BatchParams withRegisteredDefaults(const std::string& kind, const BatchParams& params) {
  auto definition = BatchStepRegistry::definition(kind);
  // A kind that is not registered keeps its own values as given, so its spec can still be stored
  // and read.
  return definition ? mergedParams(definition->defaults, params) : params;
}

const nlohmann::json* presentMember(const nlohmann::json::object_t& object, std::string_view key) {
  const nlohmann::json* found = decoding::member(object, key);
  // Null counts as absent, so a null "params" skips the type check in from_json.
  return found && !found->is_null() ? found : nullptr;
}

}  // namespace

BatchStepSpec::BatchStepSpec(std::string kind, BatchParams params, bool enabled)
    : id(UUID::random()), kind(std::move(kind)), enabled(enabled) {
  // Reads the member because the parameter of the same name has already been moved from.
  this->params = withRegisteredDefaults(this->kind, params);
}

std::string BatchStepSpec::title() const {
  auto definition = BatchStepRegistry::definition(kind);
  return definition ? definition->title : kind;
}

std::size_t BatchStepSpec::hash() const {
  std::size_t seed = id.hash();
  hashCombine(seed, std::hash<std::string>{}(kind));
  hashCombine(seed, enabled ? 1 : 0);
  hashCombine(seed, params.size());
  for (const auto& [key, value] : params) {
    hashCombine(seed, std::hash<std::string>{}(key));
    hashCombine(seed, value.hash());
  }
  return seed;
}

void to_json(nlohmann::json& json, const BatchStepSpec& spec) {
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [key, value] : spec.params) params[key] = value.any();
  json = nlohmann::json::object();
  json["id"] = spec.id.uuidString();
  json["kind"] = spec.kind;
  json["enabled"] = spec.enabled;
  json["params"] = std::move(params);
}

void from_json(const nlohmann::json& json, BatchStepSpec& spec) {
  const auto& object = decoding::object(json, "BatchStepSpec");
  auto kind = decoding::required<std::string>(object, "kind");
  BatchParams params;
  if (const auto* found = presentMember(object, "params")) {
    decoding::at(std::string("params"), [&] {
      if (!found->is_object()) decoding::typeMismatch("Dictionary<String, JSONValue>", *found);
      for (const auto& [key, value] : found->items()) params.insert_or_assign(key, JSONValue::fromAny(value));
    });
  }
  bool enabled = decoding::optional<bool>(object, "enabled").value_or(true);
  // The constructor lays the values over the defaults and draws a random identifier, which stays
  // unless the JSON holds one.
  BatchStepSpec decoded(std::move(kind), std::move(params), enabled);
  if (auto text = decoding::optional<std::string>(object, "id")) {
    auto id = decoding::at(std::string("id"), [&] {
      auto parsed = UUID::parse(*text);
      if (!parsed) decoding::fail(DecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
      return *parsed;
    });
    decoded.id = id;
  }
  // Assigned last, so a failure while decoding leaves the caller's spec as it was.
  spec = std::move(decoded);
}

}  // namespace sorvex
