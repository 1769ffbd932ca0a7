/*
 * Ties each checksum algorithm to its texts and digest length, in both directions. The forward
 * functions are plain switches; the reverse lookups walk kAlgorithms and compare with what the
 * forward functions return, so a changed text or length needs changing in one place. Names typed
 * with hyphens or as an alias are normalized first and then go through the raw-value lookup, which
 * the JSON reader uses directly.
 */
#include "SorvexCore/Operations/ChecksumAlgorithm.h"

#include <array>
#include <string>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {
// An algorithm absent from this array would be missing from allCases and found by no reverse
// lookup, even if the switches below know it.
constexpr std::array kAlgorithms{ChecksumAlgorithm::md5, ChecksumAlgorithm::sha1, ChecksumAlgorithm::sha256,
                                 ChecksumAlgorithm::crc32};
}

std::string_view rawValue(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::md5: return "md5";
    case ChecksumAlgorithm::sha1: return "sha1";
    case ChecksumAlgorithm::sha256: return "sha256";
    case ChecksumAlgorithm::crc32: return "crc32";
  }
  return "md5";
}

template <>
std::optional<ChecksumAlgorithm> fromRaw<ChecksumAlgorithm>(std::string_view raw) {
  for (ChecksumAlgorithm algorithm : kAlgorithms) {
    if (rawValue(algorithm) == raw) return algorithm;
  }
  return std::nullopt;
}

template <>
std::span<const ChecksumAlgorithm> allCases<ChecksumAlgorithm>() {
  return kAlgorithms;
}

std::string_view displayName(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::md5: return "MD5";
    case ChecksumAlgorithm::sha1: return "SHA-1";
    case ChecksumAlgorithm::sha256: return "SHA-256";
    case ChecksumAlgorithm::crc32: return "CRC32";
  }
  return "MD5";
}

std::string_view fileExtension(ChecksumAlgorithm algorithm) {
  return algorithm == ChecksumAlgorithm::crc32 ? "sfv" : rawValue(algorithm);
}

std::size_t hexLength(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::md5: return 32;
    case ChecksumAlgorithm::sha1: return 40;
    case ChecksumAlgorithm::sha256: return 64;
    case ChecksumAlgorithm::crc32: return 8;
  }
  return 0;
}

namespace checksumAlgorithm {

std::optional<ChecksumAlgorithm> fromFileExtension(std::string_view extension) {
  std::string lower = unicode::lowercased(extension);
  for (ChecksumAlgorithm algorithm : kAlgorithms) {
    if (fileExtension(algorithm) == lower) return algorithm;
  }
  return std::nullopt;
}

std::optional<ChecksumAlgorithm> fromName(std::string_view name) {
  std::string key = unicode::lowercased(name);
  // "SHA-256" becomes "sha256" and "CRC-32" becomes "crc32", which are raw values; only the
  // aliases below need a test of their own.
  std::erase(key, '-');
  if (key == "crc" || key == "sfv") return ChecksumAlgorithm::crc32;
  return fromRaw<ChecksumAlgorithm>(key);
}

std::optional<ChecksumAlgorithm> guess(std::size_t length) {
  for (ChecksumAlgorithm algorithm : kAlgorithms) {
    // The four lengths differ, so at most one algorithm matches: 40 gives sha1, and 41 gives
    // nothing.
    if (hexLength(algorithm) == length) return algorithm;
  }
  return std::nullopt;
}

}  // namespace checksumAlgorithm

void to_json(nlohmann::json& node, ChecksumAlgorithm algorithm) { node = std::string(rawValue(algorithm)); }

void from_json(const nlohmann::json& node, ChecksumAlgorithm& algorithm) {
  std::string raw = decoding::value<std::string>(node);
  auto found = fromRaw<ChecksumAlgorithm>(raw);
  // The dereference below relies on this call not returning.
  if (!found) decoding::invalidRawValue("ChecksumAlgorithm", raw);
  algorithm = *found;
}

}  // namespace sorvex
