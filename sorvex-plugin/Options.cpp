/*
 * Sorts words in one pass into positional words, values and flags, which the lookups then read
 * without changing them.
 */
#include "sorvex-plugin/Options.h"

namespace sorvex::plugintool {

Options::Options(const std::vector<std::string>& words, const Names& valued) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      positional.push_back(word);
      continue;
    }
    // "--name=value" stays one flag: values are only ever the next word.
    std::string name = word.substr(2);
    // A valued option that is the last word has no value to take and becomes a flag. Otherwise the
    // next word is taken even when it begins with "--".
    if (valued.contains(name) && i + 1 < words.size()) {
      values[name].push_back(words[++i]);
    } else {
      flags.insert(std::move(name));
    }
  }
}

std::optional<std::string> Options::value(std::string_view name) const {
  auto found = values.find(name);
  if (found == values.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

const std::vector<std::string>& Options::all(std::string_view name) const {
  // Static, so that the returned reference outlives the call.
  static const std::vector<std::string> none;
  auto found = values.find(name);
  return found == values.end() ? none : found->second;
}

std::optional<std::string> Options::firstPositional() const {
  if (positional.empty()) return std::nullopt;
  return positional.front();
}

}  // namespace sorvex::plugintool
