/*
 * Builds whole replacement lines for a command line whose last word is unfinished. The shared word
 * splitter says where that word begins and what it means without quoting; its part after the last
 * slash is matched against the names. What precedes the word is kept as typed, and the rest is
 * written again with escapes.
 */
#include "SorvexCore/Scripting/ShellCompletion.h"

#include <algorithm>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Scripting/ShellLineInterpretation.h"

namespace sorvex {

namespace {

std::string escaped(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\'') result += '\\';
    result += c;
  }
  return result;
}

}  // namespace

std::vector<std::string> ShellCompletion::complete(std::string_view prefix, const std::vector<std::string>& names) {
  const auto split = splitShellWords(prefix);
  std::string_view head = prefix;
  std::string word;
  if (split.endsInWord && !split.words.empty()) {
    head = prefix.substr(0, split.words.back().typedStart);
    word = split.words.back().text;
  }
  std::string folder, namePart = word;
  if (const auto slash = word.rfind('/'); slash != std::string::npos) {
    folder = word.substr(0, slash + 1);
    namePart = word.substr(slash + 1);
  }

  const auto lowerName = unicode::lowercased(namePart);
  std::vector<std::string> matches;
  for (const auto& name : names) {
    if (name != ".." && unicode::lowercased(name).starts_with(lowerName)) matches.push_back(name);
  }
  if (matches.empty()) return {};
  std::stable_sort(matches.begin(), matches.end(),
                   [](const std::string& a, const std::string& b) { return unicode::localizedStandardCompare(a, b) < 0; });

  const std::string lineStart = std::string(head) + escaped(folder);
  if (matches.size() == 1) return {lineStart + escaped(matches.front())};

  // Shortened by whole grapheme clusters, so no visible character is cut. The spelling is the
  // first match's: "Docs" and "documents" give "Doc".
  auto common = unicode::graphemeClusters(matches.front());
  auto joined = [](const std::vector<std::string>& clusters) {
    std::string text;
    for (const auto& cluster : clusters) text += cluster;
    return text;
  };
  for (std::size_t i = 1; i < matches.size(); ++i) {
    const auto lowerMatch = unicode::lowercased(matches[i]);
    while (!common.empty() && !lowerMatch.starts_with(unicode::lowercased(joined(common)))) common.pop_back();
  }
  std::vector<std::string> lines{lineStart + escaped(joined(common))};
  for (const auto& match : matches) lines.push_back(lineStart + escaped(match));
  return lines;
}

}  // namespace sorvex
