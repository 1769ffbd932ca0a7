/*
 * Converts conflict policies to and from their raw text. Both directions rest on rawValue: fromRaw
 * runs it over the listed cases and compares exactly, so a new case needs an entry in the array as
 * well as in the switch.
 */
#include "SorvexCore/Settings/ConflictPolicy.h"

#include <array>

namespace sorvex {

namespace {
constexpr std::array kConflictPolicies{ConflictPolicy::ask,      ConflictPolicy::overwrite,
                                       ConflictPolicy::skip,     ConflictPolicy::rename,
                                       ConflictPolicy::keepBoth, ConflictPolicy::overwriteIfNewer};
}

std::string_view rawValue(ConflictPolicy policy) {
  switch (policy) {
    case ConflictPolicy::ask: return "ask";
    case ConflictPolicy::overwrite: return "overwrite";
    case ConflictPolicy::skip: return "skip";
    case ConflictPolicy::rename: return "rename";
    case ConflictPolicy::keepBoth: return "keepBoth";
    case ConflictPolicy::overwriteIfNewer: return "overwriteIfNewer";
  }
  // Reached only by a value outside the named cases, such as one made by a cast.
  return "ask";
}

template <>
std::optional<ConflictPolicy> fromRaw<ConflictPolicy>(std::string_view raw) {
  for (ConflictPolicy policy : kConflictPolicies) {
    if (rawValue(policy) == raw) return policy;
  }
  return std::nullopt;
}

template <>
std::span<const ConflictPolicy> allCases<ConflictPolicy>() {
  return kConflictPolicies;
}

}  // namespace sorvex
