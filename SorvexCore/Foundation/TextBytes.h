#pragma once

#include <cstdint>
#include <string_view>

namespace sorvex {

// Byte tests that several readers and writers share.

// The value of a hexadecimal digit (either letter case), or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a JSON text's byte is copied as it is: printable ASCII other than `"` and `\`, and
// other than `/` when `slash` is to be escaped.
constexpr bool isPlainJSONByte(unsigned char c, bool slash = false) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(slash && c == '/');
}

// Whether any of eight bytes (read as one word) may not be a plain JSON text byte, as above, so
// that long texts pass a word at a time: true says only that the eight need a closer look.
constexpr bool wordNeedsCare(std::uint64_t word, bool slash = false) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto holds = [](std::uint64_t v, unsigned char byte) {
    std::uint64_t x = v ^ (ones * byte);
    return (x - ones) & ~x & highs;
  };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return ((word & highs) | control | holds(word, '"') | holds(word, '\\') | (slash ? holds(word, '/') : 0)) != 0;
}

// Whether a text is empty or holds only ASCII spaces and tabs: a field the user left blank.
constexpr bool isASCIIBlank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }
// JSON's whitespace: space, tab, line feed and carriage return, nothing else.
constexpr bool isJSONWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Whether a text holds nothing but JSON's whitespace: a line of a JSON stream with no message.
constexpr bool isJSONBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r") == std::string_view::npos; }
// The text without ASCII spaces and tabs at either end: a field as the user meant it.
constexpr std::string_view trimmedASCIIBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace sorvex
