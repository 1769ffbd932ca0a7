/*
 * Turns a JSONValue or an nlohmann node into JSON text at the end of a string. Each write and
 * append call goes through `appendValue`, which starts the recursive `Writer` at depth 0 and cuts
 * the string back to its old length on failure. Texts and object keys pass through `appendQuoted`,
 * which replaces ill-formed UTF-8 instead of failing, so a write is refused just for a non-finite
 * number, a node of no JSON kind, or nesting beyond kMaxJSONNestingDepth. `isValidJSONObject`
 * walks a graph by the same rules without producing text, but also demands an array or object at
 * the top.
 */
#include "SorvexCore/Foundation/JSONWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Foundation/WholeNumber.h"

namespace sorvex {

namespace {

constexpr double kTwoTo54 = 18014398509481984.0;
// The same bound at which `JSONValue::any()` turns whole numbers into integers.
constexpr double kLargestIntegerWritten = 1e15;  // exclusive
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `p`, or the length of its maximal ill-formed
// prefix as a negative number (each such prefix becomes one U+FFFD).
inline int utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = p[0];
  int length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // Covers continuation bytes standing alone (0x80 to 0xBF) and 0xC0 and 0xC1, which could only
  // begin overlong forms.
  if (lead < 0xC2) {
    return -1;
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    // A lower second byte would spell a code point below U+0800, which has a shorter form; 0xF0
    // gets the same treatment below for U+10000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    // Text that ends inside a sequence: the i bytes seen so far form one ill-formed prefix. E2 82
    // at the end gives -2 and so one replacement, while E2 41 gives -1 below and 41 is then read
    // afresh as "A".
    if (p + i >= end) return -i;
    unsigned char c = p[i];
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return -i;
  }
  return length;
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '/': out += "\\/"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      char buffer[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(buffer, 6);
    }
  }
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
  // The longest 64-bit integers take 20 characters with their sign, so the conversion cannot run
  // out of room and its error code needs no check.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

JSONWriteError nonFinite(double x) {
  return {JSONWriteError::Reason::nonFiniteNumber, JSONWriter::shortestText(x)};
}

// One writer for both value types; the traits below tell them apart.
class Writer {
 public:
  Writer(std::string& out, JSONWriteOptions options) : out_(out), options_(options) {}

  // `depth` is the number of arrays and objects already open around this value. On an error the
  // text written so far stays in `out_`; `appendValue` removes it.
  std::expected<void, JSONWriteError> write(const JSONValue& value, std::size_t depth) {
    switch (value.kind()) {
      case JSONValue::Kind::null: out_ += "null"; return {};
      case JSONValue::Kind::boolean: out_ += *value.ifBool() ? "true" : "false"; return {};
      case JSONValue::Kind::number: {
        double x = *value.ifNumber();
        if (!std::isfinite(x)) return std::unexpected(nonFinite(x));
        // A JSONValue holds doubles only, so whole numbers are written as integers here: 3.0 gives
        // 3, while 1e15 misses the bound and gives 1000000000000000.0. The bound also keeps the
        // cast within the range of int64.
        if (isWhole(x) && std::fabs(x) < kLargestIntegerWritten) {
          appendInteger(out_, static_cast<std::int64_t>(x));
        } else {
          out_ += JSONWriter::doubleText(x);
        }
        return {};
      }
      case JSONValue::Kind::string: JSONWriter::appendQuoted(out_, *value.ifString(), escapeSlashes()); return {};
      case JSONValue::Kind::array: return writeArray(*value.ifArray(), depth);
      case JSONValue::Kind::object: return writeObject(*value.ifObject(), depth);
    }
    return {};
  }

  std::expected<void, JSONWriteError> write(const nlohmann::json& node, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    switch (node.type()) {
      case Type::null: out_ += "null"; return {};
      case Type::boolean: out_ += node.get_ref<const bool&>() ? "true" : "false"; return {};
      case Type::number_integer: appendInteger(out_, node.get_ref<const std::int64_t&>()); return {};
      case Type::number_unsigned: appendInteger(out_, node.get_ref<const std::uint64_t&>()); return {};
      case Type::number_float: {
        double x = node.get_ref<const double&>();
        if (!std::isfinite(x)) return std::unexpected(nonFinite(x));
        // Unlike a JSONValue number, a float node keeps its type in the text: 3.0 is written as
        // 3.0, not 3.
        out_ += JSONWriter::doubleText(x);
        return {};
      }
      case Type::string: JSONWriter::appendQuoted(out_, node.get_ref<const std::string&>(), escapeSlashes()); return {};
      case Type::array: return writeArray(node.get_ref<const nlohmann::json::array_t&>(), depth);
      case Type::object: return writeObject(node.get_ref<const nlohmann::json::object_t&>(), depth);
      case Type::binary: return std::unexpected(JSONWriteError{JSONWriteError::Reason::invalidNode, "binary"});
      case Type::discarded: return std::unexpected(JSONWriteError{JSONWriteError::Reason::invalidNode, "discarded"});
    }
    return std::unexpected(JSONWriteError{JSONWriteError::Reason::invalidNode, node.type_name()});
  }

 private:
  bool escapeSlashes() const { return !options_.withoutEscapingSlashes; }

  void newline(std::size_t level) {
    out_ += '\n';
    out_.append(2 * level, ' ');
  }

  // The outermost container enters at depth 0, so 512 levels pass and the next, at depth 512, is
  // refused with "513" as its detail. Empty containers count too. This check bounds the recursion
  // of `write`.
  std::expected<void, JSONWriteError> enter(std::size_t depth) {
    if (depth >= kMaxJSONNestingDepth)
      return std::unexpected(JSONWriteError{JSONWriteError::Reason::tooDeep, std::to_string(depth + 1)});
    return {};
  }

  template <class Elements>
  std::expected<void, JSONWriteError> writeArray(const Elements& elements, std::size_t depth) {
    if (auto entered = enter(depth); !entered) return entered;
    out_ += '[';
    bool first = true;
    for (const auto& element : elements) {
      if (!first) out_ += ',';
      first = false;
      if (options_.prettyPrinted) newline(depth + 1);
      if (auto written = write(element, depth + 1); !written) return written;
    }
    // An empty container stays on one line as [], since no element has started a new one.
    if (options_.prettyPrinted && !first) newline(depth);
    out_ += ']';
    return {};
  }

  // Both maps already hold their keys in byte order, so sortedKeys costs nothing here.
  template <class Members>
  std::expected<void, JSONWriteError> writeObject(const Members& members, std::size_t depth) {
    if (auto entered = enter(depth); !entered) return entered;
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += ',';
      first = false;
      if (options_.prettyPrinted) newline(depth + 1);
      JSONWriter::appendQuoted(out_, key, escapeSlashes());
      out_ += options_.prettyPrinted ? " : " : ":";
      if (auto written = write(value, depth + 1); !written) return written;
    }
    if (options_.prettyPrinted && !first) newline(depth);
    out_ += '}';
    return {};
  }

  std::string& out_;
  JSONWriteOptions options_;
};

template <class Value>
std::expected<void, JSONWriteError> appendValue(std::string& out, const Value& value, JSONWriteOptions options) {
  // Remembered so that a failed write leaves the caller's earlier text exactly as it was.
  std::size_t oldSize = out.size();
  auto written = Writer(out, options).write(value, 0);
  if (!written) out.resize(oldSize);
  return written;
}

bool isValidNode(const nlohmann::json& node, std::size_t depth) {
  using Type = nlohmann::json::value_t;
  switch (node.type()) {
    case Type::null:
    case Type::boolean:
    case Type::number_integer:
    case Type::number_unsigned:
    // Ill-formed UTF-8 does not make a text invalid, because the writer replaces it.
    case Type::string: return true;
    case Type::number_float: return std::isfinite(node.get_ref<const double&>());
    case Type::array:
      if (depth >= kMaxJSONNestingDepth) return false;
      for (const auto& element : node) {
        if (!isValidNode(element, depth + 1)) return false;
      }
      return true;
    case Type::object:
      if (depth >= kMaxJSONNestingDepth) return false;
      for (const auto& [key, value] : node.items()) {
        if (!isValidNode(value, depth + 1)) return false;
      }
      return true;
    case Type::binary:
    case Type::discarded: return false;
  }
  return false;
}

}  // namespace

std::string JSONWriteError::description() const {
  switch (reason) {
    case Reason::nonFiniteNumber: return "Invalid number in JSON: " + detail;
    case Reason::invalidNode: return "Invalid value in JSON: " + detail;
    case Reason::tooDeep: return "JSON nested too deeply: " + detail + " levels";
  }
  return "Invalid JSON";
}

std::expected<std::string, JSONWriteError> JSONWriter::write(const JSONValue& value, JSONWriteOptions options) {
  std::string out;
  if (auto written = appendValue(out, value, options); !written) return std::unexpected(written.error());
  return out;
}

std::expected<std::string, JSONWriteError> JSONWriter::write(const nlohmann::json& node, JSONWriteOptions options) {
  std::string out;
  if (auto written = appendValue(out, node, options); !written) return std::unexpected(written.error());
  return out;
}

std::expected<void, JSONWriteError> JSONWriter::append(std::string& out, const JSONValue& value,
                                                       JSONWriteOptions options) {
  return appendValue(out, value, options);
}

std::expected<void, JSONWriteError> JSONWriter::append(std::string& out, const nlohmann::json& node,
                                                       JSONWriteOptions options) {
  return appendValue(out, node, options);
}

bool JSONWriter::isValidJSONObject(const nlohmann::json& node) {
  // A bare number, text or literal is refused here although `write` accepts it.
  return (node.is_object() || node.is_array()) && isValidNode(node, 0);
}

// Bytes that need no change gather in a run and are copied in one go when an escape, a replacement
// or the end is reached. `text` must not point into `out`, whose growth may move its bytes.
void JSONWriter::appendQuoted(std::string& out, std::string_view text, bool escapeSlashes) {
  // Room for the text and its quotes with a little for escapes, grown geometrically: an answer
  // holding several large texts grows a few times, not once per text and again at its first escape.
  const std::size_t needed = out.size() + text.size() + text.size() / 16 + 2;
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
  out += '"';
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  auto* p = begin;
  auto* run = begin;  // the start of bytes copied as they are
  auto flush = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  while (p < end) {
    // Skips eight bytes at once when none needs a closer look; `run` stays put, so they are copied
    // later. Otherwise one byte or sequence is handled below and the test is tried again from
    // there. The memcpy allows a read at any alignment.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (!wordNeedsCare(word, true)) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (isPlainJSONByte(c, true)) {
      ++p;
    } else if (c >= 0x80) {
      int length = utf8SequenceLength(p, end);
      if (length > 0) {
        p += length;
      } else {
        // The bytes before the bad prefix go out first, then U+FFFD, and the run restarts after
        // the prefix. For "a", 0xFF, "b" this writes a, the replacement and, at the final flush,
        // b.
        flush(p);
        out += kReplacementCharacter;
        p += -length;
        run = p;
      }
    } else if (c == '/' && !escapeSlashes) {
      ++p;
    } else {
      flush(p);
      appendEscape(out, c);
      run = ++p;
    }
  }
  flush(end);
  out += '"';
}

// Gives the fewest digits that read back as the same double. Very small and very large magnitudes
// use an exponent: 0.0001 stays fixed but 0.00001 gives 1e-05, and 2^54 is still written in full
// while 1e17 gives 1e+17. Zero is kept out of the small case so that it is written as 0. These
// limits also keep fixed output well within the buffer.
std::string JSONWriter::shortestText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  double magnitude = std::fabs(value);
  auto format = (magnitude != 0 && magnitude < 1e-4) || magnitude > kTwoTo54 ? std::chars_format::scientific
                                                                              : std::chars_format::fixed;
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

std::string JSONWriter::doubleText(double value) {
  std::string text = shortestText(value);
  // Without a point or exponent a reader would take the number for an integer, so 3 becomes 3.0
  // while 1e+17 stays as it is. The finite test keeps "nan" and "inf" from gaining a fraction.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace sorvex
