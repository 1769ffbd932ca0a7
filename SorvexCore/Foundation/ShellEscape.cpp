#include "SorvexCore/Foundation/ShellEscape.h"

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// "~" is left out on purpose: shells expand it at the start and after ":" or "=" (bash even in
// plain arguments that look like assignments), and zsh's extended glob reads it as an operator.
bool isPlainASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '/' || c == '+' || c == '@' || c == ':' || c == '=';
}

// True when the shell would read the text back unchanged without quotes.
bool isSafeUnquoted(std::string_view text) {
  // zsh replaces a leading "=name" by the path of the command name.
  if (text.front() == '=') return false;
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
    } else if (!isPlainASCII(c)) {
      return false;
    }
  }
  if (ascii) return true;
  if (!unicode::isValidUTF8(text)) return false;
  for (char32_t c : unicode::toUTF32(text)) {
    if (c < 0x80) continue;  // checked above
    if (!unicode::isLetter(c) && !unicode::isMark(c) && !unicode::isNumber(c)) return false;
  }
  return true;
}

}  // namespace

std::string shellEscape(std::string_view text) {
  if (text.empty()) return "''";
  if (isSafeUnquoted(text)) return std::string(text);
  return singleQuoted(text);
}

std::string singleQuoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace sorvex
