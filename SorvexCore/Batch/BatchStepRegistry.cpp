#include "SorvexCore/Batch/BatchStepRegistry.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "SorvexCore/Batch/BatchStepSpec.h"

namespace sorvex {

// The built-in definitions in their table's order, defined with the steps above this area. The
// registry calls for the table rather than waiting to be handed it, so that every program that
// uses the registry links the steps, however it links the library. Runs under the registry's
// lock: building the table must not call the registry.
std::vector<BatchStepDefinition> builtInStepDefinitions();

namespace {

struct RegistryState {
  std::mutex lock;
  std::map<std::string, BatchStepDefinition, std::less<>> definitionsByKind;
  std::vector<std::string> order;
  bool builtInsRegistered = false;
};

RegistryState& registryState() {
  static RegistryState state;
  return state;
}

// The first step of every registry operation: the built-in kinds stand first, in their table's
// order, and are put there once, so a withdrawn one does not come back by itself.
RegistryState& ensureBuiltIns() {
  auto& state = registryState();
  std::lock_guard guard(state.lock);
  if (state.builtInsRegistered) return state;
  state.builtInsRegistered = true;
  for (auto& definition : builtInStepDefinitions()) {
    auto kind = definition.kind;
    if (state.definitionsByKind.insert_or_assign(kind, std::move(definition)).second) state.order.push_back(std::move(kind));
  }
  return state;
}


const JSONValue* paramValue(const BatchParams& params, std::string_view key) {
  auto found = params.find(key);
  return found == params.end() ? nullptr : &found->second;
}

}  // namespace

BatchStepRegistry::ExifDateReader BatchStepRegistry::exifDate;

void BatchStepRegistry::registerDefinition(BatchStepDefinition definition) {
  auto& state = ensureBuiltIns();
  std::lock_guard guard(state.lock);
  auto kind = definition.kind;
  if (state.definitionsByKind.insert_or_assign(kind, std::move(definition)).second) {
    state.order.push_back(std::move(kind));
  }
}

void BatchStepRegistry::registerKind(std::string kind, std::string title, std::string help,
                                     std::vector<BatchField> fields, BatchParams defaults, bool isReversible,
                                     bool needsConfirmation, BatchStepDefinition::Factory factory) {
  registerDefinition(BatchStepDefinition{.kind = std::move(kind),
                                         .title = std::move(title),
                                         .help = std::move(help),
                                         .fields = std::move(fields),
                                         .defaults = std::move(defaults),
                                         .isReversible = isReversible,
                                         .needsConfirmation = needsConfirmation,
                                         .make = std::move(factory)});
}

void BatchStepRegistry::unregister(std::string_view kind) {
  auto& state = ensureBuiltIns();
  std::lock_guard guard(state.lock);
  auto found = state.definitionsByKind.find(kind);
  if (found == state.definitionsByKind.end()) return;
  state.definitionsByKind.erase(found);
  std::erase(state.order, kind);
}

std::optional<BatchStepDefinition> BatchStepRegistry::definition(std::string_view kind) {
  auto& state = ensureBuiltIns();
  std::lock_guard guard(state.lock);
  auto found = state.definitionsByKind.find(kind);
  if (found == state.definitionsByKind.end()) return std::nullopt;
  return found->second;
}

std::vector<BatchStepDefinition> BatchStepRegistry::definitions() {
  auto& state = ensureBuiltIns();
  std::lock_guard guard(state.lock);
  std::vector<BatchStepDefinition> result;
  result.reserve(state.order.size());
  for (const auto& kind : state.order) result.push_back(state.definitionsByKind.find(kind)->second);
  return result;
}

std::unique_ptr<BatchStep> BatchStepRegistry::makeStep(const BatchStepSpec& spec) {
  auto found = definition(spec.kind);
  if (!found || !found->make) return nullptr;
  // The factory runs outside the lock: it may consult the registry itself.
  return found->make(mergedParams(found->defaults, spec.params));
}

BatchParams mergedParams(const BatchParams& defaults, const BatchParams& params) {
  BatchParams merged = defaults;
  for (const auto& [key, value] : params) merged.insert_or_assign(key, value);
  return merged;
}

std::string paramString(const BatchParams& params, std::string_view key, std::string fallback) {
  const JSONValue* value = paramValue(params, key);
  if (!value) return fallback;
  auto text = value->string();
  return text ? std::move(*text) : std::move(fallback);
}

std::int64_t paramInt(const BatchParams& params, std::string_view key, std::int64_t fallback) {
  const JSONValue* value = paramValue(params, key);
  if (!value) return fallback;
  auto number = value->number();
  if (!number || !std::isfinite(*number)) return fallback;
  double truncated = std::trunc(*number);
  // Compared before converting: a double outside int64 has no defined conversion.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (truncated < -kTwoTo63 || truncated >= kTwoTo63) return fallback;
  return static_cast<std::int64_t>(truncated);
}

double paramDouble(const BatchParams& params, std::string_view key, double fallback) {
  const JSONValue* value = paramValue(params, key);
  if (!value) return fallback;
  return value->number().value_or(fallback);
}

bool paramBool(const BatchParams& params, std::string_view key, bool fallback) {
  const JSONValue* value = paramValue(params, key);
  if (!value) return fallback;
  return value->boolean().value_or(fallback);
}

}  // namespace sorvex
