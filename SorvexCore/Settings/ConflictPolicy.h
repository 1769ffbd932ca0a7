#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// What a copy or move does when its destination already exists. Stored in JSON as its raw text,
// which is the case name.
enum class ConflictPolicy { ask, overwrite, skip, rename, keepBoth, overwriteIfNewer };

std::string_view rawValue(ConflictPolicy policy);
template <>
std::optional<ConflictPolicy> fromRaw<ConflictPolicy>(std::string_view raw);
template <>
std::span<const ConflictPolicy> allCases<ConflictPolicy>();

}  // namespace sorvex
