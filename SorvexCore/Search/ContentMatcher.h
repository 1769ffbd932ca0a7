#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Search/FileSearchQuery.h"
#include "SorvexCore/Search/LineSieve.h"

struct URegularExpression;

namespace sorvex {

class RegularFile;

struct ContentPattern {
  std::string text;
  bool isRegex;
  bool caseSensitive;
  bool wholeWord;

  friend bool operator==(const ContentPattern&, const ContentPattern&) = default;
  std::size_t hashValue() const;
};

struct ContentScanResult {
  bool matched = false;
  std::vector<ContentHit> hits;
  bool hitsTruncated = false;
  bool skippedAsBinary = false;
  std::int64_t bytesScanned = 0;
};

// Finds a pattern in one file at a time, window by window through one buffer, and reports each
// matching line once. Three modes: bytes (ASCII or case-sensitive text), folded text (case and
// diacritics ignored over canonically equivalent text, nothing else) and ICU regular expressions.
// Bytes that are not UTF-8 are read one by one as Latin-1 characters; the rest stays UTF-8.
// A matcher is immutable and scans share nothing, so one matcher may serve several threads.
class ContentMatcher {
 public:
  static constexpr std::int64_t defaultWindow = 1048576;
  static constexpr std::int64_t sniffBytes = 8192;

  // Stores the bytes read at the offset; 0 at the end, negative on failure.
  using Read = std::function<std::int64_t(std::byte* destination, std::int64_t count, std::int64_t offset)>;
  using IsCancelled = std::function<bool()>;

  // Fails with `invalidRegex` carrying the text as given when the expression does not compile.
  static std::expected<std::unique_ptr<ContentMatcher>, FileSearchError> make(ContentPattern pattern,
                                                                            std::int64_t windowSize = defaultWindow);
  ~ContentMatcher();
  ContentMatcher(const ContentMatcher&) = delete;
  ContentMatcher& operator=(const ContentMatcher&) = delete;

  const ContentPattern& pattern() const { return pattern_; }
  std::int64_t windowSize() const { return windowSize_; }
  std::int64_t overlap() const { return overlap_; }
  bool byteSearch() const { return byteSearch_; }
  bool foldedSearch() const { return !fold_.empty(); }
  const std::vector<std::uint8_t>& needle() const { return needle_; }
  std::int64_t pivot() const { return pivot_; }

  // Only regular files are read (see RegularFile); anything else gives the empty result.
  ContentScanResult scan(const std::filesystem::path& file, bool searchBinaries, std::int64_t maxHits,
                         std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled) const;
  ContentScanResult scan(const RegularFile& file, bool searchBinaries, std::int64_t maxHits,
                         std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled) const;
  ContentScanResult scan(const Read& read, bool searchBinaries, std::int64_t maxHits,
                         std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled) const;

  // A NUL among the first min(count, sniffBytes) bytes.
  static bool looksBinary(std::span<const std::byte> bytes);
  static bool looksBinary(std::string_view bytes);
  // The same for the first bytes of a regular file; false when it cannot be read.
  static bool fileLooksBinary(const std::filesystem::path& file);
  // UTF-8, each byte outside a well-formed sequence read as ISO Latin-1.
  static std::string decode(const std::uint8_t* bytes, std::int64_t count);
  // Tab to space, every other control below U+0020 to U+00B7: one UTF-16 unit each.
  static std::string stripControls(std::string text);
  // The index of the needle byte rarest in text, searched for first.
  static std::int64_t rarestIndex(std::span<const std::uint8_t> needle, bool caseInsensitive);

  struct Scan;

 private:
  // `expectedSize` only bounds the buffer: a file smaller than a window needs no larger one. The
  // end is where a read gives nothing, whatever the size said (/proc says 0, and FUSE and network
  // file systems may be wrong).
  ContentScanResult scan(const Read& read, bool searchBinaries, std::int64_t maxHits,
                         std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled,
                         std::optional<std::int64_t> expectedSize) const;

  explicit ContentMatcher(ContentPattern pattern, std::int64_t windowSize);
  // Picks the folded needle's rarest scalar and marks the bytes that can begin its characters.
  void chooseFoldPivot();

  ContentPattern pattern_;
  std::int64_t windowSize_;
  std::int64_t overlap_ = 64;
  std::vector<std::uint8_t> needle_;
  bool byteSearch_ = false;
  std::int64_t pivot_ = 0;
  // Byte mode: the rarest needle byte but the pivot (the pivot in a one-byte needle), looked for
  // together with it.
  std::int64_t companion_ = 0;
  URegularExpression* regex_ = nullptr;
  // A regular expression that cannot match a line feed is run line by line.
  bool lineRegex_ = false;
  // The line feeds every match holds (those of the needle); -1: any number (an expression that
  // may match one).
  std::int64_t feedsInMatch_ = 0;
  // Rules out plain lines of a one-line expression before it runs; nothing when it cannot.
  std::optional<LineSieve> sieve_;
  // Text every match of the expression holds (A-Z lower-cased when case is ignored); may be empty.
  std::vector<std::uint8_t> literal_;
  std::int64_t literalPivot_ = 0;
  // The folded needle (see unicode::foldedForMatching); empty outside folded mode.
  std::u32string fold_;
  std::string asciiFold_;  // the same when it is all ASCII
  std::vector<std::int64_t> asciiPivots_;  // then the indices of its pivot scalar
  // Where a match may lie: bytes that can begin a character holding the rarest needle scalar
  // (folded mode) or the literal's pivot byte (regular expressions). Found with a vector scan for
  // two ASCII bytes and, when `candidateHigh_`, any byte from 0x80.
  std::array<bool, 256> candidate_{};
  std::uint8_t candidateLower_ = 0;
  std::uint8_t candidateUpper_ = 0;
  bool candidateHigh_ = false;
  // Folded mode with an ASCII pivot: the byte `neighbourOffset_` (1 or -1) away from an ASCII
  // candidate must be one of these two or from 0x80, or no match holds the candidate; 0: no test.
  std::int64_t neighbourOffset_ = 0;
  std::uint8_t neighbourLower_ = 0;
  std::uint8_t neighbourUpper_ = 0;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::ContentPattern> {
  std::size_t operator()(const sorvex::ContentPattern& pattern) const noexcept { return pattern.hashValue(); }
};
