/*
 * Reads JSON text into either of two trees, JSONValue or nlohmann::json, and converts, compares
 * and hashes JSONValue. Each parse function first refuses NUL bytes, then lets the library's event
 * parser drive a TreeBuilder, which fills the caller's root and keeps the error for runBuilder to
 * return. MessageLineBuilder also notes where each message's id lies in the text, so it depends on
 * the position that JSONTextReader updates while reading. Equality, hashing, member lookup and the
 * builder share one rule, that canonically equivalent texts and keys are the same, so a change to
 * it in one place must be carried to the others.
 */
#include "SorvexCore/Foundation/JSONValue.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <limits>

#include "SorvexCore/Foundation/JSONTextReader.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/WholeNumber.h"

namespace sorvex {

// Arrays of values grow by moving, not copying, their elements.
static_assert(std::is_nothrow_move_constructible_v<JSONValue>);

namespace {

// A power of two, so exact as a double. Since -2^63 fits a signed 64-bit integer and 2^63 does
// not, string() tests a range that includes the lower end and leaves out the upper.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The result depends on the order of the calls, which suits array elements; hash() adds object
// members up instead.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// ---- The number view's parser: locale-free, the whole text or nothing.


bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// For a number too large or too small for a double: whether its magnitude is above 1, read from
// the position of its first significant digit and its exponent.
bool overflows(std::string_view digits, bool hex) {
  char exponentMark = hex ? 'p' : 'e';
  long long position = 0;  // the power of the first significant digit, in digit units
  bool seenPoint = false, seenSignificant = false;
  long long integerDigits = 0, leadingFractionZeros = 0;
  std::size_t i = 0;
  for (; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '.') {
      seenPoint = true;
    } else if (isDigit(c, hex)) {
      if (c != '0') seenSignificant = true;
      // Zeros before the first significant digit do not count: "007" has one integer digit.
      if (!seenPoint && seenSignificant) ++integerDigits;
      if (seenPoint && !seenSignificant) ++leadingFractionZeros;
    } else {
      break;
    }
  }
  // "1e400" gives position 1 and exponent 400, a sum of 401, so it is too large. "0.001e-400" has
  // two zeros after the point, so -2 and -400 give -402: too small.
  position = integerDigits > 0 ? integerDigits : -leadingFractionZeros;
  long long exponent = 0;
  if (i < digits.size() && (digits[i] == exponentMark || digits[i] == (exponentMark - 'a' + 'A'))) {
    std::string_view rest = digits.substr(i + 1);
    bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    for (char c : rest) {
      // The cap keeps an exponent of any length from overflowing the integer. parseNumber() calls
      // this after from_chars has taken the whole text, so what follows the sign is digits.
      exponent = std::min(exponent * 10 + (c - '0'), 100000000LL);
    }
    if (negative) exponent = -exponent;
  }
  // Hex exponents count bits, digits count four bits each; only the sign of the sum matters here.
  return hex ? position * 4 + exponent > 0 : position + exponent > 0;
}

// Takes one sign and an optional 0x off the front, and leaves the rest to from_chars, which must
// use it up to the last byte.
std::optional<double> parseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars accepts a minus of its own, so without this check "+-5" would be read as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // A bare "0x" is not taken for hex; it is read as decimal, where from_chars stops at the x and
  // the text is refused.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) {
    text.remove_prefix(2);
    if (text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value,
                                hex ? std::chars_format::hex : std::chars_format::general);
  // Refuses a tail such as the "px" of "12px", and also a text with no number at its start, for
  // which the pointer stays at the beginning.
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  // from_chars leaves the value untouched here and does not say which way it went out of range, so
  // "1e400" is made infinity and "1e-400" zero.
  if (result.ec == std::errc::result_out_of_range) {
    value = overflows(text, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Compares exact bytes, so the caller lowercases first. Any other word, the empty one included,
// gives none rather than false.
std::optional<bool> flagWord(std::string_view word) {
  for (std::string_view yes : {"true", "yes", "1", "on"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"false", "no", "0", "off"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// ---- Equality and hashing of objects, keys compared canonically.

bool keysAreASCII(const JSONValue::Object& object) {
  return std::all_of(object.begin(), object.end(), [](const auto& member) { return unicode::isASCII(member.first); });
}

using CanonicalMembers = std::vector<std::pair<std::string, const JSONValue*>>;

// The pairs point into `object`, which must stay alive and unchanged while they are used. Sorting
// is needed because the canonical forms can order differently from the keys as spelled.
CanonicalMembers canonicalMembers(const JSONValue::Object& object) {
  CanonicalMembers members;
  members.reserve(object.size());
  for (const auto& [key, value] : object) members.emplace_back(unicode::nfc(key), &value);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

bool objectsEqual(const JSONValue::Object& a, const JSONValue::Object& b) {
  if (a.size() != b.size()) return false;
  bool sameKeys = std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
  // With the same key bytes in the same order the values can be compared pairwise, with no
  // canonical forms built.
  if (sameKeys) {
    return std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.second == y.second; });
  }
  // ASCII text is its own canonical form, so ASCII keys that differ in bytes differ for good.
  if (keysAreASCII(a) && keysAreASCII(b)) return false;
  // Here "é" written as one code point matches "é" written as e and a combining accent.
  auto x = canonicalMembers(a), y = canonicalMembers(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const auto& m, const auto& n) { return m.first == n.first && *m.second == *n.second; });
}

std::string tooDeepMessage() {
  return "more than " + std::to_string(kMaxJSONNestingDepth) + " nested arrays or objects";
}

// nlohmann's message without its "[json.exception.…] " tag.
JSONReadError readError(const nlohmann::detail::exception& error, std::size_t position) {
  std::string_view message = error.what();
  if (auto tagEnd = message.find("] "); message.starts_with("[json.exception.") && tagEnd != message.npos)
    message.remove_prefix(tagEnd + 2);
  // The library counts bytes from 1 and the error holds an offset from 0: position 5 becomes 4.
  // Zero stays zero, since subtracting from it would wrap around.
  return JSONReadError{std::string(message), position > 0 ? position - 1 : 0};
}

// ---- Reading through nlohmann's event parser into either tree.

// The keys of one object being read. Keys that are canonically equivalent name one member: the
// last one read stays, key and value, as for keys that are the same bytes. Only an object with a
// key outside ASCII pays for the canonical forms (a non-ASCII key may compose to an ASCII one).
class MemberKeys {
 public:
  // Makes room for `key` in `object`, removing a member whose key is equivalent but other bytes.
  template <class Map>
  void prepare(Map& object, const std::string& key) {
    if (!indexed_) {
      // While every key is ASCII the map's own comparison of bytes finds the duplicates, so no
      // index is needed.
      if (unicode::isASCII(key)) return;
      // The first key outside ASCII brings the members already read into the index, so that it can
      // be matched against them too.
      for (const auto& [existing, value] : object) byCanonical_.emplace(unicode::nfc(existing), existing);
      indexed_ = true;
    }
    auto [slot, inserted] = byCanonical_.try_emplace(unicode::nfc(key), key);
    // A new key needs no work, and one with the same bytes is overwritten by the caller's
    // insert_or_assign.
    if (inserted || slot->second == key) return;
    // The old spelling has to go first: to the map it is a different key, and both members would
    // stay. The index then records the new spelling for the next duplicate.
    object.erase(slot->second);
    slot->second = key;
  }

 private:
  bool indexed_ = false;
  // Canonical form to the spelling under which the object holds the member at present.
  std::map<std::string, std::string> byCanonical_;
};

// How each tree holds arrays and objects.
template <class Value>
struct TreeShape;
template <>
struct TreeShape<JSONValue> {
  static JSONValue::Array* array(JSONValue& value) { return value.ifArray(); }
  static JSONValue::Object* object(JSONValue& value) { return value.ifObject(); }
  static JSONValue emptyArray() { return JSONValue::Array(); }
  static JSONValue emptyObject() { return JSONValue::Object(); }
};
template <>
struct TreeShape<nlohmann::json> {
  // get_ptr gives null for a node of another kind, which is how put() tells an open array from an
  // open object.
  static nlohmann::json::array_t* array(nlohmann::json& value) { return value.get_ptr<nlohmann::json::array_t*>(); }
  static nlohmann::json::object_t* object(nlohmann::json& value) { return value.get_ptr<nlohmann::json::object_t*>(); }
  static nlohmann::json emptyArray() { return nlohmann::json::array(); }
  static nlohmann::json emptyObject() { return nlohmann::json::object(); }
};

// Builds the tree as the events come, refusing nesting beyond kMaxJSONNestingDepth.
template <class Value>
class TreeBuilder {
 public:
  using json = nlohmann::json;
  using Shape = TreeShape<Value>;

  // The tree is built in place, so `root` must outlive the builder, and after an error it may hold
  // part of the text.
  explicit TreeBuilder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool value) { return put(Value(value)); }
  bool number_integer(json::number_integer_t value) { return put(Value(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(Value(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return put(Value(value)); }
  bool string(std::string& value) { return put(Value(std::move(value))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Shape::emptyObject()); }
  bool key(std::string& key) {
    // Held until the member's value arrives, as the parser reports the two in separate events.
    // put() uses it up before a nested object can bring its own key.
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Shape::emptyArray()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    error_ = readError(error, position);
    // Returning false from an event makes sax_parse stop and return false; runBuilder() then picks
    // up error_.
    return false;
  }

  std::optional<JSONReadError> error_;

 protected:
  bool fail(std::string message) {
    error_ = JSONReadError{std::move(message), 0};
    return false;
  }

 private:
  struct Frame {
    // Points into the tree under construction. It stays valid because an array gets no further
    // element, and so cannot move its buffer, while a container inside it is open, and because map
    // nodes do not move.
    Value* container;
    MemberKeys keys;
  };

  // Places a finished scalar or a still empty container in the innermost open container, or at the
  // root, and returns its address there, which open() keeps for the events that follow.
  Value* put(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (auto* array = Shape::array(*top.container)) {
      array->push_back(std::move(value));
      return &array->back();
    }
    auto* object = Shape::object(*top.container);
    // Must run before the insertion, which moves key_ away.
    top.keys.prepare(*object, key_);
    auto [member, inserted] = object->insert_or_assign(std::move(key_), std::move(value));
    return &member->second;
  }

  bool open(Value container) {
    // Tested before anything is placed, so exactly kMaxJSONNestingDepth containers may be open at
    // once and the next one is refused.
    if (stack_.size() >= kMaxJSONNestingDepth) return fail(tooDeepMessage());
    Value* placed = put(std::move(container));
    stack_.push_back(Frame{placed, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Frame> stack_;
  std::string key_;
};

// nlohmann's reader takes a NUL byte for the end of the text; it is never valid JSON anywhere.
std::optional<JSONReadError> nulByte(std::string_view text) {
  auto nul = text.find('\0');
  if (nul == text.npos) return std::nullopt;
  return JSONReadError{"syntax error at byte " + std::to_string(nul) + ": a NUL byte is not JSON", nul};
}

template <class Builder, class Iterator>
std::optional<JSONReadError> runBuilder(Builder& builder, Iterator begin, Iterator end) {
  // Strict mode also refuses anything but blanks after the first value, so "{} {}" is an error.
  bool parsed = nlohmann::json::sax_parse(std::move(begin), std::move(end), &builder,
                                          nlohmann::json::input_format_t::json, /*strict=*/true);
  if (parsed) return std::nullopt;
  return builder.error_ ? *builder.error_ : JSONReadError{"unreadable JSON", 0};
}

template <class Value>
std::optional<JSONReadError> runParser(std::string_view text, Value& root) {
  // Has to come before the parser: text after a NUL would otherwise be ignored instead of refused.
  if (auto nul = nulByte(text)) return nul;
  TreeBuilder<Value> builder(root);
  return runBuilder(builder, text.data(), text.data() + text.size());
}

// ---- Reading a JSON-RPC line with the spelling of its ids.

// Builds the tree of a line and notes where each message's "id" value lies. The reader stands
// just past a key, a text, '{', '[', '}' or ']' when its event comes, and one byte or more past a
// number or literal, whose end is found in the text instead.
class MessageLineBuilder : public TreeBuilder<nlohmann::json> {
 public:
  using Base = TreeBuilder<nlohmann::json>;

  // `position` is a reference to the pointer that the reader moves, so here() sees each advance.
  // Both it and `text` must outlive the builder.
  MessageLineBuilder(nlohmann::json& root, std::string_view text, const char* const& position, std::size_t maxMembers)
      : Base(root), text_(text), position_(position), maxMembers_(maxMembers) {}

  // The id is noted before the tree grows, and a refusal by scalar() skips the base call, so its
  // error_ reaches the caller as set. The other events follow the same order.
  bool null() { return scalar(false) && Base::null(); }
  bool boolean(bool value) { return scalar(false) && Base::boolean(value); }
  bool number_integer(json::number_integer_t value) { return scalar(false) && Base::number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(false) && Base::number_unsigned(value); }
  bool number_float(json::number_float_t value, const std::string& text) {
    return scalar(false) && Base::number_float(value, text);
  }
  bool string(std::string& value) { return scalar(true) && Base::string(value); }
  bool start_object(std::size_t size) { return opening(false) && Base::start_object(size); }
  bool start_array(std::size_t size) { return opening(true) && Base::start_array(size); }
  bool end_object() { return closing() && Base::end_object(); }
  bool end_array() { return closing() && Base::end_array(); }
  bool key(std::string& key) {
    // The members of a message sit one level inside it: the top object, or an element of the batch.
    if (depth_ == (batch_ ? 2u : 1u)) {
      // Any other key at this level clears the flag, and a repeated "id" overwrites the earlier
      // spelling, just as its value does in the tree.
      pendingID_ = key == "id";
      if (pendingID_) idStart_ = valueAfterKey();
    }
    return Base::key(key);
  }

  // One view for a single object, or one for each element of a batch in order, empty for an
  // element without an id. The views point into the line's text.
  std::vector<std::string_view> ids;

 private:
  std::size_t here() const { return static_cast<std::size_t>(position_ - text_.data()); }

  // Past the blanks, the ':' and the blanks that follow the key just read.
  std::size_t valueAfterKey() const {
    // In {"id": 7} the reader stands at offset 5, on the colon; skipping it and the blank gives 7,
    // where the value starts.
    std::size_t at = here();
    while (at < text_.size() && isJSONWhitespace(text_[at])) ++at;
    if (at < text_.size() && text_[at] == ':') ++at;
    while (at < text_.size() && isJSONWhitespace(text_[at])) ++at;
    return at;
  }

  // A value begins at the current depth: an element of the batch takes a slot.
  bool begins() {
    if (!batch_ || depth_ != 1) return true;
    // Tested before the slot is added, so a batch of exactly maxMembers_ elements passes.
    if (ids.size() == maxMembers_) {
      error_ = JSONReadError{"more than " + std::to_string(maxMembers_) + " members in a batch", here(), true};
      return false;
    }
    // Scalars and arrays in the batch take a slot too, which keeps ids in step with the elements
    // of the tree.
    ids.emplace_back();
    return true;
  }

  bool idValueHere() const { return pendingID_ && depth_ == (batch_ ? 2u : 1u); }

  bool scalar(bool text) {
    if (!begins()) return false;
    if (idValueHere()) {
      // Right for a text, whose closing quote was the last byte read. After a number the reader
      // has already taken the byte that ended it.
      std::size_t end = here();
      if (!text) {
        end = idStart_;
        // None of these bytes can occur inside a number or literal, so the first one marks the
        // end: in {"id":7} the scan stops at the brace and the view is "7".
        while (end < text_.size() && !isJSONWhitespace(text_[end]) && text_[end] != ',' && text_[end] != '}' && text_[end] != ']')
          ++end;
      }
      ids.back() = text_.substr(idStart_, end - idStart_);
      pendingID_ = false;
    }
    return true;
  }

  bool opening(bool array) {
    if (!begins()) return false;
    if (depth_ == 0) {
      batch_ = array;
      // A single object gets its slot here; in a batch, begins() adds one for each element.
      if (!batch_) ids.emplace_back();
    }
    if (idValueHere()) {
      // For {"id":[1,2]} the depth is 1, so idDepth_ becomes 2. Containers nested further inside
      // close at depth 3 or more and do not end the id.
      idDepth_ = depth_ + 1;
      pendingID_ = false;
    }
    ++depth_;
    return true;
  }

  bool closing() {
    // Compared before depth_ goes down. The depth is at least 1 here, so an idDepth_ of 0 never
    // matches. In {"id":[1,2]} the view runs from offset 6 to 11, "[1,2]".
    if (idDepth_ == depth_) {
      ids.back() = text_.substr(idStart_, here() - idStart_);
      idDepth_ = 0;
    }
    --depth_;
    return true;
  }

  const std::string_view text_;
  const char* const& position_;
  const std::size_t maxMembers_;
  std::size_t depth_ = 0;  // open arrays and objects
  bool batch_ = false;     // the top level is an array
  bool pendingID_ = false;  // the next value at a message's level is its id
  std::size_t idStart_ = 0;
  std::size_t idDepth_ = 0;  // the depth inside an id that is an array or object, else 0
};

JSONReadError notAContainer() { return JSONReadError{"the top level is neither an object nor an array", 0}; }

}  // namespace

std::string JSONReadError::description() const { return message; }

// Looks for the same bytes first and scans all members for an equivalent key only when that fails.
// The pointer leads into this value; null means no such member, or no object.
const JSONValue* JSONValue::member(std::string_view key) const {
  const Object* object = ifObject();
  if (!object) return nullptr;
  if (auto found = object->find(key); found != object->end()) return &found->second;
  bool asciiKey = unicode::isASCII(key);
  for (const auto& [candidate, value] : *object) {
    // Two ASCII keys are equivalent only when their bytes are the same, and find() has ruled that
    // out.
    if (asciiKey && unicode::isASCII(candidate)) continue;
    if (unicode::canonicallyEqual(candidate, key)) return &value;
  }
  return nullptr;
}

std::optional<std::string> JSONValue::string() const {
  switch (kind()) {
    case Kind::boolean: return *ifBool() ? "true" : "false";
    case Kind::number: {
      double x = *ifNumber();
      // The range check comes first: converting a double outside it to an integer is undefined.
      if (isWhole(x) && x >= -kTwoTo63 && x < kTwoTo63) {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars
        // cannot run out of room.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x));
        return std::string(buffer, result.ptr);
      }
      return JSONWriter::shortestText(x);
    }
    case Kind::string: return *ifString();
    default: return std::nullopt;
  }
}

std::optional<double> JSONValue::number() const {
  switch (kind()) {
    case Kind::boolean: return *ifBool() ? 1.0 : 0.0;
    case Kind::number: return *ifNumber();
    // Text counts as a number only if all of it is one: "0x10" gives 16, "12px" gives none.
    case Kind::string: return parseNumber(unicode::trimmedBlanks(*ifString()));
    default: return std::nullopt;
  }
}

std::optional<bool> JSONValue::boolean() const {
  switch (kind()) {
    case Kind::boolean: return *ifBool();
    case Kind::number: return *ifNumber() != 0.0;  // NaN is not zero, so it counts as true
    case Kind::string: {
      const std::string& text = *ifString();
      // Text outside ASCII needs full Unicode lowercasing; the loop below handles the common case
      // without consulting a locale.
      if (!unicode::isASCII(text)) return flagWord(unicode::lowercased(text));
      std::string lower = text;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // Texts are held to the list of words: the text "2" gives none, though the number 2 gives
      // true.
      return flagWord(lower);
    }
    default: return std::nullopt;
  }
}

JSONValue JSONValue::fromAny(const nlohmann::json* node) {
  using Type = nlohmann::json::value_t;
  if (!node) return JSONValue();
  switch (node->type()) {
    case Type::null: return JSONValue();
    case Type::boolean: return JSONValue(node->get_ref<const bool&>());
    case Type::number_integer: return JSONValue(node->get_ref<const std::int64_t&>());
    case Type::number_unsigned: return JSONValue(node->get_ref<const std::uint64_t&>());
    case Type::number_float: return JSONValue(node->get_ref<const double&>());
    case Type::string: return JSONValue(node->get_ref<const std::string&>());
    case Type::array: {
      Array elements;
      elements.reserve(node->size());
      for (const auto& element : *node) elements.push_back(fromAny(element));
      return JSONValue(std::move(elements));
    }
    case Type::object: {
      Object members;
      for (const auto& [key, value] : node->get_ref<const nlohmann::json::object_t&>()) {
        // The source map is walked in key order, so the end is the likely place for each member. A
        // wrong hint would cost time, not correctness.
        members.emplace_hint(members.end(), key, fromAny(value));
      }
      return JSONValue(std::move(members));
    }
    case Type::binary:
    case Type::discarded: break;
  }
  // Binary and discarded nodes have no counterpart and become a text of their dump. The replace
  // handler keeps invalid UTF-8 from throwing.
  return JSONValue(node->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json JSONValue::any() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return *ifBool();
    case Kind::number: {
      double x = *ifNumber();
      // Whole numbers below 1e15 in magnitude become integers, so 3.0 comes out as 3 while 1e15
      // stays a double. The bound also keeps the cast within the range of the integer.
      if (isWhole(x) && std::fabs(x) < 1e15) return static_cast<std::int64_t>(x);
      return x;
    }
    case Kind::string: return *ifString();
    case Kind::array: {
      nlohmann::json::array_t elements;
      elements.reserve(ifArray()->size());
      for (const auto& element : *ifArray()) elements.push_back(element.any());
      return elements;
    }
    case Kind::object: {
      nlohmann::json::object_t members;
      for (const auto& [key, value] : *ifObject()) members.emplace_hint(members.end(), key, value.any());
      return members;
    }
  }
  return nullptr;
}

std::expected<JSONValue, JSONReadError> JSONValue::parse(std::string_view text, JSONTopLevel topLevel) {
  JSONValue root;
  if (auto error = runParser(text, root)) return std::unexpected(*error);
  // The parser accepts a scalar such as 7 as a whole text, so the stricter top level is checked on
  // the finished tree.
  if (topLevel == JSONTopLevel::objectOrArray && !root.isObject() && !root.isArray())
    return std::unexpected(notAContainer());
  return root;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.ifBool() == *b.ifBool();
    // NaN equals nothing, itself included, so a value that holds one is unequal to its own copy.
    case JSONValue::Kind::number: return *a.ifNumber() == *b.ifNumber();
    case JSONValue::Kind::string: return unicode::canonicallyEqual(*a.ifString(), *b.ifString());
    case JSONValue::Kind::array: return *a.ifArray() == *b.ifArray();
    case JSONValue::Kind::object: return objectsEqual(*a.ifObject(), *b.ifObject());
  }
  return false;
}

// Must agree with operator==: values that compare equal have to hash alike, which is why texts and
// keys go through canonicalHash.
std::size_t JSONValue::hash() const {
  std::size_t seed = static_cast<std::size_t>(kind());
  switch (kind()) {
    case Kind::null: return seed;
    case Kind::boolean: return mix(seed, *ifBool() ? 1 : 0);
    case Kind::number: {
      double x = *ifNumber();
      // 0.0 and -0.0 compare equal, so both are hashed as 0.0.
      return mix(seed, std::hash<double>{}(x == 0.0 ? 0.0 : x));
    }
    case Kind::string: return mix(seed, unicode::canonicalHash(*ifString()));
    case Kind::array: {
      seed = mix(seed, ifArray()->size());
      for (const auto& element : *ifArray()) seed = mix(seed, element.hash());
      return seed;
    }
    case Kind::object: {
      // A sum of the member hashes does not depend on the order of the keys.
      std::size_t members = 0;
      for (const auto& [key, value] : *ifObject()) members += mix(unicode::canonicalHash(key), value.hash());
      return mix(mix(seed, ifObject()->size()), members);
    }
  }
  return seed;
}

void to_json(nlohmann::json& node, const JSONValue& value) { node = value.any(); }

void from_json(const nlohmann::json& node, JSONValue& value) {
  // fromAny() would turn these nodes into text; here they throw the library's type error, and
  // `value` is left as it was.
  if (node.is_binary() || node.is_discarded()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + node.type_name(),
                                             &node);
  }
  value = JSONValue::fromAny(node);
}

// Unlike the library's own parse, this limits nesting, merges canonically equivalent keys and
// reports errors without throwing the library's parse exception.
std::expected<nlohmann::json, JSONReadError> parseJSONObjectGraph(std::string_view text, JSONTopLevel topLevel) {
  nlohmann::json root;
  if (auto error = runParser(text, root)) return std::unexpected(*error);
  if (topLevel == JSONTopLevel::objectOrArray && !root.is_object() && !root.is_array())
    return std::unexpected(notAContainer());
  return root;
}

std::expected<JSONMessageLine, JSONReadError> parseJSONMessageLine(std::string_view text, std::size_t maxBatchMembers) {
  if (auto nul = nulByte(text)) return std::unexpected(*nul);
  JSONMessageLine line;
  // Shared by three parties: the reader writes it through its address, the builder reads it by
  // reference, and it has to exist before both.
  const char* position = text.data();
  MessageLineBuilder builder(line.value, text, position, maxBatchMembers);
  const char* end = text.data() + text.size();
  if (auto error = runBuilder(builder, JSONTextReader(text.data(), end, &position), JSONTextReader(end, end, &position))) {
    return std::unexpected(*error);
  }
  if (!line.value.is_object() && !line.value.is_array()) return std::unexpected(notAContainer());
  // The views still point into `text`, not into the returned line, so the caller must keep the
  // text as long as it uses them.
  line.ids = std::move(builder.ids);
  return line;
}

namespace detail {
std::optional<std::string> writeForRoundTrip(const nlohmann::json& node) {
  auto written = JSONWriter::write(node);
  // The writer's reason for refusing the node is dropped here; the caller learns only that there
  // is no text.
  if (!written) return std::nullopt;
  return std::move(*written);
}
}  // namespace detail

}  // namespace sorvex
