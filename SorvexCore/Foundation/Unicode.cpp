/*
 * Works on UTF-8 text with the help of ICU: repair, conversion, normalisation, folding, grapheme
 * segmentation, character classes, trimming and collation. Many operations settle ASCII text on a
 * short path; other text bound for normalisation, segmentation or collation is first checked and,
 * if need be, repaired. When ICU fails, a plainer result such as the unchanged text or byte order
 * is given instead of an error. Break iterators and collators are kept per thread, while collator
 * prototypes and match folding pages are shared by the process.
 */
#include "SorvexCore/Foundation/Unicode.h"

#include "SorvexCore/Foundation/MatchFolding.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace sorvex::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ICU's own length type; longer texts are not names and are cut rather than overflowed.
int32_t icuLength(std::string_view text) {
  return text.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(text.size());
}

// Reads the scalar at `i` and advances past it. An ill-formed sequence reads as one U+FFFD per
// maximal subpart, the substitution Unicode recommends and ICU uses everywhere else.
inline char32_t nextScalar(std::string_view text, std::ptrdiff_t& i) {
  const auto length = static_cast<std::ptrdiff_t>(text.size());
  UChar32 c;
  U8_NEXT_OR_FFFD(text.data(), i, length, c);
  return static_cast<char32_t>(c);
}

inline bool isScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

void appendUTF8(std::string& out, char32_t c) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so callers may pass any value and
  // still get well-formed output.
  if (!isScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For U+00E9 the upper bits (0x03) go into the lead byte and the low six (0x29) into the trail
    // byte, giving 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The text as ICU may read it: unchanged when well-formed, else with U+FFFD substituted.
// `storage` keeps the repaired copy alive.
std::string_view wellFormed(std::string_view text, std::string& storage) {
  // The result points into either `text` or `storage`, so both must outlive it.
  if (isValidUTF8(text)) return text;
  storage = sanitizedUTF8(text);
  return storage;
}

void lowerASCII(std::string& text) {
  for (auto& ch : text) {
    // Bit 0x20 is the difference between the ASCII cases: "A" is 0x41 and "a" is 0x61. Bytes of
    // longer characters fall outside the range and stay.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
  }
}

// ICU owns the instance, so it must not be deleted. Null means ICU could not provide it, and the
// callers then leave the text or character unchanged.
const icu::Normalizer2* nfcInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const auto* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

const icu::Normalizer2* nfdInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const auto* instance = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

const icu::Normalizer2* nfkcInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const auto* instance = icu::Normalizer2::getNFKCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

// The *WellFormed helpers take text already checked (or repaired), so chained steps check once.
std::string normalizedWellFormed(std::string_view valid, const icu::Normalizer2* normalizer) {
  if (normalizer == nullptr) return std::string(valid);
  const icu::StringPiece piece(valid.data(), icuLength(valid));
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(valid);
  std::string out;
  out.reserve(valid.size() + valid.size() / 2);
  icu::StringByteSink<std::string> sink(&out);
  // ICU functions return at once when handed a failure status, so a failed check above must not
  // carry over into the normalisation.
  status = U_ZERO_ERROR;
  normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(valid);
  return out;
}

std::string normalized(std::string_view text, const icu::Normalizer2* normalizer) {
  // ASCII text is the same in each normalisation form, so no normalizer is needed for it.
  if (isASCII(text)) return std::string(text);
  std::string storage;
  return normalizedWellFormed(wellFormed(text, storage), normalizer);
}

enum class CaseMapping { lower, upper, fold };

std::string caseMappedWellFormed(std::string_view valid, CaseMapping mapping);

std::string caseMapped(std::string_view text, CaseMapping mapping) {
  if (isASCII(text)) {
    std::string out(text);
    if (mapping == CaseMapping::upper) {
      for (auto& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch & ~0x20);
      }
    } else {
      // Lower-casing and case folding agree on ASCII, so both mappings end here.
      lowerASCII(out);
    }
    return out;
  }
  std::string storage;
  return caseMappedWellFormed(wellFormed(text, storage), mapping);
}

std::string caseMappedWellFormed(std::string_view valid, CaseMapping mapping) {
  const icu::StringPiece piece(valid.data(), icuLength(valid));
  std::string out;
  // Full mappings can lengthen a text: U+0130 takes two bytes and lowers to "i" plus U+0307, which
  // take three.
  out.reserve(valid.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  switch (mapping) {
    // The root locale ("") gives the language-neutral full mappings.
    case CaseMapping::lower: icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status); break;
    case CaseMapping::upper: icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status); break;
    // The default folding leaves out the Turkic rules, so "I" folds to "i" whatever the user's
    // locale.
    case CaseMapping::fold: icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status); break;
  }
  // The sink may already hold part of a result, so the input is given back instead of `out`.
  if (U_FAILURE(status)) return std::string(valid);
  return out;
}

// Copies well-formed UTF-8, letting `replace` write each non-ASCII scalar in its own form: it
// appends to `out` and returns true, or returns false to keep the scalar as it stands.
template <typename Replace>
std::string mapScalars(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size());
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(text.size());) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const std::ptrdiff_t start = i;
    const char32_t c = nextScalar(text, i);
    // A kept scalar is copied from its original bytes rather than encoded anew.
    if (!replace(c, out)) out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Maps the compatibility characters whose decomposition is only a width change (fullwidth
// Latin, halfwidth Katakana, the ideographic space) to their ordinary forms. All of them lie in
// U+3000 and U+FF01-U+FFEE. Takes and gives well-formed UTF-8.
std::string foldedWidth(std::string_view text) {
  const auto* nfkc = nfkcInstance();
  return mapScalars(text, [nfkc](char32_t c, std::string& out) {
    // The range test comes first so that most characters skip the property lookup. Without a
    // normalizer all widths stay as they are.
    if (nfkc == nullptr || !(c == 0x3000 || (c >= 0xFF01 && c <= 0xFFEE))) return false;
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_DECOMPOSITION_TYPE);
    icu::UnicodeString mapped;
    // The type test limits the change to width: U+FF21 becomes "A" and halfwidth U+FF76 becomes
    // U+30AB. Unassigned code points in the range have neither type and are kept.
    if (!((type == U_DT_WIDE || type == U_DT_NARROW) && nfkc->getRawDecomposition(static_cast<UChar32>(c), mapped)))
      return false;
    mapped.toUTF8String(out);
    return true;
  });
}

// Drops nonspacing marks (Mn) from well-formed UTF-8.
std::string withoutNonspacingMarks(std::string_view text) {
  // Returning true without writing anything is what drops the mark.
  return mapScalars(text, [](char32_t c, std::string&) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; });
}

// Break iterators are costly to create and not safe to share, so each thread keeps its own.
icu::BreakIterator* characterBreakIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The initialiser runs once per thread, so a failure is remembered as null; callers then fall
    // back to single scalars.
    if (U_FAILURE(status)) created.reset();
    return created;
  }();
  return iterator.get();
}

// Calls `visit(start, end)` for each grapheme cluster of well-formed UTF-8 text; false when ICU
// could not segment it.
template <typename Visit>
bool forEachCluster(std::string_view valid, Visit&& visit) {
  auto* iterator = characterBreakIterator();
  if (iterator == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Running over a UText makes the iterator report byte offsets into the UTF-8, so `start` and
  // `end` can cut the text directly.
  UText* utext = utext_openUTF8(nullptr, valid.data(), icuLength(valid), &status);
  if (U_FAILURE(status)) return false;
  iterator->setText(utext, status);
  bool ok = U_SUCCESS(status);
  if (ok) {
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
      visit(start, end);
      start = end;
    }
  }
  // Detach the iterator from the text before the text goes away.
  icu::UnicodeString empty;
  // The thread's iterator outlives this call and would otherwise keep referring to the closed
  // text.
  iterator->setText(empty);
  utext_close(utext);
  return ok;
}

// "a\r\nb" has four bytes and one CR LF pair, so it counts three clusters.
std::size_t asciiGraphemeCount(std::string_view text) {
  std::size_t count = text.size();
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\n' && text[i - 1] == '\r') --count;  // CR LF is one cluster
  }
  return count;
}

// "C" and "POSIX" mean no language preference; their ICU collation (code point order, case
// first) is not what a person expects, so they use the root order.
icu::Locale collationLocale() {
  const auto& locale = icu::Locale::getDefault();
  // ICU turns the "C" and "POSIX" settings into the locale en_US_POSIX, which is why the variant
  // is checked.
  if (std::strcmp(locale.getVariant(), "POSIX") == 0 || std::strcmp(locale.getLanguage(), "c") == 0) {
    return icu::Locale::getRoot();
  }
  return locale;
}

// The standard order: numeric, at identical strength, so that names differing only in case or
// width still get a fixed order while canonically equivalent names compare equal. The
// case-insensitive order: secondary strength, digits as text.
enum class CollatorKind { standard, caseInsensitive };

std::unique_ptr<icu::Collator> makeCollator(const icu::Locale& locale, CollatorKind kind) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) return nullptr;
  const bool standard = kind == CollatorKind::standard;
  // With numeric collation "file2" sorts before "file10"; as text, "1" would come before "2".
  collator->setAttribute(UCOL_NUMERIC_COLLATION, standard ? UCOL_ON : UCOL_OFF, status);
  // Normalisation lets canonically equivalent texts compare equal even when their marks stand in
  // different orders.
  collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
  // Secondary strength ignores case but still tells "a" from "á".
  collator->setAttribute(UCOL_STRENGTH, standard ? UCOL_IDENTICAL : UCOL_SECONDARY, status);
  // One check is enough: after a failure the remaining setAttribute calls do nothing and leave the
  // status as it is.
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

template <CollatorKind kind>
const icu::Collator* sharedCollator() {
  // Initialisation of a static runs once even when threads race. The default locale is therefore
  // read at first use, and a later change of it does not alter the order.
  static const std::unique_ptr<icu::Collator> prototype = [] {
    auto collator = makeCollator(collationLocale(), kind);
    // A locale without a usable collator gets the root order. If that fails as well, the prototype
    // stays null for the life of the process.
    return collator ? std::move(collator) : makeCollator(icu::Locale::getRoot(), kind);
  }();
  return prototype.get();
}

// Each thread compares with its own clone of the one collator made for the process.
template <CollatorKind kind = CollatorKind::standard>
icu::Collator* threadCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    const auto* prototype = sharedCollator<kind>();
    // A null clone is passed on; comparisons then use byte order and sort keys are the text
    // itself.
    return std::unique_ptr<icu::Collator>(prototype ? prototype->clone() : nullptr);
  }();
  return collator.get();
}

int8_t byteOrder(std::string_view a, std::string_view b) {
  // compare() may give any negative or positive number, so it is reduced to -1, 0 or 1. For
  // well-formed UTF-8, byte order is also code point order.
  const int result = a.compare(b);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace

bool isASCII(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t bits = 0;
  // The tail is read as one word overlapping the last full one instead of byte by byte: most
  // texts checked here are names of a dozen or two bytes.
  if (n >= 8) {
    std::uint64_t word;
    // The bound stops short of the last word, which the read at `n - 8` covers. For n = 13 the
    // loop reads bytes 0-7 and the tail reads 5-12; for n = 16 they read 0-7 and 8-15.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      // memcpy is used because `p + i` need not be aligned for a 64-bit read.
      std::memcpy(&word, p + i, 8);
      bits |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    bits |= word;
  } else if (n >= 4) {
    // Two overlapping reads cover four to seven bytes: for n = 6 they take bytes 0-3 and 2-5.
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    bits = first | last;
  } else if (n > 0) {
    // Three picks cover one to three bytes: n = 1 reads byte 0 three times, n = 2 reads 0, 1, 1
    // and n = 3 reads 0, 1, 2.
    bits = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) | static_cast<unsigned char>(p[n - 1]);
  }
  // OR keeps the top bit of any non-ASCII byte. Empty text leaves `bits` at zero and so counts as
  // ASCII.
  return (bits & 0x8080808080808080ULL) == 0;
}

bool isValidUTF8(std::string_view text) {
  if (isASCII(text)) return true;
  const auto length = static_cast<std::ptrdiff_t>(text.size());
  for (std::ptrdiff_t i = 0; i < length;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // U8_NEXT gives a negative value for overlong forms, encoded surrogates and sequences cut off
    // by the end alike.
    if (c < 0) return false;
  }
  return true;
}

// Gives the length of `bytes` without a character cut off at the end. For "a" E2 82 the search
// steps back to index 1, where the lead byte announces three bytes but two are there, so the
// result is 1. Earlier bytes are not checked.
std::size_t wholeCharactersEnd(std::string_view bytes) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const std::size_t count = bytes.size();
  if (count == 0) return 0;
  std::size_t lead = count - 1;
  while (lead > 0 && count - lead < 4 && U8_IS_TRAIL(byte(lead))) --lead;
  // Below 0xC0 the byte is ASCII or a stray trail byte, which no further bytes could complete, so
  // nothing is held back.
  if (byte(lead) >= 0xC0) {
    const std::size_t announced = byte(lead) >= 0xF0 ? 4 : byte(lead) >= 0xE0 ? 3 : 2;
    if (count - lead < announced) return lead;
  }
  return count;
}

std::string sanitizedUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(text.size());) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
    } else {
      // One read can take several bad bytes: E2 82 before "x" gives a single U+FFFD, and the "x"
      // is kept.
      appendUTF8(out, nextScalar(text, i));
    }
  }
  return out;
}

namespace {
// Byte b is written as the scalar 0x10FF00 + b, so 0xE9 becomes U+10FFE9. Even 0xFF stays within
// the last valid scalar, 0x10FFFF.
constexpr char32_t kEscapedByte = 0x10FF00;
}  // namespace

// Turns any bytes into well-formed UTF-8 from which unescapedBytes restores them exactly.
// Well-formed text below the escape range comes through unchanged.
std::string escapedBytes(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  const auto length = static_cast<std::ptrdiff_t>(text.size());
  std::string out;
  out.reserve(text.size() + 8);
  for (std::ptrdiff_t i = 0; i < length;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const std::ptrdiff_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // Genuine characters from the escape range are escaped byte by byte too, since unescapedBytes
    // would otherwise shrink them to one byte. U+10FFE9 in the input (F4 8F BF A9) becomes four
    // escape characters.
    if (c >= 0 && static_cast<char32_t>(c) < kEscapedByte) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    for (std::ptrdiff_t b = start; b < i; ++b) appendUTF8(out, kEscapedByte + static_cast<unsigned char>(text[b]));
  }
  return out;
}

std::string unescapedBytes(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  const auto length = static_cast<std::ptrdiff_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (std::ptrdiff_t i = 0; i < length;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const std::ptrdiff_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // This undoes the offset: U+10FFE9 gives back the single byte 0xE9.
    if (c >= 0 && static_cast<char32_t>(c) >= kEscapedByte) {
      out.push_back(static_cast<char>(static_cast<unsigned char>(c - kEscapedByte)));
    } else {
      // Ill-formed sequences are copied as they stand, so text that was never escaped loses
      // nothing unless it holds characters of the escape range.
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::u32string toUTF32(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(text.size());) out.push_back(nextScalar(text, i));
  return out;
}

std::string toUTF8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (const auto c : scalars) appendUTF8(out, c);
  return out;
}

std::string toUTF8(char32_t scalar) {
  std::string out;
  appendUTF8(out, scalar);
  return out;
}

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(text.size());) {
    const char32_t c = nextScalar(text, i);
    // nextScalar never gives a surrogate, so a single unit cannot be mistaken for half of a pair.
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 becomes the pair D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto length = static_cast<std::ptrdiff_t>(text.size());
  for (std::ptrdiff_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(text.data(), i, length, c);
    // U16_NEXT joins proper pairs, so a surrogate that is still one here was unpaired.
    appendUTF8(out, U_IS_SURROGATE(c) ? kReplacement : static_cast<char32_t>(c));
  }
  return out;
}

std::string nfc(std::string_view text) { return normalized(text, nfcInstance()); }

std::string nfd(std::string_view text) { return normalized(text, nfdInstance()); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two ASCII texts are already normalised, so differing bytes settle it. One ASCII text does not:
  // the Kelvin sign U+212A normalises to "K".
  if (isASCII(a) && isASCII(b)) return false;
  return nfc(a) == nfc(b);
}

std::size_t canonicalHash(std::string_view text) {
  // Texts that are canonicallyEqual must hash alike. The shortcut keeps to that because ASCII is
  // its own NFC form and std::hash agrees between a string and a string_view of the same content.
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(nfc(text));
}

std::string lowercased(std::string_view text) { return caseMapped(text, CaseMapping::lower); }

std::string uppercased(std::string_view text) { return caseMapped(text, CaseMapping::upper); }

std::string folded(std::string_view text, FoldOptions options) {
  if (isASCII(text)) {
    std::string out(text);
    // Width and diacritic folding have nothing to change in ASCII, so case is the one option that
    // matters here.
    if (options.caseInsensitive) lowerASCII(out);
    return out;
  }
  std::string working = sanitizedUTF8(text);
  // Width first: a halfwidth voiced mark becomes a combining mark that diacritic folding removes.
  if (options.widthInsensitive) working = foldedWidth(working);
  // Case comes before diacritics because folding can itself produce a mark: U+0130 folds to "i"
  // plus U+0307, which the next step can then drop.
  if (options.caseInsensitive) working = caseMappedWellFormed(working, CaseMapping::fold);
  // Decomposing first splits "é" into "e" and U+0301; a mark inside a composed letter could not be
  // dropped alone.
  if (options.diacriticInsensitive) working = withoutNonspacingMarks(normalizedWellFormed(working, nfdInstance()));
  // Whatever the options, the result ends in NFC, so folded texts can be compared byte by byte.
  return normalizedWellFormed(working, nfcInstance());
}

char32_t nextScalarOrByte(std::string_view text, std::size_t& at) {
  // `at` must be below the size of the text; the end is not checked here.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    ++at;
    return byte;
  }
  auto i = static_cast<int32_t>(at);
  const int32_t length = icuLength(text);
  UChar32 c;
  U8_NEXT(text.data(), i, length, c);
  if (c < 0) {
    // One byte is consumed even if U8_NEXT went further: E2 82 before "x" reads as U+00E2, U+0082
    // and "x".
    ++at;
    return byte;
  }
  at = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

namespace {

// Folded forms of 256 consecutive scalars, built on first use: text rarely leaves a few blocks.
struct FoldPage {
  // Entries i and i + 1 bound the folded form of the page's scalar i within `folded`, and the
  // 257th closes the last one. Two equal neighbours mean that the scalar folds to nothing, as a
  // mark does.
  std::array<std::uint32_t, 257> offsets{};
  std::u32string folded;
};

constexpr char32_t kScalarEnd = 0x110000;
// There are 0x110000 / 256 = 4352 slots, each null until its page is built. A slot once set is not
// changed again, so finished pages are read without the lock.
std::array<std::atomic<const FoldPage*>, kScalarEnd / 256> foldPages{};
std::mutex foldPagesMutex;

void appendFolded(char32_t scalar, std::u32string& out) {
  const auto* nfd = nfdInstance();
  // Surrogates cannot be normalised as characters and stand for themselves; without a normalizer,
  // so does every scalar.
  if (!isScalar(scalar) || nfd == nullptr) {
    out.push_back(scalar);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  // For U+00C9 the steps give "E" plus U+0301, then "e" plus U+0301; the loop below drops the mark
  // and leaves "e".
  icu::UnicodeString text = nfd->normalize(icu::UnicodeString(static_cast<UChar32>(scalar)), status);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  // Case folding does not preserve the decomposed form, hence the second pass. A failure of the
  // first call is still in `status` when it is checked below.
  text = nfd->normalize(text, status);
  if (U_FAILURE(status)) {
    out.push_back(scalar);
    return;
  }
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // char32At joins a surrogate pair, so the index moves by one or two UTF-16 units.
    i += U16_LENGTH(c);
    // A character with a nonzero combining class can change places with its neighbours in
    // normalisation. Keeping it would let equivalent texts fold to different sequences.
    if (u_charType(c) == U_NON_SPACING_MARK || u_getCombiningClass(c) != 0) continue;
    out.push_back(static_cast<char32_t>(c));
  }
}

const FoldPage& foldPage(std::size_t index) {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the filled page.
  if (const FoldPage* page = foldPages[index].load(std::memory_order_acquire)) return *page;
  std::lock_guard lock(foldPagesMutex);
  // Another thread may have built the page while this one waited for the lock.
  if (const FoldPage* page = foldPages[index].load(std::memory_order_acquire)) return *page;
  auto* page = new FoldPage;  // kept for the life of the process
  for (std::size_t i = 0; i < 256; ++i) {
    page->offsets[i] = static_cast<std::uint32_t>(page->folded.size());
    // Page 3, for example, covers U+0300 to U+03FF.
    appendFolded(static_cast<char32_t>(index * 256 + i), page->folded);
  }
  page->offsets[256] = static_cast<std::uint32_t>(page->folded.size());
  // The page is published last; stored earlier, it could be read half filled by threads that take
  // no lock.
  foldPages[index].store(page, std::memory_order_release);
  return *page;
}

}  // namespace

std::u32string_view foldedForMatching(char32_t scalar) {
  // Values past the last scalar would index beyond foldPages, so they fold to an empty view.
  if (scalar >= kScalarEnd) return {};
  const FoldPage& page = foldPage(scalar / 256);
  const std::size_t i = scalar % 256;
  return std::u32string_view(page.folded).substr(page.offsets[i], page.offsets[i + 1] - page.offsets[i]);
}

std::size_t graphemeCount(std::string_view text) {
  if (isASCII(text)) return asciiGraphemeCount(text);
  std::string storage;
  const auto valid = wellFormed(text, storage);
  std::size_t count = 0;
  // Without segmentation each scalar counts as one, the same fallback as in graphemeClusters, so
  // the count matches the list.
  if (!forEachCluster(valid, [&](int32_t, int32_t) { ++count; })) return toUTF32(valid).size();
  return count;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> clusters;
  if (isASCII(text)) {
    clusters.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A CR LF pair is taken as one two-byte cluster, and the index then skips the line feed.
      const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      clusters.emplace_back(text.substr(i, crlf ? 2 : 1));
      if (crlf) ++i;
    }
    return clusters;
  }
  std::string storage;
  const auto valid = wellFormed(text, storage);
  const bool segmented = forEachCluster(valid, [&](int32_t start, int32_t end) {
    clusters.emplace_back(valid.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  });
  if (!segmented) {
    clusters.clear();
    for (const auto c : toUTF32(valid)) clusters.push_back(toUTF8(c));
  }
  return clusters;
}

namespace {
inline bool inCategories(char32_t c, uint32_t mask) {
  if (c > 0x10FFFF) return false;
  // u_charType gives the number of one category and U_MASK turns it into a bit, so a single test
  // covers a whole group.
  return (U_MASK(u_charType(static_cast<UChar32>(c))) & mask) != 0;
}
}  // namespace

bool isLetter(char32_t c) {
  // Setting bit 0x20 merges the cases. The neighbours stay out: "@" (0x40) becomes 0x60, just
  // below "a", and "[" (0x5B) becomes 0x7B, just above "z".
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return inCategories(c, U_GC_L_MASK);
}

bool isMark(char32_t c) { return c >= 0x80 && inCategories(c, U_GC_M_MASK); }

bool hasNumericValue(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // This goes by numeric property, not category: the Han character U+4E09 (three) passes here,
  // while isNumber refuses it as a letter.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isNumber(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return inCategories(c, U_GC_N_MASK);
}

bool isDecimalDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // This is narrower than isNumber, which also takes fractions such as U+00BD.
  return inCategories(c, U_GC_ND_MASK);
}

bool isPunctuation(char32_t c) { return inCategories(c, U_GC_P_MASK); }

// In ASCII these are $ + < = > ^ ` | ~, which isPunctuation therefore refuses.
bool isSymbol(char32_t c) { return inCategories(c, U_GC_S_MASK); }

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Spelled out rather than asked of ICU: long lists are trimmed line by line.
bool isBlank(char32_t c) {
  if (c < 0x80) return c == ' ' || c == '\t';
  // The zero width space U+200B lies just past the range and is no blank. spellsSpace holds the
  // same set as bytes, so the two must change together.
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// spellsSpace repeats this set in its `withBreaks` cases and must stay in step with it.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

namespace {

// Whether `bytes` spell one blank whole (or, `withBreaks`, one line break): every such character
// but the ASCII ones takes two or three bytes, none of which an ill-formed sequence can spell.
bool spellsSpace(std::string_view bytes, bool withBreaks) {
  // `bytes` must hold one to three bytes: the branches below read by size without a further check.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() == 1) return at(0) == ' ' || at(0) == '\t' || (withBreaks && at(0) >= 0x0A && at(0) <= 0x0D);
  if (bytes.size() == 2) return at(0) == 0xC2 && (at(1) == 0xA0 || (withBreaks && at(1) == 0x85));
  // Some tests below set just an upper bound on the third byte; without this check `at(2) <= 0x8A`
  // would also accept ASCII after E2 80.
  if (at(2) < 0x80 || at(2) > 0xBF) return false;
  return (at(0) == 0xE1 && at(1) == 0x9A && at(2) == 0x80) ||                       // U+1680
         (at(0) == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xAF)) ||  // U+2000-200A, U+202F
         (at(0) == 0xE2 && at(1) == 0x80 && withBreaks && (at(2) == 0xA8 || at(2) == 0xA9)) ||
         (at(0) == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) ||  // U+205F
         (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80);    // U+3000
}

std::string_view trimmedSpaces(std::string_view text, bool withBreaks) {
  auto spaceLength = [&](bool atEnd) -> std::size_t {
    // The shortest length is tried first. For U+3000 at the end, 80 and 80 80 match nothing and E3
    // 80 80 does. A longer match starts with a lead byte, so trimming from the end cannot cut a
    // character in half.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (spellsSpace(atEnd ? text.substr(text.size() - n) : text.substr(0, n), withBreaks)) return n;
    }
    return 0;
  };
  while (std::size_t first = spaceLength(false)) text.remove_prefix(first);
  while (std::size_t last = spaceLength(true)) text.remove_suffix(last);
  // The result is a view into the caller's text, which must outlive it.
  return text;
}

}  // namespace

std::string_view trimmedBlanks(std::string_view text) { return trimmedSpaces(text, false); }
std::string_view trimmedWhitespace(std::string_view text) { return trimmedSpaces(text, true); }

namespace {

int collatedCompare(icu::Collator* collator, std::string_view a, std::string_view b) {
  if (collator == nullptr) return byteOrder(a, b);
  std::string storageA;
  std::string storageB;
  // Ill-formed texts are compared in repaired form, so two with different bad bytes can compare
  // equal.
  const auto validA = wellFormed(a, storageA);
  const auto validB = wellFormed(b, storageB);
  UErrorCode status = U_ZERO_ERROR;
  const auto result = collator->compareUTF8(icu::StringPiece(validA.data(), icuLength(validA)),
                                            icu::StringPiece(validB.data(), icuLength(validB)), status);
  if (U_FAILURE(status)) return byteOrder(validA, validB);
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  // Identical bytes need no collator. Zero can also come from below, for canonically equivalent
  // texts.
  if (a == b) return 0;
  return collatedCompare(threadCollator(), a, b);
}

std::string localizedStandardSortKey(std::string_view text) {
  std::string storage;
  const auto valid = wellFormed(text, storage);
  auto* collator = threadCollator();
  // The text itself serves as key, so comparing keys gives the same byte order that
  // localizedStandardCompare falls back to.
  if (collator == nullptr) return std::string(valid);
  const auto scalars = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), icuLength(valid)));
  // The first guess is four bytes per UTF-16 unit plus 32, so "abc" gets 44.
  std::string key(static_cast<std::size_t>(scalars.length()) * 4 + 32, '\0');
  auto written = collator->getSortKey(scalars, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
  // getSortKey returns the full length needed even when the buffer was too small, so the second
  // call fits exactly.
  if (written > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(written));
    written = collator->getSortKey(scalars, reinterpret_cast<uint8_t*>(key.data()), written);
  }
  // The key ends with a zero byte, which orders nothing.
  key.resize(written > 0 ? static_cast<std::size_t>(written) - 1 : 0);
  return key;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // Zero does not mean identical: "File" and "file" compare equal. Digits are plain text here, so
  // "10" comes before "2".
  return collatedCompare(threadCollator<CollatorKind::caseInsensitive>(), a, b);
}

}  // namespace sorvex::unicode
