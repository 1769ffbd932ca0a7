#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The core's one typed JSON value, and the readers of both JSON forms.
//
// The untyped "JSON object graph" in which JSON-RPC messages, ids and tool arguments travel is
// nlohmann::json: it keeps Booleans, integers and doubles apart and the null value apart from an
// absent node (a null pointer or an empty optional).
namespace sorvex {

// Deeper nesting is refused by every reader, so that converting, comparing and destroying what
// was read never runs out of stack.
inline constexpr std::size_t kMaxJSONNestingDepth = 512;

enum class JSONTopLevel {
  anyValue,       // a bare number, text or literal is read too
  objectOrArray,  // the strict reading: anything else at the top is refused
};

struct JSONReadError {
  std::string message;         // the reader's own words, with line and column where it has them
  std::size_t byteOffset = 0;  // where reading stopped
  bool tooManyMembers = false;  // a batch longer than the reader takes (parseJSONMessageLine)
  std::string description() const;  // the message
};

class JSONValue {
 public:
  // The case numbers are the variant's indexes and start every hash.
  enum class Kind : std::uint8_t { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

  using Array = std::vector<JSONValue>;
  // Keys keep no order of their own; the map holds them in byte order, which is the order written.
  using Object = std::map<std::string, JSONValue, std::less<>>;

  JSONValue() noexcept = default;
  JSONValue(std::nullptr_t) noexcept {}
  JSONValue(bool value) noexcept : storage_(value) {}
  template <class Number>
    requires(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>)
  JSONValue(Number value) noexcept : storage_(static_cast<double>(value)) {}
  JSONValue(const char* text) : storage_(std::string(text)) {}
  JSONValue(std::string_view text) : storage_(std::string(text)) {}
  JSONValue(std::string text) noexcept : storage_(std::move(text)) {}
  JSONValue(Array elements) noexcept : storage_(std::move(elements)) {}
  JSONValue(Object members) noexcept : storage_(std::move(members)) {}

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }
  bool isBool() const noexcept { return kind() == Kind::boolean; }
  bool isNumber() const noexcept { return kind() == Kind::number; }
  bool isString() const noexcept { return kind() == Kind::string; }
  bool isArray() const noexcept { return kind() == Kind::array; }
  bool isObject() const noexcept { return kind() == Kind::object; }

  // The exact payload of one case, or null for any other case (no lenient conversion).
  const bool* ifBool() const noexcept { return std::get_if<bool>(&storage_); }
  const double* ifNumber() const noexcept { return std::get_if<double>(&storage_); }
  const std::string* ifString() const noexcept { return std::get_if<std::string>(&storage_); }
  const Array* ifArray() const noexcept { return std::get_if<Array>(&storage_); }
  Array* ifArray() noexcept { return std::get_if<Array>(&storage_); }
  const Object* ifObject() const noexcept { return std::get_if<Object>(&storage_); }
  Object* ifObject() noexcept { return std::get_if<Object>(&storage_); }

  // The member under a key of an object, keys compared by canonical equivalence; null when this
  // is no object or has no such key.
  const JSONValue* member(std::string_view key) const;

  // The lenient views: "3", 3 and 3.0 all serve as a number, "yes", true and 1 as a flag.
  std::optional<std::string> string() const;
  std::optional<double> number() const;
  std::optional<bool> boolean() const;

  // From a node of the object graph; an absent node (nullptr) gives null. Never fails: a node of
  // no JSON kind becomes a string holding its description.
  static JSONValue fromAny(const nlohmann::json* node);
  static JSONValue fromAny(const nlohmann::json& node) { return fromAny(&node); }
  // To the object graph: whole numbers of magnitude below 1e15 become integers, other numbers
  // doubles (NaN and infinities stay doubles, which no writer accepts).
  nlohmann::json any() const;

  // Reads one JSON text. Integers and doubles both become numbers; true and false stay Booleans.
  static std::expected<JSONValue, JSONReadError> parse(std::string_view text,
                                                       JSONTopLevel topLevel = JSONTopLevel::anyValue);

  // Through JSON text and back, like any value that converts itself with nlohmann's
  // to_json/from_json: null when writing or reading fails.
  template <class T>
  static JSONValue encoding(const T& value);
  // This value read as T; none when writing it (a non-finite number) or reading T fails.
  template <class T>
  std::optional<T> decode() const;

  // Same case and equal payloads: numbers as doubles (0 == -0, NaN equals nothing), texts by
  // canonical equivalence, arrays in order, objects whatever their key order.
  friend bool operator==(const JSONValue& a, const JSONValue& b);
  // Starts with the case number; equal values hash equally.
  std::size_t hash() const;

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> storage_;
};

// nlohmann's conversions, so records holding a JSONValue convert themselves. to_json is `any()`;
// from_json reads null, Boolean, number, text, array and object and throws nlohmann's type error
// for anything else.
void to_json(nlohmann::json& node, const JSONValue& value);
void from_json(const nlohmann::json& node, JSONValue& value);

// The strict reader of the object graph: UTF-8, at most kMaxJSONNestingDepth levels, and by
// default an object or array at the top.
std::expected<nlohmann::json, JSONReadError> parseJSONObjectGraph(
    std::string_view text, JSONTopLevel topLevel = JSONTopLevel::objectOrArray);

// One received line of JSON-RPC as a server answers it: a message (an object) or a batch (an
// array), read strictly like parseJSONObjectGraph, with each message's id as the line spells it,
// so that an answer can carry the client's own bytes (1.50 stays 1.50, "\u0041" stays escaped).
struct JSONMessageLine {
  nlohmann::json value;
  // For the object, or for each element of the array in order: the bytes of the value of its
  // "id" member (the last one where the key repeats), or empty for an element that is no object
  // or has no "id". Views into the text read, valid as long as it is.
  std::vector<std::string_view> ids;
};
// A top-level array of more than maxBatchMembers elements is refused with `tooManyMembers`, read
// no further than the first element too many.
std::expected<JSONMessageLine, JSONReadError> parseJSONMessageLine(std::string_view text, std::size_t maxBatchMembers);

// A graph number as an integer of type T, only when it is whole and T holds it exactly: never a
// truncated fraction, never the undefined conversion of an out-of-range double. None otherwise
// (Booleans and texts included).
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::optional<T> exactInteger(const nlohmann::json& node) {
  constexpr double twoTo63 = 9223372036854775808.0;
  constexpr double twoTo64 = 18446744073709551616.0;
  if (node.is_number_unsigned()) {
    auto value = node.get_ref<const std::uint64_t&>();
    return std::in_range<T>(value) ? std::optional<T>(static_cast<T>(value)) : std::nullopt;
  }
  if (node.is_number_integer()) {
    auto value = node.get_ref<const std::int64_t&>();
    return std::in_range<T>(value) ? std::optional<T>(static_cast<T>(value)) : std::nullopt;
  }
  if (node.is_number_float()) {
    double x = node.get_ref<const double&>();
    // The range checks come first: converting a double outside them is undefined.
    if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
    if (x >= -twoTo63 && x < twoTo63) {
      auto value = static_cast<std::int64_t>(x);
      return std::in_range<T>(value) ? std::optional<T>(static_cast<T>(value)) : std::nullopt;
    }
    if (x >= 0 && x < twoTo64) {
      auto value = static_cast<std::uint64_t>(x);
      return std::in_range<T>(value) ? std::optional<T>(static_cast<T>(value)) : std::nullopt;
    }
  }
  return std::nullopt;
}

namespace detail {
std::optional<std::string> writeForRoundTrip(const nlohmann::json& node);
}  // namespace detail

template <class T>
JSONValue JSONValue::encoding(const T& value) {
  std::string text = "null";
  try {
    nlohmann::json node = value;
    if (auto written = detail::writeForRoundTrip(node)) text = std::move(*written);
  } catch (const nlohmann::json::exception&) {
  }
  auto read = parse(text);
  return read ? std::move(*read) : JSONValue();
}

template <class T>
std::optional<T> JSONValue::decode() const {
  auto written = detail::writeForRoundTrip(any());
  if (!written) return std::nullopt;
  auto node = parseJSONObjectGraph(*written, JSONTopLevel::anyValue);
  if (!node) return std::nullopt;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return exactInteger<T>(*node);
  }
  try {
    return node->template get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace sorvex

template <>
struct std::hash<sorvex::JSONValue> {
  std::size_t operator()(const sorvex::JSONValue& value) const { return value.hash(); }
};
