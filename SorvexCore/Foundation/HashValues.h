#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// The hash of a record that is equal by all its fields: every field folded in, in declaration
// order. Optionals fold their presence first and lists their length, so that a missing value and
// an empty list differ from their neighbours' values.
template <class T>
concept SelfHashing = requires(const T& value) {
  { value.hashValue() } -> std::convertible_to<std::size_t>;
};

// Declared together first, so that each finds the others whatever the nesting.
template <class T>
void hashField(std::size_t& seed, const T& value);
template <class T>
void hashField(std::size_t& seed, const std::optional<T>& value);
template <class T>
void hashField(std::size_t& seed, const std::vector<T>& values);
void hashField(std::size_t& seed, const Date& date);

template <class T>
void hashField(std::size_t& seed, const std::optional<T>& value) {
  hashCombine(seed, value.has_value() ? 1 : 0);
  if (value) hashField(seed, *value);
}

template <class T>
void hashField(std::size_t& seed, const std::vector<T>& values) {
  hashCombine(seed, values.size());
  for (const auto& value : values) hashField(seed, value);
}

inline void hashField(std::size_t& seed, const Date& date) { hashCombine(seed, hashDate(date)); }

template <class T>
void hashField(std::size_t& seed, const T& value) {
  if constexpr (SelfHashing<T>) {
    hashCombine(seed, value.hashValue());
  } else {
    hashCombine(seed, std::hash<T>{}(value));
  }
}

template <class... T>
std::size_t hashFields(const T&... values) {
  std::size_t seed = 0;
  (hashField(seed, values), ...);
  return seed;
}

}  // namespace sorvex
