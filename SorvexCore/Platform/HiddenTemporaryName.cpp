/*
 * Builds hidden names from a fixed prefix, an optional maker's mark and random hex digits, and
 * reads the mark back out of such a name.
 */
#include "SorvexCore/Platform/HiddenTemporaryName.h"

#include <cstdio>
#include <random>

namespace sorvex {

namespace {

constexpr std::string_view kHiddenPrefix = ".sorvex-copy-";
constexpr std::size_t kHiddenRandom = 16;

std::string randomHex() {
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char digits[kHiddenRandom + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generator()));
  return digits;
}

}  // namespace

std::string hiddenTemporaryName() {
  return std::string(kHiddenPrefix) + OwnerMark::current().text() + "-" + randomHex();
}

std::string unmarkedHiddenName() { return std::string(kHiddenPrefix) + randomHex(); }

std::optional<OwnerMark> hiddenTemporaryMaker(std::string_view name) {
  // The prefix's 13 characters, 16 digits, the dash and at least one character of mark make 31; an
  // unmarked name has 29 and stops here.
  if (!name.starts_with(kHiddenPrefix) || name.size() < kHiddenPrefix.size() + kHiddenRandom + 2) return std::nullopt;
  const std::string_view random = name.substr(name.size() - kHiddenRandom);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos || name[name.size() - kHiddenRandom - 1] != '-')
    return std::nullopt;
  return OwnerMark::parse(name.substr(kHiddenPrefix.size(), name.size() - kHiddenPrefix.size() - kHiddenRandom - 1));
}

}  // namespace sorvex
