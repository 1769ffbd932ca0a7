// libFuzzer target: a pattern and a file's bytes through the content matcher, scanned twice: in
// the smallest window, read in short pieces, and in one window holding the whole file. Both scans
// must report the same hits (columns may differ where a line before its match is not ASCII, and
// snippets where a window cut them).
// Input: flags, window bytes, maximum hits, then the pattern, a NUL, and the file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "SorvexCore/Search/ContentMatcher.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

ContentScanResult scanText(const ContentMatcher& matcher, std::string_view data, std::uint32_t pieces, bool binaries,
                           std::int64_t maxHits, std::optional<std::int64_t> maxBytes) {
  std::uint32_t state = pieces | 1u;
  ContentMatcher::Read read = [&](std::byte* destination, std::int64_t count, std::int64_t offset) -> std::int64_t {
    if (offset >= static_cast<std::int64_t>(data.size())) return 0;
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data.size()) - offset);
    if (pieces) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::int64_t>(n, 1 + (state >> 16) % 5000);
    }
    std::memcpy(destination, data.data() + offset, static_cast<std::size_t>(n));
    return n;
  };
  return matcher.scan(read, binaries, maxHits, maxBytes, [] { return false; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  auto split = rest.find('\0');
  if (split == std::string_view::npos || split > 256) return 0;
  ContentPattern pattern{std::string(rest.substr(0, split)), (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
  std::string_view file = rest.substr(split + 1);
  const bool binaries = (flags & 8) != 0;
  const std::int64_t maxHits = 1 + data[2] % 64;
  std::optional<std::int64_t> maxBytes;
  if (flags & 16) maxBytes = static_cast<std::int64_t>(file.size()) * data[1] / 255;

  auto small = ContentMatcher::make(pattern, 4096 + data[1] * 7);
  auto whole = ContentMatcher::make(pattern, std::max<std::int64_t>(static_cast<std::int64_t>(file.size()) + 1, 4096));
  require(small.has_value() == whole.has_value(), "a pattern compiles whatever the window");
  if (!small) return 0;

  auto a = scanText(**small, file, data[1] + 1u, binaries, maxHits, maxBytes);
  auto b = scanText(**whole, file, 0, binaries, maxHits, maxBytes);
  require(a.matched == b.matched, "windows agree on a match");
  require(a.skippedAsBinary == b.skippedAsBinary, "windows agree on binary files");
  require(a.hits.size() == b.hits.size(), "windows agree on the number of hits");
  for (std::size_t i = 0; i < a.hits.size(); ++i) {
    const ContentHit& x = a.hits[i];
    const ContentHit& y = b.hits[i];
    require(x.line == y.line, "windows agree on hit lines");
    require(x.byteOffset == y.byteOffset, "windows agree on where hits are");
    // A column counts UTF-16 units only on a line that starts in the window holding the match, else
    // bytes: the two agree when the line up to the match is ASCII, and units never outnumber bytes.
    const auto offset = static_cast<std::size_t>(x.byteOffset);
    const auto lineStart = offset == 0 ? 0 : file.rfind('\n', offset - 1) + 1;
    const auto before = file.substr(lineStart, offset - lineStart);
    const bool ascii = std::ranges::all_of(before, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto lastColumn = static_cast<std::int64_t>(before.size()) + 1;
    for (const auto* hit : {&x, &y}) require(hit->column >= 1 && hit->column <= lastColumn, "a column lies on its line");
    require(!ascii || x.column == y.column, "windows agree on columns of ASCII lines");
    // A snippet ends with its window, and starts with it when its line began in an earlier one
    // (an expression that may span lines holds every window to a short accepted stretch); a later
    // match on its line adds a range only in the hit's own window. Where neither cut happened, the
    // snippets are the same.
    if (!x.textStartsMidLine && !y.textStartsMidLine && x.text.size() == y.text.size()) {
      require(x.text == y.text, "windows agree on snippets");
      require(x.ranges.size() <= y.ranges.size() && std::equal(x.ranges.begin(), x.ranges.end(), y.ranges.begin()),
              "windows agree on ranges");
    }
  }
  require(a.hitsTruncated == b.hitsTruncated, "windows agree on cut hit lists");
  require(static_cast<std::int64_t>(a.hits.size()) <= maxHits, "hits within the maximum");
  for (std::size_t i = 1; i < a.hits.size(); ++i) require(a.hits[i - 1].line < a.hits[i].line, "one hit a line, in order");
  return 0;
}
