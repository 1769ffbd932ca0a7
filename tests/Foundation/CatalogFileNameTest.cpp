/*
 * Compares catalogFileName with a table of exact bytes: letters become lower case, other scalars
 * that are not letters, marks, digits, "_" or "-" become one "-" each, and ".json" is added.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Foundation/CatalogFileName.h"

namespace sorvex {
namespace {

TEST(CatalogFileNameTest, KeepsLettersMarksAndDigitsOfAnyScript) {
  // std::string and not const char*, so that a name can hold a NUL byte.
  struct Case {
    std::string name;
    std::string expected;
  };
  // Replacements are neither merged nor trimmed, and names may collide: "A/B" and "a-b" both give
  // "a-b.json".
  const std::vector<Case> cases = {
      {"Corvane Dark", "corvane-dark.json"},
      {"Corvane Classic", "corvane-classic.json"},
      {"My Keys/2", "my-keys-2.json"},
      {"My Theme!", "my-theme-.json"},
      {"A/B", "a-b.json"},
      {"\xC3\x89t\xC3\xA9 2024", "\xC3\xA9t\xC3\xA9-2024.json"},            // Été 2024
      {"E\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9.json"},                     // a combining mark stays
      {"\xD0\x9C\xD0\xBE\xD0\xB9 \xD9\xA3", "\xD0\xBC\xD0\xBE\xD0\xB9-\xD9\xA3.json"},  // Мой ٣
      {"a_b-c", "a_b-c.json"},
      {"", ".json"},
      {"A B", "a-b.json"},
      {"a-b", "a-b.json"},
      {"x:/y", "x--y.json"},
      {"..", "--.json"},
      {std::string("a\0b", 3), "a-b.json"},
      {"tab\there", "tab-here.json"},
      {"\xFF", "-.json"},  // ill-formed UTF-8 is one replaced scalar
      {"\xF0\x9F\x98\x80", "-.json"},  // an emoji is a symbol
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(catalogFileName(testCase.name), testCase.expected);
  }
}

}  // namespace
}  // namespace sorvex
