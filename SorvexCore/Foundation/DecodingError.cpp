/*
 * Builds decoding errors, throws them as DecodingFailure, and reads strings, Booleans and 64-bit
 * integers strictly from JSON nodes. The readers check a node's type first and report through
 * typeMismatch or fail, which throw with an empty coding path. As the exception unwinds, the at
 * template in the header puts one key or index at the front of that path per enclosing level, so
 * the outermost element ends up first. Errors thrown by nlohmann itself join the same route
 * through translated.
 */
#include "SorvexCore/Foundation/DecodingError.h"

#include <cmath>
#include <limits>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// nlohmann's own exceptions use ids below 600; this one is ours.
constexpr int kDecodingFailureID = 601;

std::string_view nodeDescription(const nlohmann::json& node) {
  switch (node.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a Boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

}  // namespace

std::string DecodingError::pathString() const {
  std::string text;
  for (const auto& element : codingPath) {
    // A dot goes only before a key that follows something, while an index attaches directly:
    // "nodes", 0, "name" gives nodes[0].name, and a path starting with an index gives [0].name.
    if (const auto* key = std::get_if<std::string>(&element)) {
      if (!text.empty()) text += '.';
      text += *key;
    } else {
      text += '[' + std::to_string(std::get<std::size_t>(element)) + ']';
    }
  }
  return text;
}

std::string DecodingError::description() const {
  if (codingPath.empty()) return debugDescription;
  return debugDescription + " (at " + pathString() + ")";
}

// The base is initialised first, so error is still intact when description() reads it, before the
// move. what() keeps the text made here; path elements added later show only through
// error().description().
DecodingFailure::DecodingFailure(DecodingError error)
    : nlohmann::json::exception(kDecodingFailureID, error.description().c_str()), error_(std::move(error)) {}

namespace decoding {

void fail(DecodingError::Kind kind, std::string debugDescription) {
  throw DecodingFailure(DecodingError{kind, {}, std::move(debugDescription)});
}

void typeMismatch(std::string_view expectedType, const Node& found) {
  fail(DecodingError::Kind::typeMismatch, "Expected to decode " + std::string(expectedType) + " but found " +
                                              std::string(nodeDescription(found)) + " instead.");
}

void keyNotFound(std::string_view key) {
  fail(DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
}

void invalidRawValue(std::string_view type, std::string_view text) {
  fail(DecodingError::Kind::dataCorrupted,
       "Cannot initialize " + std::string(type) + " from invalid String value " + std::string(text) + ".");
}

DecodingFailure translated(const nlohmann::json::exception& error) {
  // nlohmann's type errors are 3xx, its missing keys 403.
  auto kind = DecodingError::Kind::dataCorrupted;
  // Ids outside these cases stay dataCorrupted. That includes the id of a DecodingFailure, and the
  // result starts with an empty path, so callers catch DecodingFailure before the general
  // exception.
  if (error.id >= 300 && error.id < 400) kind = DecodingError::Kind::typeMismatch;
  if (error.id == 403) kind = DecodingError::Kind::keyNotFound;
  return DecodingFailure(DecodingError{kind, {}, error.what()});
}

const Node::object_t& object(const Node& node, std::string_view type) {
  if (!node.is_object()) typeMismatch(type, node);
  // The reference points into node, so it is valid only while node lives unchanged.
  return *node.get_ptr<const Node::object_t*>();
}

const Node* member(const Node::object_t& object, std::string_view key) {
  // The exact lookup comes first, so an exact key wins over an equivalent spelling, and the linear
  // scan runs only after a miss.
  if (auto found = object.find(std::string(key)); found != object.end()) return &found->second;
  // Only a key holding non-ASCII text can be canonically equal without being equal.
  for (const auto& [name, value] : object) {
    if (!unicode::isASCII(name) && unicode::canonicallyEqual(name, key)) return &value;
  }
  return nullptr;
}

std::string ValueReader<std::string>::read(const Node& node) {
  if (!node.is_string()) typeMismatch("String", node);
  return node.get<std::string>();
}

bool ValueReader<bool>::read(const Node& node) {
  if (!node.is_boolean()) typeMismatch("Bool", node);
  return node.get<bool>();
}

std::int64_t ValueReader<std::int64_t>::read(const Node& node) {
  // is_number_integer is also true for unsigned numbers, hence the second test; large unsigned
  // values need the range check below.
  if (node.is_number_integer() && !node.is_number_unsigned()) return node.get<std::int64_t>();
  if (node.is_number_unsigned()) {
    auto number = node.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 is reported as dataCorrupted instead of
    // wrapping to a negative number.
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
    fail(DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <" + std::to_string(number) + "> does not fit in Int64.");
  }
  if (node.is_number_float()) {
    // A whole float is accepted, so 3.0 reads as 3, while 3.5 is dataCorrupted. The range test
    // must precede the cast, which is undefined for values outside Int64.
    double number = node.get<double>();
    // 2^63 is exactly representable; the range is [-2^63, 2^63).
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
    fail(DecodingError::Kind::dataCorrupted, "Parsed JSON number <" + node.dump() + "> does not fit in Int64.");
  }
  typeMismatch("Int64", node);
}

}  // namespace decoding
}  // namespace sorvex
