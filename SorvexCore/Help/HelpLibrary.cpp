#include "SorvexCore/Help/HelpLibrary.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// The Unicode space separators (Zs) and the tab.
bool isHorizontalSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The scalar of a well-formed UTF-8 sequence of `length` bytes at `p`, else none (U+FFFF is no
// space of either kind, so it serves as "none").
char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0] < 0x80 ? p[0] : 0xFFFF;
  char32_t c = p[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFF;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

template <class IsTrimmed>
std::string_view trim(std::string_view text, IsTrimmed isTrimmed) {
  auto bytes = [&](std::size_t at) { return reinterpret_cast<const unsigned char*>(text.data()) + at; };
  while (!text.empty()) {
    std::size_t length = sequenceLength(*bytes(0));
    if (length > text.size() || !isTrimmed(decode(bytes(0), length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (*bytes(start) & 0xC0) == 0x80) --start;
    std::size_t length = text.size() - start;
    if (sequenceLength(*bytes(start)) != length || !isTrimmed(decode(bytes(start), length))) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trimSpaces(std::string_view text) { return trim(text, isHorizontalSpace); }
std::string_view trimSpacesAndLines(std::string_view text) {
  return trim(text, [](char32_t c) { return isHorizontalSpace(c) || isLineBreak(c); });
}

// "+7", "-2", "007"; none for anything else or out of range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the minus sign kept so that the most negative value is in range.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::vector<std::string> list(std::string_view value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view item = trimSpaces(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - start));
    if (!item.empty() && item != "-") items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::optional<HelpPage> HelpLibrary::parse(std::string_view text, std::string_view fallbackID) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }

  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  while (true) {
    std::size_t feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }

  std::map<std::string, std::string, std::less<>> matter;
  std::size_t bodyStart = 0;
  if (trimSpaces(lines.front()) == "---") {
    for (std::size_t close = 1; close < lines.size(); ++close) {
      if (trimSpaces(lines[close]) != "---") continue;
      for (std::size_t i = 1; i < close; ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = unicode::lowercased(trimSpaces(lines[i].substr(0, colon)));
        matter.insert_or_assign(std::move(key), std::string(unquoted(trimSpaces(lines[i].substr(colon + 1)))));
      }
      bodyStart = close + 1;
      break;
    }
  }

  std::string body;
  for (std::size_t i = bodyStart; i < lines.size(); ++i) {
    if (i > bodyStart) body += '\n';
    body += lines[i];
  }

  auto value = [&](std::string_view key) -> const std::string* {
    auto found = matter.find(key);
    return found == matter.end() ? nullptr : &found->second;
  };
  HelpPage page;
  const std::string* id = value("id");
  page.id = id && !id->empty() ? *id : std::string(fallbackID);
  const std::string* title = value("title");
  page.title = title ? *title : page.id;
  const std::string* section = value("section");
  page.section = section ? *section : "Reference";
  const std::string* order = value("order");
  page.order = order ? decimalInteger(*order).value_or(100) : 100;
  if (const auto* elements = value("elements")) page.elements = list(*elements);
  if (const auto* commands = value("commands")) page.commands = list(*commands);
  if (const auto* keywords = value("keywords")) page.keywords = list(*keywords);
  page.body = std::string(trimSpacesAndLines(body));
  if (const auto* module = value("module"); module && !module->empty()) page.module = *module;
  return page;
}

}  // namespace sorvex
