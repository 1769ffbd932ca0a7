#pragma once

#include <cstddef>
#include <string_view>

// Reading and folding text for content matching, where bytes need not be UTF-8.
namespace sorvex::unicode {

// Reads the character at `at` and moves past it. A byte that begins no well-formed UTF-8 sequence
// is read alone as the Latin-1 character of its value, so one stray byte spoils nothing around it.
char32_t nextScalarOrByte(std::string_view text, std::size_t& at);

// One character folded for case- and diacritic-insensitive matching: canonically decomposed,
// fully case-folded, decomposed again, with its nonspacing marks (and any mark that canonical
// ordering could move) dropped. Canonically equivalent texts fold to equal sequences character by
// character; compatibility forms (widths, superscripts) and the two kana scripts stay distinct.
// The view stays valid for the life of the process.
std::u32string_view foldedForMatching(char32_t scalar);

}  // namespace sorvex::unicode
