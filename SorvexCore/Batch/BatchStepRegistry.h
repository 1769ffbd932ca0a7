#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

struct BatchStepSpec;

// The process-wide table of step kinds in registration order. The first registry operation puts
// the built-in kinds first; modules then add and withdraw their own. Any thread may call it; its
// lock is held only while definitions are copied in or out.
class BatchStepRegistry {
 public:
  using ExifDateReader = std::function<std::optional<Date>(const std::filesystem::path&)>;

  // Adds the definition at the end, or replaces the one of the same kind in its place (a built-in
  // kind too).
  static void registerDefinition(BatchStepDefinition definition);
  static void registerKind(std::string kind, std::string title, std::string help, std::vector<BatchField> fields,
                           BatchParams defaults, bool isReversible, bool needsConfirmation,
                           BatchStepDefinition::Factory factory);
  // An unknown kind is ignored. A withdrawn built-in kind does not come back by itself.
  static void unregister(std::string_view kind);
  static std::optional<BatchStepDefinition> definition(std::string_view kind);
  static std::vector<BatchStepDefinition> definitions();
  // The kind's factory called with its defaults overlaid by the spec's values; none for an
  // unknown kind.
  static std::unique_ptr<BatchStep> makeStep(const BatchStepSpec& spec);

  // The host's reader of photo capture dates; none unless the host installs one before batches
  // are planned. Read without the lock.
  static ExifDateReader exifDate;
};

// The definition's defaults with the given values laid over them (a given value wins).
BatchParams mergedParams(const BatchParams& defaults, const BatchParams& params);

// Typed readers of a step's parameters through the lenient views: the value under the key when
// it reads as the type, else the fallback (also for a missing key, null, an array or an object).
std::string paramString(const BatchParams& params, std::string_view key, std::string fallback);
// Truncated toward zero; a value that is not finite or lies outside int64 gives the fallback.
std::int64_t paramInt(const BatchParams& params, std::string_view key, std::int64_t fallback);
double paramDouble(const BatchParams& params, std::string_view key, double fallback);
bool paramBool(const BatchParams& params, std::string_view key, bool fallback);

}  // namespace sorvex
