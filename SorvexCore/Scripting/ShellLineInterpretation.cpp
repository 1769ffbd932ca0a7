/*
 * Splits typed lines into words and decides whether a line is empty, a folder change or a command
 * for the shell. The splitter walks the line once by grapheme clusters, carrying quote and escape
 * state, and records byte offsets so that a caller can cut the original line at a word. The folder
 * change is worked out from text alone: nothing here looks at the disk, so a missing target is
 * still returned.
 */
#include "SorvexCore/Scripting/ShellLineInterpretation.h"

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Scripting/ShellSession.h"

namespace sorvex {

namespace {

// Trims white space and newlines at both ends (any Unicode white space when the text is UTF-8).
std::string_view trimmed(std::string_view text) {
  if (!unicode::isValidUTF8(text)) {
    const auto begin = text.find_first_not_of(" \t\n\r\v\f");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\n\r\v\f") - begin + 1);
  }
  const auto clusters = unicode::graphemeClusters(text);
  auto blank = [](const std::string& cluster) {
    const auto scalars = unicode::toUTF32(cluster);
    return !scalars.empty() && unicode::isWhitespace(scalars.front());
  };
  std::size_t first = 0, last = clusters.size();
  while (first < last && blank(clusters[first])) ++first;
  while (last > first && blank(clusters[last - 1])) --last;
  // Cluster counts are turned back into byte offsets, because the result is a view into the
  // caller's text.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < first; ++i) begin += clusters[i].size();
  std::size_t length = 0;
  for (std::size_t i = first; i < last; ++i) length += clusters[i].size();
  return text.substr(begin, length);
}

}  // namespace

ShellWords splitShellWords(std::string_view line) {
  ShellWords result;
  ShellWord word;
  bool started = false, inSingle = false, inDouble = false, escaped = false;
  std::size_t offset = 0;
  // Marks a word as begun even when it has no text yet, so '' yields an empty word. Later calls
  // within the word leave its start alone, so a"b c"d is one word, "ab cd".
  auto start = [&] {
    if (!started) word.typedStart = offset;
    started = true;
  };
  for (const auto& cluster : unicode::graphemeClusters(line)) {
    if (escaped) {
      word.text += cluster;
      escaped = false;
    } else if (cluster == "\\" && !inSingle) {
      start();
      escaped = true;
    } else if (cluster == "'" && !inDouble) {
      start();
      inSingle = !inSingle;
    } else if (cluster == "\"" && !inSingle) {
      start();
      inDouble = !inDouble;
    } else if ((cluster == " " || cluster == "\t") && !inSingle && !inDouble) {
      if (started) result.words.push_back(std::move(word));
      word = {};
      started = false;
    } else {
      start();
      word.text += cluster;
    }
    // Advanced last, so start() sees the offset of the cluster being handled.
    offset += cluster.size();
  }
  if (started) result.words.push_back(std::move(word));
  result.endsInWord = started;
  return result;
}

std::vector<std::string> ShellSession::splitWords(std::string_view line) {
  std::vector<std::string> words;
  for (auto& word : splitShellWords(line).words) words.push_back(std::move(word.text));
  return words;
}

ShellLineInterpretation ShellSession::interpret(std::string_view line, const std::filesystem::path& folder) const {
  const auto text = trimmed(line);
  if (text.empty()) return ShellLineInterpretation::empty();
  const auto words = splitWords(text);
  // Separators are sought in the raw text, quoted or not, so cd "a;b" goes to the shell as a
  // command. So does "cd -", as its argument begins with a dash.
  const bool changesFolder = !words.empty() && (words[0] == "cd" || words[0] == "pushd") && words.size() <= 2 &&
                             (words.size() == 1 || !words[1].starts_with('-')) &&
                             text.find("&&") == std::string_view::npos && text.find(';') == std::string_view::npos &&
                             text.find('|') == std::string_view::npos;
  if (!changesFolder) return ShellLineInterpretation::commandLine(std::string(text));

  const auto home = homeDirectory();
  std::filesystem::path target;
  if (words.size() == 1 || words[1] == "~") {
    target = home;
  } else {
    std::string argument = words[1];
    if (argument.starts_with("~/")) argument = home.string() + argument.substr(1);
    target = argument.starts_with('/') ? std::filesystem::path(argument) : folder / argument;
  }
  target = target.lexically_normal();
  // A trailing slash survives normalising as an empty file name: in "/a/b", "cd ../" gives "/a/",
  // cut here to "/a". The root has no relative part and stays "/".
  if (target.has_relative_path() && !target.has_filename()) target = target.parent_path();
  return ShellLineInterpretation::directoryChange(target);
}

}  // namespace sorvex
