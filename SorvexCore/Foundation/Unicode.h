#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one set of Unicode helpers of the core, backed by ICU. All texts are UTF-8; ill-formed
// input is read with U+FFFD in place of each bad sequence and never throws.
namespace sorvex::unicode {

// True when every byte is below 0x80 (such texts need no Unicode work at all).
bool isASCII(std::string_view text);
bool isValidUTF8(std::string_view text);
// The length of the bytes without a last character they cut short (a lead byte followed by fewer
// continuation bytes than it announces). Text cut there is valid UTF-8 in pieces exactly when it
// is valid whole.
std::size_t wholeCharactersEnd(std::string_view bytes);
// The text with every ill-formed sequence replaced by U+FFFD (unchanged when valid).
std::string sanitizedUTF8(std::string_view text);

// Names are bytes, and text rules work on valid UTF-8: a byte of a name that is not valid UTF-8
// travels through them as a private-use character of its own (U+10FF00 + the byte), and so does
// each byte of a character already in that range, so that `unescapedBytes` gives back the exact
// bytes. Valid text without such characters is returned as it is.
std::string escapedBytes(std::string_view text);
std::string unescapedBytes(std::string_view text);

std::u32string toUTF32(std::string_view text);
std::string toUTF8(std::u32string_view scalars);
std::string toUTF8(char32_t scalar);
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);

// Canonical equivalence: equal NFC forms. The hash is the hash of the NFC form.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);
std::size_t canonicalHash(std::string_view text);
// For hash containers keyed by texts that must meet canonically equivalent spellings as one key.
struct CanonicalHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return canonicalHash(text); }
};
struct CanonicalEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

// Full, locale-free case mapping ("ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

struct FoldOptions {
  bool caseInsensitive = true;
  bool diacriticInsensitive = true;
  bool widthInsensitive = true;
};
// Locale-free folding of case, diacritics and width, in that order of choice.
std::string folded(std::string_view text, FoldOptions options = {});

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The clusters themselves, in order (of the text with U+FFFD for ill-formed sequences).
std::vector<std::string> graphemeClusters(std::string_view text);

// General categories of one scalar.
bool isLetter(char32_t c);        // L*
bool isMark(char32_t c);          // M*
bool isNumber(char32_t c);        // N*
bool isDecimalDigit(char32_t c);  // Nd
bool isPunctuation(char32_t c);   // P*
bool isSymbol(char32_t c);        // S*
bool isWhitespace(char32_t c);    // White_Space property
bool isControl(char32_t c);       // Cc
// The tab and the space separators (Zs): what separates words on a line. No line break is one.
bool isBlank(char32_t c);
// LF, VT, FF, CR, NEL and the line and paragraph separators: White_Space less the blanks.
bool isLineBreak(char32_t c);
// The text without blanks (or, the second, without any White_Space) at either end: a view into
// `text`. An ill-formed sequence is no blank and stays as it is.
std::string_view trimmedBlanks(std::string_view text);
std::string_view trimmedWhitespace(std::string_view text);
// A scalar with a numeric value (Numeric_Type not None): digits, but also "½", "Ⅻ" or "一".
bool hasNumericValue(char32_t c);

// The platform's "localized standard" order of names: the current locale's collation
// with numeric ordering ("Disk 2" before "Disk 10"). Negative, zero or positive.
int localizedStandardCompare(std::string_view a, std::string_view b);
// A byte string whose plain byte order is that order, for sorting many names: one key per name
// instead of a collation per comparison.
std::string localizedStandardSortKey(std::string_view text);
// The current locale's collation without regard to case (secondary strength, digits compared as
// text): the platform's "localized case-insensitive" comparison. Negative, zero or positive.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

}  // namespace sorvex::unicode
