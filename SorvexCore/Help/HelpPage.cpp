/*
 * Finds the image and page links of a help page by plain text search over its body, without
 * parsing the Markdown, and folds all of the page's fields into one hash value.
 */
#include "SorvexCore/Help/HelpPage.h"
#include "SorvexCore/Foundation/HashCombine.h"

#include <string_view>

namespace sorvex {
namespace {

// The length goes in first so that moving an item from one list to the next changes what is
// hashed.
void combineList(std::size_t& seed, const std::vector<std::string>& list) {
  hashCombine(seed, list.size());
  for (const auto& item : list) hashCombine(seed, std::hash<std::string>{}(item));
}

}  // namespace

std::vector<std::string> HelpPage::imageReferences() const {
  constexpr std::string_view marker = "](images/";
  std::vector<std::string> result;
  for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    at += marker.size();
    std::size_t close = body.find(')', at);
    // Without a ")" here, no later marker can have one either.
    if (close == std::string::npos) break;
    result.push_back("images/" + body.substr(at, close - at));
  }
  return result;
}

std::vector<std::string> HelpPage::helpLinks() const {
  constexpr std::string_view marker = "](help:";
  std::vector<std::string> result;
  for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    at += marker.size();
    // Stops at an anchor too: "](help:copy#queue)" gives "copy".
    std::size_t close = body.find_first_of(")#", at);
    if (close == std::string::npos) break;
    result.push_back(body.substr(at, close - at));
  }
  return result;
}

std::size_t HelpPage::hash() const {
  std::size_t seed = 0;
  std::hash<std::string> text;
  hashCombine(seed, text(id));
  hashCombine(seed, text(title));
  hashCombine(seed, text(section));
  hashCombine(seed, std::hash<std::int64_t>{}(order));
  combineList(seed, elements);
  combineList(seed, commands);
  combineList(seed, keywords);
  hashCombine(seed, text(body));
  // Presence is mixed in separately, so no module and an empty name feed different values.
  hashCombine(seed, module ? 1 : 0);
  if (module) hashCombine(seed, text(*module));
  return seed;
}

}  // namespace sorvex
