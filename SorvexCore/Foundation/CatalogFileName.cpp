/*
 * Turns a display name into a catalogue file name, working on whole scalars so that a multi-byte
 * character becomes one hyphen; the extension is added last to keep its dot.
 */
#include "SorvexCore/Foundation/CatalogFileName.h"

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

std::string catalogFileName(std::string_view name) {
  std::u32string scalars = unicode::toUTF32(name);
  for (char32_t& scalar : scalars) {
    const bool kept = unicode::isLetter(scalar) || unicode::isMark(scalar) || unicode::isNumber(scalar) ||
                      scalar == U'-' || scalar == U'_';
    if (!kept) scalar = U'-';  // a space too, so both rules are one
  }
  return unicode::lowercased(unicode::toUTF8(scalars)) + ".json";
}

}  // namespace sorvex
