// libFuzzer target: a file mask and a name, "mask\0name". The matcher's answer is checked against a
// slow reference (every term by the same rules, each pattern matched by a table over all prefixes),
// and the wildcard matcher against the same table on the raw scalars.
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "SorvexCore/FileSystem/MaskMatcher.h"
#include "SorvexCore/Foundation/Unicode.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

// Whether the whole name matches: table[i][j] says pattern[0, i) matches name[0, j).
bool slowGlob(std::u32string_view pattern, std::u32string_view name) {
  std::vector<std::vector<char>> table(pattern.size() + 1, std::vector<char>(name.size() + 1, 0));
  table[0][0] = 1;
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    for (std::size_t j = 0; j <= name.size(); ++j) {
      if (pattern[i - 1] == U'*') {
        table[i][j] = table[i - 1][j] || (j > 0 && table[i][j - 1]);
      } else if (j > 0) {
        table[i][j] = table[i - 1][j - 1] && (pattern[i - 1] == U'?' || pattern[i - 1] == name[j - 1]);
      }
    }
  }
  return table[pattern.size()][name.size()];
}

bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::u32string trimmed(std::u32string text) {
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && isBlank(text[first])) ++first;
  return text.substr(first);
}

bool slowMatches(std::string_view mask, std::string_view name) {
  const std::u32string lowerName = unicode::toUTF32(unicode::lowercased(name));
  bool anyPattern = false;
  bool matched = false;
  std::string term;
  auto finish = [&] {
    std::u32string scalars = trimmed(unicode::toUTF32(term));
    term.clear();
    if (scalars.empty()) return;
    std::u32string lowered = unicode::toUTF32(unicode::lowercased(unicode::toUTF8(scalars)));
    if (lowered.starts_with(U"tag:") || lowered.starts_with(U"git:")) return;
    anyPattern = true;
    if (lowered == U"*" || lowered == U"*.*" || slowGlob(lowered, lowerName)) matched = true;
  };
  for (char c : mask) {
    if (c == ';' || c == '|') {
      finish();
    } else {
      term += c;
    }
  }
  finish();
  return !anyPattern || matched;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  std::string_view mask = input.substr(0, split);
  std::string_view name = input.substr(split + 1);
  if (mask.size() > 4096 || name.size() > 4096) return 0;  // the table is quadratic
  if (name.find('\0') != std::string_view::npos) return 0;  // no file name holds one

  MaskMatcher matcher(mask);
  require(matcher.matches(name) == slowMatches(mask, name), "mask agrees with the reference");
  require(matcher == MaskMatcher(mask) && matcher.hashValue() == MaskMatcher(mask).hashValue(), "equal masks");
  if (matcher.isEmpty()) require(matcher.matches(name), "an empty mask matches every name");
  for (const auto& tag : matcher.tagCriteria()) require(!tag.empty(), "no empty tag criterion");

  const std::u32string pattern = unicode::toUTF32(mask);
  const std::u32string scalars = unicode::toUTF32(name);
  require(MaskMatcher::glob(pattern, scalars) == slowGlob(pattern, scalars), "wildcards agree with the reference");
  return 0;
}
