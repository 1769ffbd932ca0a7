#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Themes/ThemeColor.h"

// Member reading for theme records: the landed decoding helpers, with the expected type named in
// every value-not-found and type-mismatch text so that the loader can say "Missing value of type
// Double" and "Expected Double: …".
namespace sorvex::themeDecoding {

template <class T>
std::string_view typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "String";
  else if constexpr (std::is_same_v<T, bool>) return "Bool";
  else if constexpr (std::is_same_v<T, double>) return "Double";
  else if constexpr (std::is_same_v<T, ThemeColor>) return "ThemeColor";
  else if constexpr (std::is_enum_v<T>) return "String";
  else return "Dictionary";
}

// "Expected to decode T but found …" and "Expected T value but found null instead." both name T.
inline std::string expectedTypeName(std::string_view description) {
  for (std::string_view prefix : {std::string_view("Expected to decode "), std::string_view("Expected ")}) {
    if (description.starts_with(prefix)) {
      auto rest = description.substr(prefix.size());
      auto end = rest.find(' ');
      return std::string(rest.substr(0, end));
    }
  }
  return "value";
}

inline double number(const decoding::Node& node) {
  if (!node.is_number()) decoding::typeMismatch("Double", node);
  return node.get<double>();
}

template <class T>
T value(const decoding::Node& node) {
  if constexpr (std::is_same_v<T, double>) return number(node);
  else return decoding::value<T>(node);
}

template <class T>
T nonNull(const decoding::Node& node, std::string_view name) {
  if (node.is_null()) {
    decoding::fail(DecodingError::Kind::valueNotFound, "Expected " + std::string(name) + " value but found null instead.");
  }
  return value<T>(node);
}

template <class T>
T required(const decoding::Node::object_t& object, std::string_view key, std::string_view name = typeName<T>()) {
  const decoding::Node* found = decoding::member(object, key);
  if (found == nullptr) decoding::keyNotFound(key);
  return decoding::at(std::string(key), [&] { return nonNull<T>(*found, name); });
}

template <class T>
std::optional<T> optional(const decoding::Node::object_t& object, std::string_view key) {
  const decoding::Node* found = decoding::member(object, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  return decoding::at(std::string(key), [&] { return value<T>(*found); });
}

}  // namespace sorvex::themeDecoding
