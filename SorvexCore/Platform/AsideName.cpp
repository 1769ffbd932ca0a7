#include "SorvexCore/Platform/AsideName.h"

#include <algorithm>

#include "SorvexCore/Platform/HiddenTemporaryName.h"

namespace sorvex {

namespace {

constexpr std::string_view kAsidePrefix = ".sorvex-aside-";
constexpr std::size_t kAsideRandom = 6;
constexpr std::size_t kNameMax = 255;

}  // namespace

std::string asideName(std::string_view target) {
  // Unmarked: an old item under it may be the only one, and only its marked name says where it goes.
  const std::string plain = unmarkedHiddenName();
  std::string name = std::string(kAsidePrefix) + OwnerMark::current().text() + "-" + plain.substr(plain.size() - kAsideRandom) +
                     "." + std::string(target);
  if (name.size() > kNameMax || target.empty()) return plain;
  return name;
}

std::optional<Aside> Aside::of(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kAsidePrefix.size());
  // The mark is five fields joined by "-"; the random part follows the fifth "-".
  std::size_t at = 0;
  for (int dashes = 0; dashes < 5; ++dashes) {
    at = rest.find('-', at);
    if (at == std::string_view::npos) return std::nullopt;
    if (dashes < 4) ++at;
  }
  auto owner = OwnerMark::parse(rest.substr(0, at));
  if (!owner) return std::nullopt;
  const std::string_view tail = rest.substr(at + 1);
  if (tail.size() < kAsideRandom + 2 || tail[kAsideRandom] != '.') return std::nullopt;
  const std::string_view target = tail.substr(kAsideRandom + 1);
  if (target == "." || target == ".." || std::find(target.begin(), target.end(), '/') != target.end())
    return std::nullopt;
  return Aside{std::string(target), *owner};
}

}  // namespace sorvex
