#include "SorvexCore/Search/ContentMatcher.h"

#include <unicode/uregex.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "SorvexCore/Foundation/MatchFolding.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

namespace {

constexpr std::int64_t kMaxRanges = 64;
constexpr std::int64_t kLongLine = 512;
constexpr std::int64_t kBefore = 160;
constexpr std::int64_t kAfter = 320;
constexpr std::int64_t kColumnReach = 4096;
// Bytes before a window that a snippet of a line begun earlier may show: kept when a window ends
// inside a line, never searched again.
constexpr std::int64_t kContext = kBefore + 3;

bool isContinuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }
bool isWordByte(std::uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         byte == '_' || byte >= 0x80;
}
std::uint8_t lowerASCII(std::uint8_t byte) { return byte >= 'A' && byte <= 'Z' ? byte + 32 : byte; }

// A character beyond the Basic Multilingual Plane (an emoji) is a pair of UTF-16 surrogates, and
// a surrogate counts as a word character.
bool isWordScalar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return c >= 0x10000 || unicode::isLetter(c) || unicode::isMark(c) || unicode::isNumber(c);
}

int frequency(std::uint8_t byte) {
  switch (byte) {
    case ' ': return 255;
    case 'e': return 200;
    case 'a': case 'i': case 'n': case 'o': case 't': return 170;
    case 'h': case 'l': case 'r': case 's': return 150;
    case '\t': case '\n': case 'c': case 'd': case 'm': case 'u': return 120;
    case 'b': case 'f': case 'g': case 'p': case 'w': case 'y': return 100;
    case '"': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case ';': case '=': case '_':
      return 90;
    case 'k': case 'v': return 60;
    case 'j': case 'q': case 'x': case 'z': return 20;
    default: break;
  }
  if (byte >= '0' && byte <= '9') return 50;
  if (byte >= 'A' && byte <= 'Z') return 40;
  if (byte >= 0x80) return 30;
  return 25;
}

bool isValidUTF8(const std::uint8_t* bytes, std::int64_t count) {
  return unicode::isValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)));
}

std::string_view view(const std::uint8_t* bytes, std::int64_t count) {
  return std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
}

// The character at `at` of bytes read as `decode` reads them; moves `at` past it.
char32_t nextCharacter(const std::uint8_t* bytes, std::int64_t count, std::int64_t& at) {
  if (bytes[at] < 0x80) return bytes[at++];
  std::size_t i = static_cast<std::size_t>(at);
  const char32_t c = unicode::nextScalarOrByte(view(bytes, count), i);
  at = static_cast<std::int64_t>(i);
  return c;
}

// Every byte printable ASCII (0x20-0x7F): each decodes alone to one UTF-16 unit, and none is a
// control that a snippet replaces.
bool isPlainText(const std::uint8_t* bytes, std::int64_t count) {
  std::int64_t i = 0;
#ifdef __SSE2__
  // Signed, bytes from 0x80 are below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= count; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    if (_mm_movemask_epi8(_mm_cmplt_epi8(chunk, space)) != 0) return false;
  }
  // The last bytes as the end of a full vector, read again in part.
  if (i < count && count >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + count - 16));
    return _mm_movemask_epi8(_mm_cmplt_epi8(chunk, space)) == 0;
  }
#endif
  for (; i < count; ++i) {
    if (bytes[i] < 0x20 || bytes[i] >= 0x80) return false;
  }
  return true;
}

#ifdef __SSE2__
// The sign bits of 64 bytes in four vectors, the first vector's in the lowest bits.
std::uint64_t signMask(__m128i a, __m128i b, __m128i c, __m128i d) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
}
#endif

// UTF-16 length of the bytes as `decode` reads them.
std::int64_t utf16Length(const std::uint8_t* bytes, std::int64_t count) {
  if (count <= 0) return 0;
  if (unicode::isASCII(view(bytes, count))) return count;
  std::int64_t units = 0;
  if (isValidUTF8(bytes, count)) {
    for (std::int64_t i = 0; i < count; ++i) {
      if (!isContinuation(bytes[i])) units += bytes[i] >= 0xF0 ? 2 : 1;
    }
    return units;
  }
  for (std::int64_t i = 0; i < count;) units += nextCharacter(bytes, count, i) >= 0x10000 ? 2 : 1;
  return units;
}

// The bytes as UTF-16, read as `decode` reads them, appended to `out`.
void appendUTF16(const std::uint8_t* bytes, std::int64_t count, std::u16string& out) {
  if (count <= 0) return;
  if (unicode::isASCII(view(bytes, count))) {
    out.append(bytes, bytes + count);
    return;
  }
  if (isValidUTF8(bytes, count)) {
    out += unicode::toUTF16(view(bytes, count));
    return;
  }
  out.reserve(out.size() + static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count;) {
    const char32_t c = nextCharacter(bytes, count, i);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
}

// The end of the bytes without a character cut short by the end of the window.
std::int64_t wholeCharactersEnd(const std::uint8_t* bytes, std::int64_t count) {
  return static_cast<std::int64_t>(unicode::wholeCharactersEnd(view(bytes, count)));
}

// A regular expression that cannot match a line feed: no escapes but for word, digit and
// boundary classes, literal punctuation and back references, no negated or POSIX classes, no
// flags, lookbehinds or text anchors, no control characters, escaped or not (a backslash before a
// raw line feed matches that line feed). Anything else may span lines.
bool staysOnOneLine(std::string_view source) {
  bool inClass = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++i >= source.size()) return false;
      const auto e = static_cast<unsigned char>(source[i]);
      if (e < 0x20) return false;
      const bool alnum = (e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
      // Inside a class "\b" is a backspace, and any escaped control could open a range over a line feed.
      if (alnum && !std::strchr(inClass ? "wd" : "wdbB123456789", e)) return false;
      continue;
    }
    if (c == '[') {
      if (inClass || (i + 1 < source.size() && (source[i + 1] == '^' || source[i + 1] == ':'))) return false;
      inClass = true;
      if (i + 1 < source.size() && source[i + 1] == ']') ++i;
      continue;
    }
    if (c == ']') inClass = false;
    if (!inClass && c == '(' && i + 1 < source.size() && source[i + 1] == '?') {
      if (i + 2 >= source.size() || !std::strchr(":=!>", source[i + 2])) return false;
    }
  }
  return true;
}

// The longest run of ASCII text that every match of the expression holds, read at its top level:
// nothing when it has a top-level alternative or changes its flags; a run ends at anything but a
// plain character, and a character that may be left out or repeated does not belong to it.
std::string requiredLiteral(std::string_view source) {
  std::string best, run;
  auto close = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto quantifierAt = [&](std::size_t i) { return i < source.size() && std::strchr("*+?{", source[i]) != nullptr; };
  int depth = 0;
  bool inClass = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (inClass) {
      if (c == '\\') ++i;
      else if (c == ']') inClass = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= source.size()) return {};
      const char e = source[++i];
      const auto ue = static_cast<unsigned char>(e);
      const bool literal = ue < 0x80 && !std::isalnum(ue) && ue >= 0x20;
      if (depth == 0 && literal && !(quantifierAt(i + 1) && source[i + 1] != '+')) {
        run.push_back(e);
        if (quantifierAt(i + 1)) close();
      } else {
        close();
      }
      continue;
    }
    if (c == '[') {
      close();
      inClass = true;
      if (i + 1 < source.size() && source[i + 1] == ']') ++i;
      continue;
    }
    if (c == '{') {
      close();
      while (i < source.size() && source[i] != '}') ++i;
      continue;
    }
    if (c == '(') {
      if (i + 1 < source.size() && source[i + 1] == '?' && (i + 2 >= source.size() || source[i + 2] != ':')) {
        if (depth == 0 && (i + 2 >= source.size() || !std::strchr("=!<>", source[i + 2]))) return {};
      }
      close();
      ++depth;
      continue;
    }
    if (c == ')') {
      close();
      --depth;
      continue;
    }
    if (c == '|') {
      if (depth == 0) return {};
      continue;
    }
    const auto uc = static_cast<unsigned char>(c);
    if (depth > 0) continue;
    if (uc >= 0x80 || std::strchr(".^$*+?}]#", c) != nullptr || uc < 0x20 || c == ' ') {
      close();
      continue;
    }
    if (quantifierAt(i + 1) && source[i + 1] != '+') {
      close();
      continue;
    }
    run.push_back(c);
    if (quantifierAt(i + 1)) close();
  }
  close();
  return best;
}

UBool U_CALLCONV askCancelled(const void* context, int32_t) {
  const auto* isCancelled = static_cast<const ContentMatcher::IsCancelled*>(context);
  return !(*isCancelled && (*isCancelled)());
}

}  // namespace

std::size_t ContentPattern::hashValue() const {
  std::size_t seed = std::hash<std::string>{}(text);
  for (bool flag : {isRegex, caseSensitive, wholeWord}) seed = seed * 31 + (flag ? 1 : 2);
  return seed;
}

// The state of one scan: its buffer, the line it is on and what it found.
struct ContentMatcher::Scan {
  // Named in the scan itself: a member type from an anonymous namespace would give the scan
  // internal linkage in a unity batch.
  struct RegexCloser {
    void operator()(URegularExpression* regex) const { uregex_close(regex); }
  };

  const ContentMatcher& matcher;
  const Read& read;
  std::int64_t maxHits;
  const IsCancelled& isCancelled;

  // Never cleared: only bytes read are looked at, and most files are far smaller than a window.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::int64_t windowOffset = 0;  // file offset of buffer[0]
  std::int64_t windowLength = 0;
  std::int64_t acceptFrom = 0;    // matches start at or after it: what lies before was searched
  std::int64_t limit = 0;         // matches start before it in this window
  std::int64_t window = 0;        // bytes read per window in this scan
  bool cut = false;               // the limit cuts a line longer than a window
  bool endOfFile = false;
  std::int64_t line = 1;
  std::int64_t lineStart = 0;     // file offset
  std::int64_t counted = 0;       // window offset up to which line feeds are counted
  std::uint8_t prevByte = '\n';
  std::int64_t expectedEnd = -1;  // the file offset where reading should end; -1: unknown
  ContentScanResult result;
  bool stopped = false;

  std::unique_ptr<URegularExpression, RegexCloser> regex;

  // The last hit's line end, looked up from its match end: no line feed lies in
  // [feedFrom, feedAt), and feedAt holds one unless it is the window's end. Window offsets.
  std::int64_t feedFrom = std::numeric_limits<std::int64_t>::max();
  std::int64_t feedAt = 0;

  void countLines(std::int64_t upTo) {
    const std::uint8_t* data = buffer.get();
    std::int64_t at = counted;
    if (at < upTo && feedFrom <= at && at <= feedAt) {
      if (feedAt >= upTo) {
        counted = std::max(counted, upTo);
        return;
      }
      at = feedAt + 1;
      ++line;
      lineStart = windowOffset + at;
    }
    // Counted a vector at a time: most lines between hits, and every line of a window, hold none.
    const std::int64_t from = at;
    std::int64_t feeds = 0;
#ifdef __SSE2__
    // Each lane counts its own line feeds (a match is -1) for at most 255 vectors, then the lanes
    // are summed.
    const __m128i feed = _mm_set1_epi8('\n');
    while (at + 16 <= upTo) {
      __m128i lanes = _mm_setzero_si128();
      for (int step = 0; step < 255 && at + 16 <= upTo; ++step, at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, feed));
      }
      const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
      feeds += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    for (; at < upTo; ++at) feeds += data[at] == '\n' ? 1 : 0;
    if (feeds > 0) {
      line += feeds;
      const void* last = ::memrchr(data + from, '\n', static_cast<std::size_t>(upTo - from));
      lineStart = windowOffset + (static_cast<const std::uint8_t*>(last) - data) + 1;
    }
    counted = std::max(counted, upTo);
  }

  // Room for the hits still to come, judged by how densely they lay so far: a needle on most
  // lines would otherwise move every hit made a dozen times over.
  void growHits(std::int64_t start) {
    auto& hits = result.hits;
    const auto made = static_cast<std::int64_t>(hits.size());
    std::int64_t room = std::max<std::int64_t>(2 * made, 16);
    const std::int64_t at = windowOffset + start;
    if (made >= 16 && at > 0 && expectedEnd > at) {
      const double estimate = static_cast<double>(made) * static_cast<double>(expectedEnd) / static_cast<double>(at);
      // Hits bunched at the start must not reserve much more than doubling would.
      const auto most = static_cast<double>(std::max<std::int64_t>(4 * made, 4096));
      room = std::max(room, static_cast<std::int64_t>(std::min(estimate * 1.1 + 16, most)));
    }
    hits.reserve(static_cast<std::size_t>(std::min(room, maxHits)));
  }

  // Records one match; false stops the scan.
  bool accept(std::int64_t start, std::int64_t end) {
    result.matched = true;
    if (maxHits <= 0) return false;
    countLines(start);
    const std::uint8_t* data = buffer.get();

    if (!result.hits.empty() && result.hits.back().line == line) {
      ContentHit& hit = result.hits.back();
      const std::int64_t hitStart = hit.byteOffset - windowOffset;
      const auto count = static_cast<std::int64_t>(hit.ranges.size());
      if (hitStart >= 0 && hitStart <= start && count >= 1 && count < kMaxRanges) {
        const std::int64_t from = hit.ranges.front().first + utf16Length(data + hitStart, start - hitStart);
        const std::int64_t to = from + utf16Length(data + start, end - start);
        const auto* text = reinterpret_cast<const std::uint8_t*>(hit.text.data());
        if (to <= utf16Length(text, static_cast<std::int64_t>(hit.text.size()))) hit.ranges.emplace_back(from, to);
      }
      return true;
    }
    if (static_cast<std::int64_t>(result.hits.size()) >= maxHits) {
      result.hitsTruncated = true;
      return false;
    }

    // Negative when the line began before the buffer: its length still decides the snippet.
    const std::int64_t lineBegin = lineStart - windowOffset;
    const bool lineBeganEarlier = lineBegin < 0;
    std::int64_t lineEnd = windowLength;
    if (const void* found = std::memchr(data + end, '\n', static_cast<std::size_t>(windowLength - end))) {
      lineEnd = static_cast<const std::uint8_t*>(found) - data;
    }
    feedFrom = end;
    feedAt = lineEnd;
    if (lineEnd == windowLength && !endOfFile) lineEnd = wholeCharactersEnd(data, windowLength);
    if (lineEnd > std::max<std::int64_t>(lineBegin, 0) && data[lineEnd - 1] == '\r') --lineEnd;
    lineEnd = std::max(lineEnd, end);

    std::int64_t snippetStart = std::max<std::int64_t>(lineBegin, 0);
    std::int64_t snippetEnd = lineEnd;
    bool moved = false;
    if (lineEnd - lineBegin > kLongLine) {
      if (start - lineBegin > kBefore && start >= kBefore) {
        snippetStart = start - kBefore;
        while (snippetStart < start - (kBefore - 3) && isContinuation(data[snippetStart])) ++snippetStart;
        moved = true;
      }
      if (lineEnd - end > kAfter) {
        snippetEnd = end + kAfter;
        while (snippetEnd > end + (kAfter - 3) && isContinuation(data[snippetEnd])) --snippetEnd;
      }
    }

    // Most snippets are printable ASCII: their bytes are their text and their UTF-16 offsets.
    const bool plain = isPlainText(data + snippetStart, snippetEnd - snippetStart);
    std::int64_t column;
    if (!lineBeganEarlier && start - lineBegin <= kColumnReach) {
      column = 1 + (plain && snippetStart == lineBegin ? start - lineBegin
                                                        : utf16Length(data + lineBegin, start - lineBegin));
    } else {
      column = 1 + (windowOffset + start - lineStart);
    }
    const std::int64_t rangeStart = plain ? start - snippetStart : utf16Length(data + snippetStart, start - snippetStart);
    const std::int64_t rangeLength = plain ? end - start : utf16Length(data + start, end - start);
    if (result.hits.size() == result.hits.capacity()) growHits(start);
    ContentHit& hit = result.hits.emplace_back();
    hit.line = line;
    hit.column = std::max<std::int64_t>(column, 1);
    hit.byteOffset = windowOffset + start;
    if (plain) {
      hit.text.assign(view(data + snippetStart, snippetEnd - snippetStart));
    } else {
      hit.text = stripControls(decode(data + snippetStart, snippetEnd - snippetStart));
    }
    hit.ranges.emplace_back(rangeStart, rangeStart + rangeLength);
    hit.textStartsMidLine = lineBeganEarlier || moved;
    return true;
  }

  void searchBytes() {
    const auto& needle = matcher.needle_;
    const auto n = static_cast<std::int64_t>(needle.size());
    if (windowLength < n) return;
    const std::int64_t lastStart = std::min(windowLength - n, limit - 1);
    const std::int64_t pivot = matcher.pivot_;
    const bool caseInsensitive = !matcher.pattern_.caseSensitive;
    const bool wholeWord = matcher.pattern_.wholeWord;
    const std::uint8_t* data = buffer.get();
    const std::uint8_t pivotByte = needle[static_cast<std::size_t>(pivot)];
    const std::int64_t scanEnd = lastStart + pivot + 1;  // pivot positions lie before it
    // A second needle byte at its distance from the pivot rules out most pivots in the same scan:
    // one that ends at or before scanEnd reads nothing outside the window, as every candidate
    // then lies wholly inside it. Letters ignoring case are compared with their 0x20 bit set.
    const std::int64_t companion = matcher.companion_;
    const std::int64_t offset = companion - pivot;
    const std::uint8_t companionByte = needle[static_cast<std::size_t>(companion)];
    auto caseBit = [caseInsensitive](std::uint8_t byte) -> std::uint8_t {
      return caseInsensitive && byte >= 'a' && byte <= 'z' ? 0x20 : 0;
    };
    const std::uint8_t pivotBit = caseBit(pivotByte), companionBit = caseBit(companionByte);
    auto findPair = [&](std::int64_t at) -> std::int64_t {
#ifdef __SSE2__
      const __m128i pivots = _mm_set1_epi8(static_cast<char>(pivotByte));
      const __m128i pivotBits = _mm_set1_epi8(static_cast<char>(pivotBit));
      const __m128i companions = _mm_set1_epi8(static_cast<char>(companionByte));
      const __m128i companionBits = _mm_set1_epi8(static_cast<char>(companionBit));
      auto pairsAt = [&](std::int64_t block) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block));
        const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block + offset));
        return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(here, pivotBits), pivots),
                             _mm_cmpeq_epi8(_mm_or_si128(there, companionBits), companions));
      };
      for (; at + 64 <= scanEnd; at += 64) {
        const __m128i a = pairsAt(at), b = pairsAt(at + 16), c = pairsAt(at + 32), d = pairsAt(at + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        return at + std::countr_zero(signMask(a, b, c, d));
      }
      for (; at + 16 <= scanEnd; at += 16) {
        if (const int mask = _mm_movemask_epi8(pairsAt(at)); mask != 0) return at + std::countr_zero(static_cast<unsigned>(mask));
      }
#endif
      for (; at < scanEnd; ++at) {
        if ((data[at] | pivotBit) == pivotByte && (data[at + offset] | companionBit) == companionByte) return at;
      }
      return scanEnd;
    };

    // The pivot alone by memchr, each form lazily, until its candidates fail often enough that
    // looking for both bytes at once pays.
    const bool twoForms = pivotBit != 0;
    std::int64_t nextLower = -1, nextUpper = twoForms ? -1 : std::numeric_limits<std::int64_t>::max();
    auto find = [&](std::uint8_t byte, std::int64_t from) -> std::int64_t {
      if (from >= scanEnd) return std::numeric_limits<std::int64_t>::max();
      const void* found = std::memchr(data + from, byte, static_cast<std::size_t>(scanEnd - from));
      return found ? static_cast<const std::uint8_t*>(found) - data : std::numeric_limits<std::int64_t>::max();
    };
    int misses = 0;

    std::int64_t from = acceptFrom + pivot;
    while (from < scanEnd) {
      std::int64_t at = 0;
      if (misses > 16) {
        at = findPair(from);
      } else {
        if (nextLower < from) nextLower = find(pivotByte, from);
        if (twoForms && nextUpper < from) nextUpper = find(pivotByte - 32, from);
        at = std::min(nextLower, nextUpper);
      }
      if (at >= scanEnd) return;
      const std::int64_t candidate = at - pivot;

      bool equal;
      if (caseInsensitive) {
        equal = true;
        for (std::int64_t i = 0; i < n; ++i) {
          if (lowerASCII(data[candidate + i]) != needle[static_cast<std::size_t>(i)]) {
            equal = false;
            break;
          }
        }
      } else {
        // Most candidates of a short needle differ in their first byte: a call costs more than that.
        equal = true;
        if (n <= 16) {
          for (std::int64_t i = 0; i < n && equal; ++i) equal = data[candidate + i] == needle[static_cast<std::size_t>(i)];
        } else {
          equal = std::memcmp(data + candidate, needle.data(), static_cast<std::size_t>(n)) == 0;
        }
      }
      if (equal && wholeWord) {
        const std::uint8_t before = candidate == 0 ? prevByte : data[candidate - 1];
        if (isWordByte(before) || (candidate + n < windowLength && isWordByte(data[candidate + n]))) equal = false;
      }
      if (!equal) {
        ++misses;
        from = at + 1;
        continue;
      }
      if (!accept(candidate, candidate + n)) {
        stopped = true;
        return;
      }
      from = candidate + n + pivot;
    }
  }

  // The next position in [from, to) whose byte may begin a match's characters, else `to`.
  std::int64_t nextCandidate(std::int64_t from, std::int64_t to) const {
    const std::uint8_t* data = buffer.get();
    const auto& candidate = matcher.candidate_;
    const std::int64_t offset = matcher.neighbourOffset_;
    auto neighbourFits = [&](std::int64_t at) {
      const std::int64_t next = at + offset;
      if (offset == 0 || data[at] >= 0x80 || next < 0 || next >= windowLength) return true;
      const std::uint8_t byte = data[next];
      return byte >= 0x80 || byte == matcher.neighbourLower_ || byte == matcher.neighbourUpper_;
    };
    if (from == 0 && from < to) {
      if (candidate[data[0]] && neighbourFits(0)) return 0;
      from = 1;
    }
#ifdef __SSE2__
    // Case is ignored by setting the 0x20 bit when both forms are wanted (letters only). Only the
    // sign bit of each lane counts: the neighbour test ORs in the neighbour itself, so that any
    // byte from 0x80 passes, and the bytes themselves bring in every such candidate.
    auto caseBit = [](std::uint8_t lower, std::uint8_t upper) {
      return _mm_set1_epi8(static_cast<char>(lower != upper ? 0x20 : 0));
    };
    const __m128i lower = _mm_set1_epi8(static_cast<char>(matcher.candidateLower_));
    const __m128i lowerBit = caseBit(matcher.candidateLower_, matcher.candidateUpper_);
    const __m128i high = matcher.candidateHigh_ ? _mm_set1_epi8(static_cast<char>(0x80)) : _mm_setzero_si128();
    const __m128i neighbourLower = _mm_set1_epi8(static_cast<char>(matcher.neighbourLower_));
    const __m128i neighbourBit = caseBit(matcher.neighbourLower_, matcher.neighbourUpper_);
    auto hitsAt = [&](std::int64_t at) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      __m128i pivots = _mm_cmpeq_epi8(_mm_or_si128(bytes, lowerBit), lower);
      if (offset != 0) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + offset));
        pivots = _mm_and_si128(pivots, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(next, neighbourBit), neighbourLower), next));
      }
      return _mm_or_si128(pivots, _mm_and_si128(bytes, high));
    };
    auto firstCandidate = [&](std::int64_t at, std::uint64_t mask) -> std::int64_t {
      for (; mask != 0; mask &= mask - 1) {
        const std::int64_t i = at + std::countr_zero(mask);
        if (candidate[data[i]]) return i;
      }
      return -1;
    };
    // The neighbours of a block lie one byte to its side, inside the window.
    for (; from + 65 <= to; from += 64) {
      const __m128i a = hitsAt(from), b = hitsAt(from + 16), c = hitsAt(from + 32), d = hitsAt(from + 48);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
      if (const std::int64_t at = firstCandidate(from, signMask(a, b, c, d)); at >= 0) return at;
    }
    for (; from + 17 <= to; from += 16) {
      if (const std::int64_t at = firstCandidate(from, static_cast<unsigned>(_mm_movemask_epi8(hitsAt(from)))); at >= 0) {
        return at;
      }
    }
#endif
    for (; from < to; ++from) {
      if (candidate[data[from]] && neighbourFits(from)) return from;
    }
    return to;
  }

  // The line around `at`, no earlier than `from` (a line start) and no later than `to`.
  std::pair<std::int64_t, std::int64_t> lineAround(std::int64_t at, std::int64_t from, std::int64_t to) const {
    const std::uint8_t* data = buffer.get();
    std::int64_t begin = from;
    if (const void* feed = ::memrchr(data + from, '\n', static_cast<std::size_t>(at - from))) {
      begin = static_cast<const std::uint8_t*>(feed) - data + 1;
    }
    std::int64_t end = to;
    if (const void* feed = std::memchr(data + at, '\n', static_cast<std::size_t>(to - at))) {
      end = static_cast<const std::uint8_t*>(feed) - data;
    }
    return {begin, end};
  }

  // Whether the character before window position `at` is a word character (`prevByte` at the start).
  bool wordBefore(std::int64_t at) const {
    if (at == 0) return isWordByte(prevByte);
    const std::uint8_t* data = buffer.get();
    std::int64_t lead = at - 1;
    while (lead > 0 && at - lead < 4 && isContinuation(data[lead])) --lead;
    std::int64_t next = lead;
    const char32_t c = nextCharacter(data, at, next);
    if (next != at) return isWordScalar(data[at - 1]);  // a stray byte, read alone
    return isWordScalar(c);
  }

  // --- Folded mode ---

  std::u32string folded;            // the fold of one stretch of the window
  std::vector<std::int64_t> origin;  // per folded scalar, the window offset of its character

  // Folds [from, to): each character's folded scalars, each marked with where the character starts.
  void fold(std::int64_t from, std::int64_t to) {
    const std::uint8_t* data = buffer.get();
    folded.clear();
    origin.clear();
    for (std::int64_t at = from; at < to;) {
      const std::int64_t start = at;
      const char32_t c = nextCharacter(data, to, at);
      if (c < 0x80) {
        folded.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        origin.push_back(start);
        continue;
      }
      for (char32_t f : unicode::foldedForMatching(c)) {
        folded.push_back(f);
        origin.push_back(start);
      }
    }
  }

  // A folded match must begin and end on the folds of whole characters.
  bool beginsCharacter(std::size_t i) const { return i == 0 || origin[i - 1] != origin[i]; }
  bool endsCharacter(std::size_t i) const { return i == folded.size() || origin[i] != origin[i - 1]; }

  // Searches the line [from, to) in folded mode; false when the scan stops.
  bool searchFoldedLine(std::int64_t from, std::int64_t to) {
    const std::uint8_t* data = buffer.get();
    const bool wholeWord = matcher.pattern_.wholeWord;
    const std::string& ascii = matcher.asciiFold_;
    if (!ascii.empty() && unicode::isASCII(view(data + from, to - from))) {
      // Plain ASCII folds to its lower case alone.
      const auto n = static_cast<std::int64_t>(ascii.size());
      for (std::int64_t at = from; at + n <= to && at < limit;) {
        bool equal = true;
        for (std::int64_t i = 0; i < n; ++i) {
          if (lowerASCII(data[at + i]) != static_cast<std::uint8_t>(ascii[static_cast<std::size_t>(i)])) {
            equal = false;
            break;
          }
        }
        if (equal && wholeWord && (wordBefore(at) || (at + n < to && isWordByte(data[at + n])))) equal = false;
        if (!equal) {
          ++at;
          continue;
        }
        if (!accept(at, at + n)) return false;
        at += n;
      }
      return true;
    }
    fold(from, to);
    const std::u32string& needle = matcher.fold_;
    const std::size_t n = needle.size();
    for (std::size_t i = 0; i + n <= folded.size();) {
      if (origin[i] >= limit) break;
      if (folded[i] != needle[0] || !beginsCharacter(i) || !endsCharacter(i + n) ||
          folded.compare(i, n, needle) != 0) {
        ++i;
        continue;
      }
      const std::int64_t start = origin[i];
      // Marks the fold dropped after the last character belong to the match.
      const std::int64_t end = i + n < folded.size() ? origin[i + n] : to;
      if (wholeWord) {
        std::int64_t next = end;
        const bool after = end < to && isWordScalar(nextCharacter(data, to, next));
        if (after || wordBefore(start)) {
          ++i;
          continue;
        }
      }
      if (!accept(start, end)) return false;
      i += n;
    }
    return true;
  }

  // When the window's last line ends in the first part of a match that starts before the limit,
  // moves the limit to that start, so that the next window holds the whole match.
  void keepUnfinishedFold(std::int64_t stretch) {
    const std::uint8_t* data = buffer.get();
    const auto& needle = matcher.fold_;
    std::int64_t lineBegin = 0;
    if (needle.find(U'\n') == std::u32string::npos) {
      if (const void* feed = ::memrchr(data, '\n', static_cast<std::size_t>(stretch))) {
        lineBegin = static_cast<const std::uint8_t*>(feed) - data + 1;
      }
    }
    if (lineBegin >= limit) return;
    // Fold enough of the line's end to hold a needle's worth of scalars.
    std::int64_t reach = 8 * static_cast<std::int64_t>(needle.size()) + 64;
    for (;;) {
      std::int64_t from = std::max(lineBegin, stretch - reach);
      for (int step = 0; step < 3 && from > lineBegin && isContinuation(data[from]); ++step) ++from;
      fold(from, stretch);
      if (folded.size() >= needle.size() || from == lineBegin) break;
      reach *= 4;
    }
    for (std::size_t i = folded.size() > needle.size() ? folded.size() - needle.size() + 1 : 0; i < folded.size(); ++i) {
      if (origin[i] >= limit) return;
      if (!beginsCharacter(i) || folded.compare(i, folded.size() - i, needle, 0, folded.size() - i) != 0) continue;
      holdFrom(origin[i]);
      return;
    }
  }

  // The next window starts at `start` when the buffer can hold what lies behind it.
  void holdFrom(std::int64_t start) {
    if (start > acceptFrom && start < limit && windowLength - start <= window) limit = start;
  }

  void searchFolded() {
    const std::int64_t stretch = endOfFile ? windowLength : std::max(wholeCharactersEnd(buffer.get(), windowLength), limit);
    if (!endOfFile && cut) keepUnfinishedFold(stretch);
    if (matcher.fold_.find(U'\n') != std::u32string::npos) {
      if (!searchFoldedLine(acceptFrom, stretch)) stopped = true;
      return;
    }
    const std::uint8_t* data = buffer.get();
    const std::string& ascii = matcher.asciiFold_;
    const auto n = static_cast<std::int64_t>(ascii.size());
    for (std::int64_t from = acceptFrom; from < limit;) {
      const std::int64_t at = nextCandidate(from, stretch);
      if (at >= stretch) return;
      const std::int64_t near = std::max<std::int64_t>(at - n, 0);
      if (n > 0 && unicode::isASCII(view(data + near, std::min(stretch, at + n + 1) - near))) {
        // With n plain ASCII bytes on either side, every match that holds this character is
        // plain ASCII too, and starts where the needle's pivot lines up with it.
        std::int64_t next = at + 1;
        for (auto j = matcher.asciiPivots_.rbegin(); j != matcher.asciiPivots_.rend(); ++j) {
          const std::int64_t start = at - *j;
          if (start < from || start + n > stretch) continue;
          if (start >= limit) break;
          bool equal = true;
          for (std::int64_t i = 0; i < n && equal; ++i) {
            equal = lowerASCII(data[start + i]) == static_cast<std::uint8_t>(ascii[static_cast<std::size_t>(i)]);
          }
          if (equal && matcher.pattern_.wholeWord &&
              (wordBefore(start) || (start + n < stretch && isWordByte(data[start + n])))) {
            equal = false;
          }
          if (!equal) continue;
          if (!accept(start, start + n)) {
            stopped = true;
            return;
          }
          next = start + n;
          break;
        }
        from = next;
        continue;
      }
      const auto [begin, end] = lineAround(at, from, stretch);
      if (begin >= limit) return;
      if (!searchFoldedLine(begin, end)) {
        stopped = true;
        return;
      }
      from = end + 1;
    }
  }

  // --- Regular-expression mode ---

  std::u16string decoded;
  // Up to 16 bytes before the window, whole characters, so that anchors and boundaries at the
  // window's start see what precedes it.
  std::array<std::uint8_t, 16> before{};
  std::int64_t beforeLength = 0;
  bool sawEnd = false;          // an attempt reached the end of the window's text
  std::int64_t acceptedEnd = 0; // the end of the last accepted match

  // Runs the expression over [from, to) of the window, seeing the text around it; false when the
  // scan stops.
  bool searchRegex(std::int64_t from, std::int64_t to, std::int64_t stretch) {
    const std::uint8_t* data = buffer.get();
    decoded.clear();
    std::int64_t contextStart = std::max<std::int64_t>(from - 16, 0);
    for (int step = 0; step < 3 && contextStart < from && isContinuation(data[contextStart]); ++step) ++contextStart;
    if (contextStart == 0) appendUTF16(before.data(), beforeLength, decoded);
    appendUTF16(data + contextStart, from - contextStart, decoded);
    const auto regionStart = static_cast<std::int64_t>(decoded.size());
    appendUTF16(data + from, to - from, decoded);
    const auto regionEnd = static_cast<std::int64_t>(decoded.size());
    // The line feed (or whatever follows) lets "$" and boundaries see past the line's end.
    if (to < stretch) appendUTF16(data + to, std::min<std::int64_t>(stretch, to + 4) - to, decoded);

    URegularExpression* expression = regex.get();
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(expression, reinterpret_cast<const UChar*>(decoded.data()), static_cast<int32_t>(decoded.size()),
                   &status);
    uregex_useTransparentBounds(expression, true, &status);
    uregex_useAnchoringBounds(expression, false, &status);
    uregex_setRegion64(expression, regionStart, regionEnd, &status);
    if (U_FAILURE(status)) return true;

    // UTF-16 positions to window bytes, walking only forward.
    std::int64_t cursorUnit = regionStart, cursorByte = from;
    auto byteAt = [&](std::int64_t unit) {
      while (cursorUnit < unit && cursorByte < to) {
        cursorUnit += nextCharacter(data, to, cursorByte) >= 0x10000 ? 2 : 1;
      }
      return cursorByte;
    };
    bool goOn = true;
    while (uregex_findNext(expression, &status) && U_SUCCESS(status)) {
      const std::int64_t first = uregex_start64(expression, 0, &status);
      const std::int64_t last = uregex_end64(expression, 0, &status);
      if (U_FAILURE(status)) break;
      if (to == stretch && uregex_hitEnd(expression, &status)) sawEnd = true;
      if (last <= first) continue;
      const std::int64_t start = byteAt(first);
      if (start >= limit) break;
      const std::int64_t end = byteAt(last);
      if (!accept(start, end)) {
        goOn = false;
        break;
      }
      acceptedEnd = end;
    }
    if (status == U_REGEX_STOPPED_BY_CALLER) goOn = false;
    UErrorCode ignored = U_ZERO_ERROR;
    if (goOn && to == stretch && uregex_hitEnd(expression, &ignored)) sawEnd = true;
    // Drop the reference to the window before the buffer moves.
    uregex_setText(expression, u"", 0, &ignored);
    return goOn;
  }

  // Whether the literal every match holds lies at window position `at` of its pivot byte.
  bool literalAt(std::int64_t at, std::int64_t from, std::int64_t to) const {
    const auto& literal = matcher.literal_;
    const std::int64_t start = at - matcher.literalPivot_;
    const auto n = static_cast<std::int64_t>(literal.size());
    if (start < from || start + n > to) return false;
    const std::uint8_t* data = buffer.get();
    const bool caseInsensitive = !matcher.pattern_.caseSensitive;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint8_t byte = caseInsensitive ? lowerASCII(data[start + i]) : data[start + i];
      if (byte != literal[static_cast<std::size_t>(i)]) return false;
    }
    return true;
  }

  // Whether the expression may match in the line [begin, end). A line the window cuts may go on
  // in the next one: the expression itself must see where its attempts end.
  bool mayMatchLine(std::int64_t begin, std::int64_t end, std::int64_t stretch) const {
    if (!matcher.sieve_ || (end == stretch && !endOfFile)) return true;
    return matcher.sieve_->mayMatch(buffer.get() + begin, end - begin);
  }

  void searchRegexWindow() {
    const std::int64_t stretch = endOfFile ? windowLength : std::max(wholeCharactersEnd(buffer.get(), windowLength), limit);
    sawEnd = false;
    acceptedEnd = 0;
    const bool byLiteral = matcher.lineRegex_ && !matcher.literal_.empty();
    if (!byLiteral && !matcher.sieve_) {
      if (!searchRegex(acceptFrom, stretch, stretch)) stopped = true;
    } else {
      // Only lines that hold the literal or a byte of the sieve's anchor (or, where it may
      // matter, any non-ASCII byte) can match.
      // A candidate that fails moves the search on, not the start of its line: a match may begin
      // before it and hold the literal further on.
      std::int64_t from = acceptFrom, lineFloor = acceptFrom;
      while (from < limit) {
        const std::int64_t at = byLiteral ? nextCandidate(from, stretch) : matcher.sieve_->nextAnchor(buffer.get(), from, stretch);
        if (at >= stretch) break;
        const auto [begin, end] = lineAround(at, lineFloor, stretch);
        if (begin >= limit) break;
        if (byLiteral && buffer[at] < 0x80 && !literalAt(at, begin, end)) {
          from = at + 1;
          continue;
        }
        if (mayMatchLine(begin, end, stretch) && !searchRegex(begin, end, stretch)) {
          stopped = true;
          return;
        }
        from = lineFloor = end + 1;
      }
      // A match on a cut line may start here and hold its literal or anchor only in the next window.
      if (!endOfFile && cut && lineFloor <= stretch) {
        const auto [begin, end] = lineAround(stretch, lineFloor, stretch);
        if (begin < limit && !searchRegex(begin, end, stretch)) {
          stopped = true;
          return;
        }
      }
    }
    // A match may run on past a long line's window: search again from after the last one.
    if (!endOfFile && cut && sawEnd) {
      std::int64_t start = std::max({acceptedEnd, windowLength - window, std::int64_t{1}});
      for (int step = 0; step < 3 && start > 1 && isContinuation(buffer[start]); ++step) --start;
      holdFrom(start);
    }
  }

  // Reading: the buffer's size, where reading stops, the file offset of the next read, the bytes
  // carried over from the last window and the reserve a window cut inside a line keeps back.
  std::int64_t bufferSize = 0;
  std::int64_t readLimit = 0;
  std::int64_t position = 0;
  std::int64_t carried = 0;
  std::int64_t reserve = 0;

  // Reads behind the carried bytes until the window holds `least` bytes, the buffer is full or the
  // file (or the byte limit) ends.
  void readWindow(std::int64_t least) {
    std::int64_t length = carried;
    bool atEnd = false;
    do {
      const std::int64_t want = std::min({bufferSize - length, window, readLimit - position});
      std::int64_t got = 0;
      if (want <= 0) atEnd = true;
      while (got < want) {
        const std::int64_t bytes = read(reinterpret_cast<std::byte*>(buffer.get() + length + got), want - got, position);
        if (bytes <= 0) {
          atEnd = true;
          break;
        }
        got += bytes;
        position += bytes;
      }
      if (position >= readLimit) atEnd = true;
      result.bytesScanned += got;
      length += got;
    } while (!atEnd && length < least && length < bufferSize);
    windowLength = length;
    endOfFile = atEnd;
  }

  // Where this window stops accepting matches: at the end of the file, else on a line end that
  // leaves room for the match's line feeds, else (a line longer than a window) before the reserve,
  // never inside a UTF-8 sequence.
  void placeLimit() {
    const std::uint8_t* data = buffer.get();
    std::int64_t newLimit = windowLength;
    bool isCut = false;
    if (!endOfFile) {
      // A match holding k line feeds starts on a line that ends here with the k lines after it,
      // so that the window holds the match and the rest of its last line.
      const std::int64_t feeds = std::max<std::int64_t>(matcher.feedsInMatch_, 0);
      const std::uint8_t* feed = data + windowLength;
      for (std::int64_t left = feeds; feed && left >= 0; --left) {
        feed = static_cast<const std::uint8_t*>(::memrchr(data, '\n', static_cast<std::size_t>(feed - data)));
      }
      const std::int64_t behind = feed ? feed - data + 1 : -1;
      isCut = !(behind > acceptFrom && windowLength - behind <= window);
      newLimit = isCut ? windowLength - reserve : behind;
      // An expression that may match any number of line feeds is held to the reserve instead.
      if (matcher.feedsInMatch_ < 0) newLimit = std::min(newLimit, windowLength - reserve);
      if (newLimit > acceptFrom + 1 && newLimit < windowLength && isContinuation(data[newLimit])) {
        for (int back = 0; back < 3 && newLimit > acceptFrom + 1 && isContinuation(data[newLimit]); ++back) --newLimit;
      }
      if (newLimit <= acceptFrom) newLimit = windowLength;
    }
    limit = newLimit;
    cut = isCut && newLimit < windowLength;
  }

  void searchWindow() {
    if (matcher.byteSearch_) {
      searchBytes();
    } else if (matcher.regex_) {
      searchRegexWindow();
    } else {
      searchFolded();
    }
  }

  // Moves what the next window needs to the buffer's start: the unsearched rest and, for a window
  // that ends inside a line, what a snippet may show before it; remembers the context before the
  // limit for expressions.
  void carryOver() {
    const std::uint8_t* data = buffer.get();
    prevByte = data[limit - 1];
    // A window that starts inside a line keeps what a snippet may show before it.
    std::int64_t keepFrom = limit;
    if (data[limit - 1] != '\n') {
      keepFrom = std::max<std::int64_t>(limit - kContext, 0);
      for (int step = 0; step < 3 && keepFrom < limit && isContinuation(data[keepFrom]); ++step) ++keepFrom;
    }
    std::int64_t context = std::max<std::int64_t>(limit - static_cast<std::int64_t>(before.size()), 0);
    for (int step = 0; step < 3 && context < limit && isContinuation(data[context]); ++step) ++context;
    // Kept bytes give expressions their context themselves.
    beforeLength = keepFrom < limit ? 0 : limit - context;
    std::memcpy(before.data(), data + context, static_cast<std::size_t>(beforeLength));
    carried = windowLength - keepFrom;
    std::memmove(buffer.get(), buffer.get() + keepFrom, static_cast<std::size_t>(carried));
    windowOffset += keepFrom;
    acceptFrom = limit - keepFrom;
    counted = acceptFrom;
    feedFrom = std::numeric_limits<std::int64_t>::max();
  }
};

ContentMatcher::ContentMatcher(ContentPattern pattern, std::int64_t windowSize)
    : pattern_(std::move(pattern)), windowSize_(std::max<std::int64_t>(windowSize, 4096)) {}

ContentMatcher::~ContentMatcher() {
  if (regex_) uregex_close(regex_);
}

std::expected<std::unique_ptr<ContentMatcher>, FileSearchError> ContentMatcher::make(ContentPattern pattern,
                                                                                   std::int64_t windowSize) {
  std::unique_ptr<ContentMatcher> matcher(new ContentMatcher(std::move(pattern), windowSize));
  const ContentPattern& p = matcher->pattern_;
  const std::u16string text = unicode::toUTF16(p.text);

  if (p.isRegex) {
    const std::u16string source = p.wholeWord ? u"\\b(?:" + text + u")\\b" : text;
    uint32_t flags = UREGEX_MULTILINE;
    if (!p.caseSensitive) flags |= UREGEX_CASE_INSENSITIVE;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    matcher->regex_ = uregex_open(reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                  flags, &parseError, &status);
    if (U_FAILURE(status) || !matcher->regex_) return std::unexpected(FileSearchError::invalidRegex(p.text));
    matcher->overlap_ = 4096;
    matcher->lineRegex_ = staysOnOneLine(p.text);
    matcher->feedsInMatch_ = matcher->lineRegex_ ? 0 : -1;
    const std::string literal = matcher->lineRegex_ ? requiredLiteral(p.text) : std::string();
    if (matcher->lineRegex_ && literal.empty()) matcher->sieve_ = LineSieve::make(p.text, p.caseSensitive);
    if (!literal.empty()) {
      matcher->literal_.assign(literal.begin(), literal.end());
      if (!p.caseSensitive) {
        for (auto& byte : matcher->literal_) byte = lowerASCII(byte);
      }
      matcher->literalPivot_ = rarestIndex(matcher->literal_, !p.caseSensitive);
      const std::uint8_t pivot = matcher->literal_[static_cast<std::size_t>(matcher->literalPivot_)];
      const bool letter = pivot >= 'a' && pivot <= 'z';
      matcher->candidateLower_ = pivot;
      matcher->candidateUpper_ = !p.caseSensitive && letter ? pivot - 32 : pivot;
      matcher->candidate_[matcher->candidateLower_] = matcher->candidate_[matcher->candidateUpper_] = true;
      // Ignoring case, "k" also matches the Kelvin sign and "ss" a sharp s: lines with any
      // non-ASCII byte go to the expression as they are.
      matcher->candidateHigh_ = !p.caseSensitive;
      for (int byte = 0x80; byte < 0x100 && matcher->candidateHigh_; ++byte) matcher->candidate_[byte] = true;
      matcher->sieve_ = LineSieve::make(p.text, p.caseSensitive, pivot);
    }
    return matcher;
  }

  if (!p.caseSensitive && !unicode::isASCII(p.text)) {
    for (std::size_t at = 0; at < p.text.size();) {
      const char32_t c = unicode::nextScalarOrByte(p.text, at);
      if (c < 0x80) {
        matcher->fold_.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      } else {
        matcher->fold_ += unicode::foldedForMatching(c);
      }
    }
    // A needle of marks alone folds to nothing and matches nothing; it still is folded mode.
    if (matcher->fold_.empty()) {
      matcher->fold_.push_back(0x110000);
    } else if (std::all_of(matcher->fold_.begin(), matcher->fold_.end(), [](char32_t c) { return c < 0x80; })) {
      matcher->asciiFold_.assign(matcher->fold_.begin(), matcher->fold_.end());
    }
    matcher->chooseFoldPivot();
    matcher->feedsInMatch_ = std::ranges::count(matcher->fold_, U'\n');
    const auto n = static_cast<std::int64_t>(p.text.size());
    matcher->overlap_ = n < 32 ? 64 : 2 * n + 1;
    return matcher;
  }

  matcher->byteSearch_ = true;
  matcher->needle_.assign(p.text.begin(), p.text.end());
  if (!p.caseSensitive) {
    for (auto& byte : matcher->needle_) byte = lowerASCII(byte);
  }
  matcher->pivot_ = rarestIndex(matcher->needle_, !p.caseSensitive);
  matcher->companion_ = matcher->pivot_;
  if (matcher->needle_.size() > 1) {
    std::vector<std::uint8_t> others = matcher->needle_;
    others.erase(others.begin() + matcher->pivot_);
    const std::int64_t other = rarestIndex(others, !p.caseSensitive);
    matcher->companion_ = other + (other >= matcher->pivot_ ? 1 : 0);
  }
  matcher->feedsInMatch_ = std::ranges::count(matcher->needle_, '\n');
  matcher->overlap_ = std::max<std::int64_t>(64, static_cast<std::int64_t>(matcher->needle_.size()) + 1);
  return matcher;
}

ContentScanResult ContentMatcher::scan(const std::filesystem::path& file, bool searchBinaries, std::int64_t maxHits,
                                       std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled) const {
  auto opened = RegularFile::open(file);
  if (!opened) return ContentScanResult();
  return scan(*opened, searchBinaries, maxHits, maxBytes, isCancelled);
}

ContentScanResult ContentMatcher::scan(const RegularFile& source, bool searchBinaries, std::int64_t maxHits,
                                       std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled) const {
  Read read = [&source](std::byte* destination, std::int64_t count, std::int64_t offset) {
    return source.read(destination, count, offset);
  };
  return scan(read, searchBinaries, maxHits, maxBytes, isCancelled, source.size());
}

ContentScanResult ContentMatcher::scan(const Read& read, bool searchBinaries, std::int64_t maxHits,
                                       std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled) const {
  return scan(read, searchBinaries, maxHits, maxBytes, isCancelled, std::nullopt);
}

ContentScanResult ContentMatcher::scan(const Read& read, bool searchBinaries, std::int64_t maxHits,
                                       std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled,
                                       std::optional<std::int64_t> expectedSize) const {
  if (pattern_.text.empty()) return ContentScanResult();
  std::int64_t window = std::max<std::int64_t>(windowSize_, 1);
  // Any window of at least 4096 bytes finds the same matches; one that holds the whole file saves
  // allocating (and faulting in) the full buffer for every small file.
  if (expectedSize) window = std::min(window, std::max<std::int64_t>(*expectedSize + 1, 4096));
  Scan scan{.matcher = *this, .read = read, .maxHits = maxHits, .isCancelled = isCancelled};
  if (expectedSize) scan.expectedEnd = std::min(*expectedSize, maxBytes ? std::max<std::int64_t>(*maxBytes, 0) : *expectedSize);
  scan.bufferSize = std::max(overlap_ + 2 * window + 16, sniffBytes);
  scan.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(scan.bufferSize));
  scan.readLimit = maxBytes ? std::max<std::int64_t>(*maxBytes, 0) : std::numeric_limits<std::int64_t>::max();

  scan.window = window;
  if (regex_) {
    UErrorCode status = U_ZERO_ERROR;
    scan.regex.reset(uregex_clone(regex_, &status));
    if (U_FAILURE(status) || !scan.regex) return ContentScanResult();
    // A runaway expression must still notice a cancelled search.
    uregex_setMatchCallback(scan.regex.get(), askCancelled, &isCancelled, &status);
  }

  if (isCancelled && isCancelled()) return std::move(scan.result);
  bool first = true;
  // A window cut inside a line accepts no match in its last bytes: they hold a match that starts
  // before them and what its snippet shows after it.
  scan.reserve = overlap_ + kAfter + 1;
  for (;;) {
    // A window no longer than its reserve would accept nothing and carry nothing, losing matches
    // across its end (a 4096-byte window in regular-expression mode): such a window reads on. The
    // first window holds at least the sniffed head, so that a file looks binary whatever the window.
    scan.readWindow(std::max(first ? sniffBytes : 0, scan.acceptFrom + scan.reserve + 1));
    if (scan.windowLength == 0) break;

    if (first) {
      first = false;
      if (!searchBinaries &&
          looksBinary(std::span(reinterpret_cast<const std::byte*>(scan.buffer.get()),
                                static_cast<std::size_t>(scan.windowLength)))) {
        scan.result.skippedAsBinary = true;
        return std::move(scan.result);
      }
    }

    scan.placeLimit();
    scan.searchWindow();
    if (scan.endOfFile || scan.stopped) break;

    if (maxHits > 0) scan.countLines(scan.limit);
    scan.carryOver();
    if (isCancelled && isCancelled()) break;
  }
  return std::move(scan.result);
}

bool ContentMatcher::looksBinary(std::span<const std::byte> bytes) {
  const std::size_t count = std::min<std::size_t>(bytes.size(), sniffBytes);
  return count > 0 && std::memchr(bytes.data(), 0, count) != nullptr;
}

bool ContentMatcher::looksBinary(std::string_view bytes) {
  return looksBinary(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

bool ContentMatcher::fileLooksBinary(const std::filesystem::path& file) {
  auto opened = RegularFile::open(file);
  if (!opened) return false;
  std::byte head[sniffBytes];
  std::int64_t got = 0;
  while (got < sniffBytes) {
    const std::int64_t bytes = opened->read(head + got, sniffBytes - got, got);
    if (bytes <= 0) break;
    got += bytes;
  }
  return looksBinary(std::span(head, static_cast<std::size_t>(got)));
}

std::string ContentMatcher::decode(const std::uint8_t* bytes, std::int64_t count) {
  if (count <= 0 || !bytes) return {};
  const std::string_view raw = view(bytes, count);
  if (unicode::isValidUTF8(raw)) return std::string(raw);
  std::string text;
  text.reserve(raw.size() + raw.size() / 2);
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t start = at;
    const char32_t c = unicode::nextScalarOrByte(raw, at);
    if (at - start > 1 || c < 0x80) {
      text.append(raw.substr(start, at - start));
    } else {
      text += unicode::toUTF8(c);
    }
  }
  return text;
}

std::string ContentMatcher::stripControls(std::string text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return text;
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t') {
      out.push_back(' ');
    } else if (byte < 0x20) {
      out += "\u00B7";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ContentMatcher::chooseFoldPivot() {
  std::size_t best = 0;
  int bestScore = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < fold_.size(); ++i) {
    const char32_t c = fold_[i];
    int score = 100;
    if (c < 0x80) score = frequency(static_cast<std::uint8_t>(c)) + (c >= 'a' && c <= 'z' ? 40 : 0);
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  }
  const char32_t pivot = fold_[best];
  if (!asciiFold_.empty()) {
    for (std::size_t i = 0; i < fold_.size(); ++i) {
      if (fold_[i] == pivot) asciiPivots_.push_back(static_cast<std::int64_t>(i));
    }
  }
  auto holdsPivot = [pivot](char32_t c) { return unicode::foldedForMatching(c).find(pivot) != std::u32string_view::npos; };
  const bool letter = pivot >= 'a' && pivot <= 'z';
  candidateLower_ = pivot < 0x80 ? static_cast<std::uint8_t>(pivot) : 0x80;
  candidateUpper_ = letter ? static_cast<std::uint8_t>(pivot - 32) : candidateLower_;
  candidateHigh_ = true;
  // An ASCII pivot character folds to itself alone, so its neighbour in a match is the needle's
  // neighbouring scalar, in either case, or something non-ASCII (a mark, an accented letter).
  if (pivot < 0x80 && fold_.size() > 1) {
    neighbourOffset_ = best + 1 < fold_.size() ? 1 : -1;
    const char32_t neighbour = fold_[best + static_cast<std::size_t>(neighbourOffset_)];
    neighbourLower_ = neighbour < 0x80 ? static_cast<std::uint8_t>(neighbour) : 0x80;
    neighbourUpper_ = neighbour >= 'a' && neighbour <= 'z' ? static_cast<std::uint8_t>(neighbour - 32) : neighbourLower_;
  }
  if (pivot < 0x80) candidate_[candidateLower_] = candidate_[candidateUpper_] = true;
  // Lead bytes of the characters whose fold holds the pivot, and stray bytes read as Latin-1.
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (holdsPivot(c)) candidate_[c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12)] = true;
  }
  for (char32_t byte = 0x80; byte < 0x100; ++byte) {
    if (byte >= 0xF0 || holdsPivot(byte)) candidate_[byte] = true;
  }
}

std::int64_t ContentMatcher::rarestIndex(std::span<const std::uint8_t> needle, bool caseInsensitive) {
  std::int64_t best = 0;
  int bestScore = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const std::uint8_t byte = needle[i];
    int score = frequency(byte);
    if (caseInsensitive && byte >= 'a' && byte <= 'z') score += frequency(static_cast<std::uint8_t>(byte - 32));
    if (score < bestScore) {
      bestScore = score;
      best = static_cast<std::int64_t>(i);
    }
  }
  return best;
}

}  // namespace sorvex
