/*
 * Cuts text into user-perceived characters and decodes the first scalar of each. Clusters copies
 * the text into its own string and points into that copy; pure ASCII text skips the general
 * segmentation.
 */
#include "SorvexCore/Help/HelpText.h"

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::helpText {
namespace {

// The scalar of a well-formed UTF-8 sequence of `length` bytes at `p`, else U+FFFF.
char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0] < 0x80 ? p[0] : 0xFFFF;
  // Keeps the payload bits of the lead byte. For "↑" (E2 86 91) 0xE2 leaves 2, and the next bytes
  // make 0x86, then 0x2191.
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

}  // namespace

Clusters::Clusters(std::string_view text) {
  if (unicode::isASCII(text)) {
    text_ = text;
    clusters_.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
      // CR LF is the one pair of ASCII characters that forms a single cluster.
      const bool crlf = text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n';
      clusters_.push_back({std::string_view(text_).substr(i, crlf ? 2 : 1), static_cast<char32_t>(text_[i])});
      if (crlf) ++i;
    }
    return;
  }
  const auto pieces = unicode::graphemeClusters(text);
  // Offsets, not views, because text_ may move while it grows.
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
    // Never reads past the cluster's own bytes.
    const std::size_t length = std::min(sequenceLength(p[0]), bytes.size());
    clusters_.push_back({bytes, decode(p, length)});
  }
}

// Works because the clusters lie end to end in text_; "to" must not exceed size().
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
