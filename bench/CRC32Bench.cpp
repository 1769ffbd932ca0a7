// CRC-32 in memory over a 1 GiB buffer: the fold, the slice-by-8 tables and zlib's crc32().

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "SorvexCore/Operations/CRC32.h"

namespace {

// Times three ways of computing CRC-32 over one shared pseudo-random buffer, so their
// bytes-per-second figures compare directly. Each benchmark fetches the buffer before its loop,
// which keeps the fill, done once on first use, out of the timing. The size must stay a multiple
// of 8, since the fill writes whole 8-byte words, and below 4 GiB for zlib's length type.
constexpr std::size_t kSize = std::size_t(1) << 30;

const std::vector<std::byte>& buffer() {
  static const std::vector<std::byte> data = [] {
    std::vector<std::byte> bytes(kSize);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < kSize; i += 8) {
      std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
  }();
  return data;
}

void finish(benchmark::State& state) { state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize)); }

void BM_CRC32Fold(benchmark::State& state) {
  // Checked before buffer(), so a processor without the instruction skips this case without
  // filling 1 GiB for it.
  if (!sorvex::CRC32::foldAvailable()) {
    state.SkipWithError("no carry-less multiply on this processor");
    return;
  }
  const auto& data = buffer();
  // Starts from all ones, the initial CRC-32 register; zlib's crc32() does that inversion itself,
  // so its case starts from 0.
  for (auto _ : state) benchmark::DoNotOptimize(sorvex::CRC32::advanceByFold(0xFFFFFFFF, data));
  finish(state);
}

void BM_CRC32Table(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(sorvex::CRC32::advanceByTable(0xFFFFFFFF, data));
  finish(state);
}

void BM_ZlibCRC32(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    uLong crc = ::crc32(0, nullptr, 0);
    // zlib takes at most 4 GiB - 1 per call; one 1 GiB call fits.
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  finish(state);
}

BENCHMARK(BM_CRC32Fold)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CRC32Table)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ZlibCRC32)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
