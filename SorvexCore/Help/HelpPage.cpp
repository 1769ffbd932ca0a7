#include "SorvexCore/Help/HelpPage.h"

#include <string_view>

namespace sorvex {
namespace {

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

void combineList(std::size_t& seed, const std::vector<std::string>& list) {
  combine(seed, list.size());
  for (const auto& item : list) combine(seed, std::hash<std::string>{}(item));
}

}  // namespace

std::vector<std::string> HelpPage::imageReferences() const {
  constexpr std::string_view marker = "](images/";
  std::vector<std::string> result;
  for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    at += marker.size();
    std::size_t close = body.find(')', at);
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
    std::size_t close = body.find_first_of(")#", at);
    if (close == std::string::npos) break;
    result.push_back(body.substr(at, close - at));
  }
  return result;
}

std::size_t HelpPage::hash() const {
  std::size_t seed = 0;
  std::hash<std::string> text;
  combine(seed, text(id));
  combine(seed, text(title));
  combine(seed, text(section));
  combine(seed, std::hash<std::int64_t>{}(order));
  combineList(seed, elements);
  combineList(seed, commands);
  combineList(seed, keywords);
  combine(seed, text(body));
  combine(seed, module ? 1 : 0);
  if (module) combine(seed, text(*module));
  return seed;
}

}  // namespace sorvex
