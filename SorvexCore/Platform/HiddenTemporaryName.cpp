#include "SorvexCore/Platform/HiddenTemporaryName.h"

#include <cstdio>
#include <random>

namespace sorvex {

namespace {

constexpr std::string_view kPrefix = ".sorvex-copy-";
constexpr std::size_t kRandom = 16;

std::string randomHex() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char digits[kRandom + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generator()));
  return digits;
}

}  // namespace

std::string hiddenTemporaryName() {
  return std::string(kPrefix) + OwnerMark::current().text() + "-" + randomHex();
}

std::string unmarkedHiddenName() { return std::string(kPrefix) + randomHex(); }

std::optional<OwnerMark> hiddenTemporaryMaker(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kRandom + 2) return std::nullopt;
  const std::string_view random = name.substr(name.size() - kRandom);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos || name[name.size() - kRandom - 1] != '-')
    return std::nullopt;
  return OwnerMark::parse(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kRandom - 1));
}

}  // namespace sorvex
