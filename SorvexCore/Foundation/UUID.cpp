/*
 * Makes, reads and writes 128-bit identifiers held as sixteen bytes in text order. Random ones are
 * filled first and then stamped with the version and variant bits, which the fill would otherwise
 * overwrite. Formatting writes the same hyphen layout that parsing demands, so what is written
 * reads back equal.
 */
#include "SorvexCore/Foundation/UUID.h"

#include <span>

#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Platform/RandomBytes.h"

namespace sorvex {

namespace {

constexpr std::size_t kUUIDTextLength = 36;

bool isHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID UUID::random() {
  UUID uuid;
  fillRandomBytes(std::as_writable_bytes(std::span(uuid.bytes)));
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != kUUIDTextLength) return std::nullopt;
  UUID uuid;
  std::size_t byte = 0;
  // The groups between hyphens have even lengths, so `index + 1` never meets a hyphen position or
  // the end. The 36 characters less 4 hyphens leave 32 digits, which fill the 16 bytes exactly.
  for (std::size_t index = 0; index < text.size();) {
    if (isHyphenPosition(index)) {
      if (text[index] != '-') return std::nullopt;
      ++index;
      continue;
    }
    int high = hexDigitValue(text[index]);
    int low = hexDigitValue(text[index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    index += 2;
  }
  return uuid;
}

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kUUIDTextLength);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    // These count bytes, not characters: 4 bytes are 8 digits, hence the first hyphen at text
    // position 8.
    if (index == 4 || index == 6 || index == 8 || index == 10) text.push_back('-');
    text.push_back(kDigits[bytes[index] >> 4]);
    text.push_back(kDigits[bytes[index] & 0x0F]);
  }
  return text;
}

std::size_t UUID::hash() const {
  std::size_t seed = 0;
  for (auto byte : bytes) hashCombine(seed, byte);
  return seed;
}

}  // namespace sorvex
