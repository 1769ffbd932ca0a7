#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Typed reading of JSON object graphs with errors that say what failed and where.
//
// Records read themselves with nlohmann's from_json and the helpers below. A failure throws a
// DecodingFailure, which is a nlohmann::json::exception, so JSONValue::decode and every other
// caller that catches those keeps working; `decodeJSON` turns it into a value. Each enclosing
// member or element read through these helpers adds its key or index to the error's path on the
// way out.
namespace sorvex {

struct DecodingError {
  enum class Kind {
    keyNotFound,    // a required key is missing
    valueNotFound,  // a required value is null
    typeMismatch,   // a value has the wrong JSON type
    dataCorrupted,  // the right type with a wrong content
  };
  // A member key or an array index.
  using PathElement = std::variant<std::string, std::size_t>;

  Kind kind = Kind::dataCorrupted;
  std::vector<PathElement> codingPath;  // from the top of the value being read
  std::string debugDescription;         // what failed, in words

  // The path as `nodes[0].submenu._2`; empty at the top.
  std::string pathString() const;
  // The debug description, followed by the path when there is one.
  std::string description() const;

  friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

class DecodingFailure : public nlohmann::json::exception {
 public:
  explicit DecodingFailure(DecodingError error);
  const DecodingError& error() const { return error_; }
  DecodingError& error() { return error_; }

 private:
  DecodingError error_;
};

namespace decoding {

using Node = nlohmann::json;

[[noreturn]] void fail(DecodingError::Kind kind, std::string debugDescription);
// "Expected to decode <type> but found <what the node is> instead."
[[noreturn]] void typeMismatch(std::string_view expectedType, const Node& found);
[[noreturn]] void keyNotFound(std::string_view key);
// "Cannot initialize <type> from invalid String value <text>."
[[noreturn]] void invalidRawValue(std::string_view type, std::string_view text);

// The node as an object, else a type mismatch naming `type`.
const Node::object_t& object(const Node& node, std::string_view type);
// The member under `key` (keys compared by canonical equivalence); null when absent.
const Node* member(const Node::object_t& object, std::string_view key);

// A failure of nlohmann's own conversions, as a DecodingError.
DecodingFailure translated(const nlohmann::json::exception& error);

// Runs `read` and adds `element` to the front of the path of any failure it throws.
template <class Read>
decltype(auto) at(DecodingError::PathElement element, Read&& read) {
  try {
    return std::forward<Read>(read)();
  } catch (DecodingFailure& failure) {
    auto& path = failure.error().codingPath;
    path.insert(path.begin(), std::move(element));
    throw;
  } catch (const nlohmann::json::exception& other) {
    DecodingFailure failure = translated(other);
    failure.error().codingPath.insert(failure.error().codingPath.begin(), std::move(element));
    throw failure;
  }
}

template <class T>
struct ValueReader {
  static T read(const Node& node) { return node.get<T>(); }
};

// One value of type T: texts, Booleans and 64-bit integers are checked strictly (an integer must
// be whole and in range); other types read themselves with from_json; lists element by element.
template <class T>
T value(const Node& node) {
  return ValueReader<T>::read(node);
}

template <>
struct ValueReader<std::string> {
  static std::string read(const Node& node);
};
template <>
struct ValueReader<bool> {
  static bool read(const Node& node);
};
template <>
struct ValueReader<std::int64_t> {
  static std::int64_t read(const Node& node);
};
template <class T>
struct ValueReader<std::vector<T>> {
  static std::vector<T> read(const Node& node) {
    if (!node.is_array()) typeMismatch("Array", node);
    std::vector<T> result;
    result.reserve(node.size());
    for (std::size_t index = 0; index < node.size(); ++index) {
      result.push_back(at(index, [&] { return value<T>(node[index]); }));
    }
    return result;
  }
};

// A required member: missing is keyNotFound, null is valueNotFound.
template <class T>
T required(const Node::object_t& object, std::string_view key) {
  const Node* found = member(object, key);
  if (found == nullptr) keyNotFound(key);
  return at(std::string(key), [&] {
    if (found->is_null()) fail(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    return value<T>(*found);
  });
}

// An optional member: absent or null gives none.
template <class T>
std::optional<T> optional(const Node::object_t& object, std::string_view key) {
  const Node* found = member(object, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  return at(std::string(key), [&] { return value<T>(*found); });
}

}  // namespace decoding

// Reads a T with its from_json; every failure becomes a DecodingError.
template <class T>
std::expected<T, DecodingError> decodeJSON(const nlohmann::json& node) {
  try {
    return decoding::value<T>(node);
  } catch (const DecodingFailure& failure) {
    return std::unexpected(failure.error());
  } catch (const nlohmann::json::exception& other) {
    return std::unexpected(decoding::translated(other).error());
  }
}

}  // namespace sorvex
