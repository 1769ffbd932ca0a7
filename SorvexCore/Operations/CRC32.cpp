/*
 * Advances a CRC-32 register over a buffer by one of two paths that give the same result. The
 * table path takes eight bytes per step and finishes byte by byte; the fold path shrinks the data
 * to 16 bytes with carry-less multiplies and lets the tables finish. The functions take and return
 * the raw register, so a message can be fed in pieces; only value() complements it.
 */
#include "SorvexCore/Operations/CRC32.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORVEX_CRC32_FOLD 1
#endif

namespace sorvex {

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k] advances a byte that has k more bytes after it.
const Tables& tables() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static const Tables built = [] {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t entry = i;
      // Bits leave at the low end because the polynomial is reflected. For i = 128, seven shifts
      // give 1 and the eighth step gives 0xEDB88320.
      for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
      t[0][i] = entry;
    }
    for (std::size_t k = 1; k < 8; ++k) {
      // Pushes the previous table's entry through one more zero byte.
      for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  return built;
}

std::uint32_t byTable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  const Tables& t = tables();
  // The word lookups need the first byte in the low bits; on other byte orders the loop at the end
  // handles everything.
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; n -= 8, p += 8) {
      std::uint32_t low;
      std::uint32_t high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + 4, 4);
      // The register overlaps only the first four bytes, so high is used as read.
      low ^= crc;
      // The first byte has seven more after it and uses t[7]; the last has none and uses t[0].
      crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef SORVEX_CRC32_FOLD

// Folding constants of the reflected polynomial: x^(k) mod P for the distances of four lanes
// (512 bits) and of one lane (128 bits), each pair as (low, high) multiplier.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants, __m128i data) {
  // Selector 0x00 multiplies the two low halves, 0x11 the two high halves.
  __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

__attribute__((target("pclmul,sse2"))) std::uint32_t byFold(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  // The four lanes need 64 bytes to start with, and advanceByFold can be called with fewer.
  if (n < 64) return byTable(crc, p, n);
  const __m128i fourLanes = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i oneLane = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

  // The incoming register goes into the first four bytes, as in the table path.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  // With 200 bytes, 64 fill the lanes, two rounds take 128, and the last 8 are left to the tables.
  for (; n >= 64; n -= 64, p += 64) {
    x0 = fold(x0, fourLanes, load(p));
    x1 = fold(x1, fourLanes, load(p + 16));
    x2 = fold(x2, fourLanes, load(p + 32));
    x3 = fold(x3, fourLanes, load(p + 48));
  }
  // Lanes merge in message order, each fold carrying x0 forward 16 bytes onto the next lane.
  x0 = fold(x0, oneLane, x1);
  x0 = fold(x0, oneLane, x2);
  x0 = fold(x0, oneLane, x3);
  for (; n >= 16; n -= 16, p += 16) x0 = fold(x0, oneLane, load(p));

  // The 128 folded bits stand for everything read so far as a message read from a zero register.
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  // Starts from 0 because the incoming register is already mixed into x0.
  return byTable(byTable(0, rest, sizeof rest), p, n);
}

bool detectFold() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

#endif

const unsigned char* bytesOf(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Below this the setup of the fold costs more than it saves.
constexpr std::size_t kFoldThreshold = 128;

}  // namespace

std::string CRC32::hex() const {
  // Eight digits and the terminator; leading zeros are kept, so 0x1f gives "0000001f".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value()));
  return std::string(text, 8);
}

bool CRC32::foldAvailable() {
#ifdef SORVEX_CRC32_FOLD
  static const bool available = detectFold();
  return available;
#else
  return false;
#endif
}

std::uint32_t CRC32::advanceByTable(std::uint32_t crc, std::span<const std::byte> bytes) {
  if (bytes.empty()) return crc;
  return byTable(crc, bytesOf(bytes), bytes.size());
}

std::uint32_t CRC32::advanceByFold(std::uint32_t crc, std::span<const std::byte> bytes) {
#ifdef SORVEX_CRC32_FOLD
  if (bytes.empty()) return crc;
  return byFold(crc, bytesOf(bytes), bytes.size());
#else
  return advanceByTable(crc, bytes);
#endif
}

std::uint32_t CRC32::advance(std::uint32_t crc, std::span<const std::byte> bytes) {
  // The processor check must come before the fold, whose instructions would fault where they are
  // not supported.
  if (bytes.size() >= kFoldThreshold && foldAvailable()) return advanceByFold(crc, bytes);
  return advanceByTable(crc, bytes);
}

}  // namespace sorvex
