#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace sorvex {

// Enumerations with raw texts pair `rawValue(E)` (a free overload beside the type) with these two
// templates, specialised beside each type: `fromRaw<E>(text)` gives the case whose raw text is
// exactly `text`, `allCases<E>()` every case in declaration order.
template <typename E>
std::optional<E> fromRaw(std::string_view raw);

template <typename E>
std::span<const E> allCases();

}  // namespace sorvex
