#pragma once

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

struct URegularExpression;
struct UCollator;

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
// matching line once. Three modes: bytes (ASCII or case-sensitive text), folded text (ICU
// primary-strength search: case and diacritics ignored) and ICU regular expressions.
// A matcher is immutable but for `windowSize`; scans share nothing, so one matcher may serve
// several threads once `windowSize` is set.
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
  void setWindowSize(std::int64_t size) { windowSize_ = size; }
  std::int64_t overlap() const { return overlap_; }
  bool byteSearch() const { return byteSearch_; }
  bool foldedSearch() const { return collator_ != nullptr; }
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
  // UTF-8 as it is, else ISO Latin-1.
  static std::string decode(const std::uint8_t* bytes, std::int64_t count);
  // Tab to space, every other control below U+0020 to U+00B7: one UTF-16 unit each.
  static std::string stripControls(std::string text);
  // The index of the needle byte rarest in text, searched for first.
  static std::int64_t rarestIndex(std::span<const std::uint8_t> needle, bool caseInsensitive);

  struct Scan;

 private:
  // `expectedSize` only bounds the buffer: a file smaller than a window needs no larger one.
  ContentScanResult scan(const Read& read, bool searchBinaries, std::int64_t maxHits,
                         std::optional<std::int64_t> maxBytes, const IsCancelled& isCancelled,
                         std::optional<std::int64_t> expectedSize) const;

  explicit ContentMatcher(ContentPattern pattern, std::int64_t windowSize);

  ContentPattern pattern_;
  std::int64_t windowSize_;
  std::int64_t overlap_ = 64;
  std::vector<std::uint8_t> needle_;
  bool byteSearch_ = false;
  std::int64_t pivot_ = 0;
  URegularExpression* regex_ = nullptr;
  UCollator* collator_ = nullptr;
  std::u16string foldNeedle_;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::ContentPattern> {
  std::size_t operator()(const sorvex::ContentPattern& pattern) const noexcept { return pattern.hashValue(); }
};
