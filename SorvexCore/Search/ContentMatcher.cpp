#include "SorvexCore/Search/ContentMatcher.h"

#include <unicode/ucol.h>
#include <unicode/uregex.h>
#include <unicode/usearch.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

namespace {

constexpr std::int64_t kMaxRanges = 64;
constexpr std::int64_t kLongLine = 512;
constexpr std::int64_t kBefore = 160;
constexpr std::int64_t kAfter = 320;
constexpr std::int64_t kColumnReach = 4096;

bool isContinuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }
bool isWordByte(std::uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         byte == '_' || byte >= 0x80;
}
std::uint8_t lowerASCII(std::uint8_t byte) { return byte >= 'A' && byte <= 'Z' ? byte + 32 : byte; }

bool isWordScalar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return unicode::isLetter(c) || unicode::isMark(c) || unicode::isNumber(c);
}
bool isWordUnit(char16_t unit) { return U16_IS_SURROGATE(unit) || isWordScalar(unit); }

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

// UTF-16 length of the bytes as `decode` reads them.
std::int64_t utf16Length(const std::uint8_t* bytes, std::int64_t count) {
  if (count <= 0) return 0;
  if (!isValidUTF8(bytes, count)) return count;
  std::int64_t units = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (!isContinuation(bytes[i])) units += bytes[i] >= 0xF0 ? 2 : 1;
  }
  return units;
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
  struct CollatorCloser {
    void operator()(UCollator* collator) const { ucol_close(collator); }
  };
  struct SearchCloser {
    void operator()(UStringSearch* search) const { usearch_close(search); }
  };

  const ContentMatcher& matcher;
  const Read& read;
  std::int64_t maxHits;
  const IsCancelled& isCancelled;

  // Never cleared: only bytes read are looked at, and most files are far smaller than a window.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::int64_t windowOffset = 0;  // file offset of buffer[0]
  std::int64_t windowLength = 0;
  std::int64_t limit = 0;         // matches start before it in this window
  bool endOfFile = false;
  std::int64_t line = 1;
  std::int64_t lineStart = 0;     // file offset
  std::int64_t counted = 0;       // window offset up to which line feeds are counted
  std::uint8_t prevByte = '\n';
  ContentScanResult result;
  bool stopped = false;

  std::unique_ptr<URegularExpression, RegexCloser> regex;
  std::unique_ptr<UCollator, CollatorCloser> collator;
  std::unique_ptr<UStringSearch, SearchCloser> search;
  std::u16string decoded;

  void countLines(std::int64_t upTo) {
    const std::uint8_t* data = buffer.get();
    std::int64_t at = counted;
    while (at < upTo) {
      const void* found = std::memchr(data + at, '\n', static_cast<std::size_t>(upTo - at));
      if (!found) break;
      at = static_cast<const std::uint8_t*>(found) - data + 1;
      ++line;
      lineStart = windowOffset + at;
    }
    counted = std::max(counted, upTo);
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
        if (to <= static_cast<std::int64_t>(unicode::toUTF16(hit.text).size())) hit.ranges.emplace_back(from, to);
      }
      return true;
    }
    if (static_cast<std::int64_t>(result.hits.size()) >= maxHits) {
      result.hitsTruncated = true;
      return false;
    }

    const bool lineBeganEarlier = lineStart < windowOffset;
    const std::int64_t lineBegin = lineBeganEarlier ? 0 : lineStart - windowOffset;
    std::int64_t lineEnd = windowLength;
    if (const void* found = std::memchr(data + end, '\n', static_cast<std::size_t>(windowLength - end))) {
      lineEnd = static_cast<const std::uint8_t*>(found) - data;
    }
    if (lineEnd > lineBegin && data[lineEnd - 1] == '\r') --lineEnd;
    lineEnd = std::max(lineEnd, end);

    std::int64_t snippetStart = lineBegin;
    std::int64_t snippetEnd = lineEnd;
    bool moved = false;
    if (lineEnd - lineBegin > kLongLine) {
      if (start - lineBegin > kBefore) {
        snippetStart = start - kBefore;
        while (snippetStart < start - (kBefore - 3) && isContinuation(data[snippetStart])) ++snippetStart;
        moved = true;
      }
      if (lineEnd - end > kAfter) {
        snippetEnd = end + kAfter;
        while (snippetEnd > end + (kAfter - 3) && isContinuation(data[snippetEnd])) --snippetEnd;
      }
    }

    std::int64_t column;
    if (!lineBeganEarlier && start - lineBegin <= kColumnReach) {
      column = 1 + utf16Length(data + lineBegin, start - lineBegin);
    } else {
      column = 1 + (windowOffset + start - lineStart);
    }
    const std::int64_t rangeStart = utf16Length(data + snippetStart, start - snippetStart);
    result.hits.push_back(ContentHit{
        .line = line,
        .column = std::max<std::int64_t>(column, 1),
        .byteOffset = windowOffset + start,
        .text = stripControls(decode(data + snippetStart, snippetEnd - snippetStart)),
        .ranges = {{rangeStart, rangeStart + utf16Length(data + start, end - start)}},
        .textStartsMidLine = lineBeganEarlier || moved,
    });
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
    const bool twoForms = caseInsensitive && pivotByte >= 'a' && pivotByte <= 'z';
    const std::uint8_t upperPivot = twoForms ? pivotByte - 32 : pivotByte;
    const std::int64_t scanEnd = lastStart + pivot + 1;  // pivot positions lie before it

    // The next position of each pivot form at or after the search point, found lazily.
    std::int64_t nextLower = -1, nextUpper = twoForms ? -1 : std::numeric_limits<std::int64_t>::max();
    auto find = [&](std::uint8_t byte, std::int64_t from) -> std::int64_t {
      if (from >= scanEnd) return std::numeric_limits<std::int64_t>::max();
      const void* found = std::memchr(data + from, byte, static_cast<std::size_t>(scanEnd - from));
      return found ? static_cast<const std::uint8_t*>(found) - data : std::numeric_limits<std::int64_t>::max();
    };

    std::int64_t from = pivot;
    while (from < scanEnd) {
      if (nextLower < from) nextLower = find(pivotByte, from);
      if (twoForms && nextUpper < from) nextUpper = find(upperPivot, from);
      const std::int64_t at = std::min(nextLower, nextUpper);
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
        equal = std::memcmp(data + candidate, needle.data(), static_cast<std::size_t>(n)) == 0;
      }
      if (equal && wholeWord) {
        const std::uint8_t before = candidate == 0 ? prevByte : data[candidate - 1];
        if (isWordByte(before) || (candidate + n < windowLength && isWordByte(data[candidate + n]))) equal = false;
      }
      if (!equal) {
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

  // Decodes the window up to the last whole character and searches it as text.
  void searchDecoded() {
    const std::uint8_t* data = buffer.get();
    std::int64_t stretch = windowLength;
    if (!endOfFile) {
      std::int64_t lead = windowLength - 1;
      while (lead > 0 && windowLength - lead < 4 && isContinuation(data[lead])) --lead;
      if (lead >= 0 && data[lead] >= 0xC0) {
        const std::int64_t announced = data[lead] >= 0xF0 ? 4 : data[lead] >= 0xE0 ? 3 : 2;
        if (windowLength - lead < announced) stretch = std::max(lead, limit);
      }
    }

    const bool latin1 = !isValidUTF8(data, stretch);
    decoded.clear();
    if (latin1) {
      decoded.assign(data, data + stretch);
    } else {
      decoded = unicode::toUTF16(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(stretch)));
    }
    const auto units = static_cast<std::int64_t>(decoded.size());

    // UTF-16 positions to window bytes, walking only forward.
    std::int64_t cursorUnit = 0, cursorByte = 0;
    auto byteAt = [&](std::int64_t unit) -> std::int64_t {
      if (latin1) return unit;
      while (cursorUnit < unit && cursorByte < stretch) {
        const std::uint8_t byte = data[cursorByte];
        if (byte < 0x80) {
          cursorByte += 1, cursorUnit += 1;
        } else if (byte < 0xE0) {
          cursorByte += 2, cursorUnit += 1;
        } else if (byte < 0xF0) {
          cursorByte += 3, cursorUnit += 1;
        } else {
          cursorByte += 4, cursorUnit += 2;
        }
      }
      return std::min(cursorByte, stretch);
    };

    if (regex) {
      UErrorCode status = U_ZERO_ERROR;
      uregex_setText(regex.get(), reinterpret_cast<const UChar*>(decoded.data()), static_cast<int32_t>(units), &status);
      if (U_FAILURE(status)) return;
      while (uregex_findNext(regex.get(), &status) && U_SUCCESS(status)) {
        const std::int64_t from = uregex_start(regex.get(), 0, &status);
        const std::int64_t to = uregex_end(regex.get(), 0, &status);
        if (U_FAILURE(status)) break;
        if (to <= from) continue;
        const std::int64_t start = byteAt(from);
        if (start >= limit) break;
        const std::int64_t end = byteAt(to);
        if (!accept(start, end)) {
          stopped = true;
          break;
        }
      }
      if (status == U_REGEX_STOPPED_BY_CALLER) stopped = true;
      // Drop the reference to the window before the buffer moves.
      UErrorCode ignored = U_ZERO_ERROR;
      uregex_setText(regex.get(), u"", 0, &ignored);
      return;
    }

    UErrorCode status = U_ZERO_ERROR;
    usearch_setText(search.get(), reinterpret_cast<const UChar*>(decoded.data()), static_cast<int32_t>(units), &status);
    if (U_FAILURE(status)) return;
    std::int64_t position = 0;
    const bool wholeWord = matcher.pattern_.wholeWord;
    while (position < units) {
      status = U_ZERO_ERROR;
      const int32_t found = usearch_following(search.get(), static_cast<int32_t>(position), &status);
      if (U_FAILURE(status) || found == USEARCH_DONE) break;
      const std::int64_t length = usearch_getMatchedLength(search.get());
      const std::int64_t from = found, to = found + std::max<std::int64_t>(length, 1);
      if (wholeWord) {
        const bool wordBefore = from == 0 ? isWordByte(prevByte) : isWordUnit(decoded[from - 1]);
        const bool wordAfter = to < units && isWordUnit(decoded[to]);
        if (wordBefore || wordAfter) {
          position = from + 1;
          continue;
        }
      }
      const std::int64_t start = byteAt(from);
      if (start >= limit) break;
      if (!accept(start, byteAt(to))) {
        stopped = true;
        break;
      }
      position = to;
    }
    UErrorCode ignored = U_ZERO_ERROR;
    usearch_setText(search.get(), u" ", 1, &ignored);
  }
};

ContentMatcher::ContentMatcher(ContentPattern pattern, std::int64_t windowSize)
    : pattern_(std::move(pattern)), windowSize_(std::max<std::int64_t>(windowSize, 4096)) {}

ContentMatcher::~ContentMatcher() {
  if (regex_) uregex_close(regex_);
  if (collator_) ucol_close(collator_);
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
    return matcher;
  }

  if (!p.caseSensitive && !unicode::isASCII(p.text)) {
    UErrorCode status = U_ZERO_ERROR;
    matcher->collator_ = ucol_open("", &status);
    if (U_SUCCESS(status)) ucol_setStrength(matcher->collator_, UCOL_PRIMARY);
    if (U_SUCCESS(status)) {
      matcher->foldNeedle_ = text;
      const auto n = static_cast<std::int64_t>(p.text.size());
      matcher->overlap_ = n < 32 ? 64 : 2 * n + 1;
      return matcher;
    }
    if (matcher->collator_) ucol_close(matcher->collator_);
    matcher->collator_ = nullptr;
  }

  matcher->byteSearch_ = true;
  matcher->needle_.assign(p.text.begin(), p.text.end());
  if (!p.caseSensitive) {
    for (auto& byte : matcher->needle_) byte = lowerASCII(byte);
  }
  matcher->pivot_ = rarestIndex(matcher->needle_, !p.caseSensitive);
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
  const std::int64_t bufferSize = overlap_ + 2 * window + 16;
  scan.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bufferSize));
  const std::int64_t readLimit = maxBytes ? std::max<std::int64_t>(*maxBytes, 0) : std::numeric_limits<std::int64_t>::max();

  if (regex_) {
    UErrorCode status = U_ZERO_ERROR;
    scan.regex.reset(uregex_clone(regex_, &status));
    if (U_FAILURE(status) || !scan.regex) return ContentScanResult();
    // A runaway expression must still notice a cancelled search.
    uregex_setMatchCallback(scan.regex.get(), askCancelled, &isCancelled, &status);
  } else if (collator_) {
    UErrorCode status = U_ZERO_ERROR;
    scan.collator.reset(ucol_clone(collator_, &status));
    if (U_FAILURE(status) || !scan.collator) return ContentScanResult();
    scan.search.reset(usearch_openFromCollator(reinterpret_cast<const UChar*>(foldNeedle_.data()),
                                               static_cast<int32_t>(foldNeedle_.size()), u" ", 1,
                                               scan.collator.get(), nullptr, &status));
    if (U_FAILURE(status) || !scan.search) return ContentScanResult();
  }

  if (isCancelled && isCancelled()) return std::move(scan.result);
  std::int64_t carried = 0;
  std::int64_t position = 0;  // file offset of the next read
  bool first = true;
  for (;;) {
    std::int64_t length = carried;
    bool endOfFile = false;
    // A window no longer than the overlap would accept nothing and carry nothing, losing matches
    // across its end (a 4096-byte window in regular-expression mode): such a window reads on.
    do {
      const std::int64_t want = std::min({bufferSize - length, window, readLimit - position});
      std::int64_t got = 0;
      if (want <= 0) endOfFile = true;
      while (got < want) {
        const std::int64_t bytes = read(reinterpret_cast<std::byte*>(scan.buffer.get() + length + got), want - got, position);
        if (bytes <= 0) {
          endOfFile = true;
          break;
        }
        got += bytes;
        position += bytes;
      }
      if (position >= readLimit) endOfFile = true;
      scan.result.bytesScanned += got;
      length += got;
    } while (!endOfFile && length <= overlap_ && length < bufferSize);
    scan.windowLength = length;
    scan.endOfFile = endOfFile;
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

    const std::uint8_t* data = scan.buffer.get();
    std::int64_t limit = scan.windowLength;
    if (!endOfFile) {
      const void* lastFeed = ::memrchr(data, '\n', static_cast<std::size_t>(scan.windowLength));
      const std::int64_t behind = lastFeed ? static_cast<const std::uint8_t*>(lastFeed) - data + 1 : -1;
      limit = behind >= 0 && scan.windowLength - behind <= window ? behind : scan.windowLength - overlap_;
      if (limit > 1 && limit < scan.windowLength && isContinuation(data[limit])) {
        for (int back = 0; back < 3 && limit > 1 && isContinuation(data[limit]); ++back) --limit;
      }
      if (limit <= 0) limit = scan.windowLength;
    }
    scan.limit = limit;

    if (byteSearch_) {
      scan.searchBytes();
    } else {
      scan.searchDecoded();
    }
    if (endOfFile || scan.stopped) break;

    if (maxHits > 0) scan.countLines(limit);
    scan.prevByte = data[limit - 1];
    carried = scan.windowLength - limit;
    std::memmove(scan.buffer.get(), scan.buffer.get() + limit, static_cast<std::size_t>(carried));
    scan.windowOffset += limit;
    scan.counted = 0;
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
  std::string_view raw(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
  if (unicode::isValidUTF8(raw)) return std::string(raw);
  std::string text;
  text.reserve(raw.size() * 2);
  for (unsigned char byte : raw) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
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
