#include "SorvexCore/Help/HelpText.h"

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::helpText {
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

}  // namespace

std::string_view trimSpaces(std::string_view text) { return trim(text, isHorizontalSpace); }

std::string_view trimSpacesAndLines(std::string_view text) {
  return trim(text, [](char32_t c) { return isHorizontalSpace(c) || isLineBreak(c); });
}

Clusters::Clusters(std::string_view text) {
  if (unicode::isASCII(text)) {
    text_ = text;
    clusters_.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const bool crlf = text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n';
      clusters_.push_back({std::string_view(text_).substr(i, crlf ? 2 : 1), static_cast<char32_t>(text_[i])});
      if (crlf) ++i;
    }
    return;
  }
  const auto pieces = unicode::graphemeClusters(text);
  std::vector<std::size_t> starts;
  starts.reserve(pieces.size());
  for (const auto& piece : pieces) {
    starts.push_back(text_.size());
    text_ += piece;
  }
  clusters_.reserve(pieces.size());
  const std::string_view all = text_;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view bytes = all.substr(starts[i], pieces[i].size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = std::min(sequenceLength(p[0]), bytes.size());
    clusters_.push_back({bytes, decode(p, length)});
  }
}

std::string_view Clusters::slice(std::size_t from, std::size_t to) const {
  if (from >= to) return {};
  const char* begin = clusters_[from].text.data();
  const char* end = clusters_[to - 1].text.data() + clusters_[to - 1].text.size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

bool isLetterOrNumber(const Cluster& cluster) {
  return unicode::isLetter(cluster.first) || unicode::isNumber(cluster.first);
}

}  // namespace sorvex::helpText
