#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvex {

// The CRC-32 of IEEE 802.3, zlib and SFV files: polynomial 0x04C11DB7 reflected, register
// starting at 0xFFFFFFFF, value complemented. Long buffers are folded with carry-less multiplies
// where the processor has them; everything else goes through slice-by-8 tables built once.
struct CRC32 {
  std::uint32_t crc = 0xFFFFFFFF;  // the running register

  void update(std::span<const std::byte> bytes) { crc = advance(crc, bytes); }
  void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  std::uint32_t value() const { return ~crc; }
  // "%08x" of the value.
  std::string hex() const;

  // The register after `bytes`, by the fastest path this processor has.
  static std::uint32_t advance(std::uint32_t crc, std::span<const std::byte> bytes);
  // The two paths on their own, for tests and benchmarks. The fold needs foldAvailable().
  static std::uint32_t advanceByTable(std::uint32_t crc, std::span<const std::byte> bytes);
  static std::uint32_t advanceByFold(std::uint32_t crc, std::span<const std::byte> bytes);
  static bool foldAvailable();
};

}  // namespace sorvex
