#include "SorvexCore/Operations/Checksum.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "SorvexCore/Operations/ChecksumHasher.h"
#include "SorvexCore/Platform/FileIO.h"

namespace sorvex {

std::string ChecksumError::description() const {
  switch (kind) {
    case Kind::unreadable: return "Cannot read " + path.native();
    case Kind::cancelled: return "Cancelled";
    case Kind::system: return error.message;
  }
  return "Cancelled";
}

namespace {

// Reads `size` bytes' worth of chunks (and whatever the file grew by) through `read`, which
// answers the bytes stored, 0 at the end, or the failure. A chunk is read and handed to `body` a
// piece at a time: a piece small enough to stay in the processor's cache is hashed from there,
// where a whole chunk's copy would go out to memory and be read back. A short read ends a chunk.
template <class Read>
std::expected<void, ChecksumError> streamChunks(std::int64_t size, const Read& read, std::int64_t chunkSize,
                                                const Checksum::Progress& progress,
                                                const Checksum::CancelTest& isCancelled, const Checksum::Body& body) {
  if (isCancelled && isCancelled()) return std::unexpected(ChecksumError::cancelled());

  // One buffer for the whole file, no larger than the file needs: a job over many small files
  // should not map and fault in a buffer for each. One byte more than the size finds the end in
  // the same read count a full piece would.
  const auto chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(chunkSize, 1));
  const auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)) + 1;
  const auto capacity = static_cast<std::size_t>(
      std::min({std::max<std::uint64_t>(wanted, 4096), chunk, std::uint64_t{Checksum::pieceSize}}));
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
  for (;;) {
    std::uint64_t chunkBytes = 0;
    while (chunkBytes < chunk) {
      const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, chunk - chunkBytes));
      std::expected<std::size_t, SystemError> got = read(std::span(buffer.get(), asked));
      if (!got) return std::unexpected(ChecksumError::system(got.error()));
      if (*got == 0) break;
      body(std::span<const std::byte>(buffer.get(), *got));
      chunkBytes += *got;
      if (*got < asked) break;
    }
    if (chunkBytes == 0) break;
    if (progress) progress(static_cast<std::int64_t>(chunkBytes));
    if (isCancelled && isCancelled()) return std::unexpected(ChecksumError::cancelled());
  }
  return {};
}

}  // namespace

std::expected<void, ChecksumError> Checksum::stream(const std::filesystem::path& file, std::int64_t chunkSize,
                                                    const Progress& progress, const CancelTest& isCancelled,
                                                    const Body& body) {
  auto opened = ContentFile::open(file);
  if (!opened) return std::unexpected(ChecksumError::unreadable(file));
  return streamChunks(
      opened->size(), [&](std::span<std::byte> buffer) { return opened->read(buffer); }, chunkSize, progress,
      isCancelled, body);
}

std::expected<std::string, ChecksumError> Checksum::hash(const RegularFile& file, ChecksumAlgorithm algorithm,
                                                         std::int64_t chunkSize, const Progress& progress,
                                                         const CancelTest& isCancelled) {
  ChecksumHasher hasher(algorithm);
  std::int64_t offset = 0;
  auto read = [&](std::span<std::byte> buffer) -> std::expected<std::size_t, SystemError> {
    std::int64_t got = file.read(buffer.data(), static_cast<std::int64_t>(buffer.size()), offset);
    if (got < 0) return std::unexpected(SystemError::fromErrno(errno));
    offset += got;
    return static_cast<std::size_t>(got);
  };
  auto streamed = streamChunks(file.size(), read, chunkSize, progress, isCancelled,
                               [&](std::span<const std::byte> chunk) { hasher.update(chunk); });
  if (!streamed) return std::unexpected(streamed.error());
  return hasher.finalize();
}

std::expected<std::string, ChecksumError> Checksum::hash(const std::filesystem::path& file,
                                                         ChecksumAlgorithm algorithm, std::int64_t chunkSize,
                                                         const Progress& progress, const CancelTest& isCancelled) {
  ChecksumHasher hasher(algorithm);
  auto read = stream(file, chunkSize, progress, isCancelled,
                     [&](std::span<const std::byte> chunk) { hasher.update(chunk); });
  if (!read) return std::unexpected(read.error());
  return hasher.finalize();
}

std::expected<std::map<ChecksumAlgorithm, std::string>, ChecksumError> Checksum::hashes(
    const std::filesystem::path& file, std::span<const ChecksumAlgorithm> algorithms, std::int64_t chunkSize,
    const Progress& progress, const CancelTest& isCancelled) {
  std::vector<ChecksumHasher> hashers;
  hashers.reserve(algorithms.size());
  for (ChecksumAlgorithm algorithm : algorithms) hashers.emplace_back(algorithm);
  auto read = stream(file, chunkSize, progress, isCancelled, [&](std::span<const std::byte> chunk) {
    for (auto& hasher : hashers) hasher.update(chunk);
  });
  if (!read) return std::unexpected(read.error());
  std::map<ChecksumAlgorithm, std::string> digests;
  for (const auto& hasher : hashers) digests.emplace(hasher.algorithm(), hasher.finalize());
  return digests;
}

std::string Checksum::hashData(std::string_view data, ChecksumAlgorithm algorithm) {
  ChecksumHasher hasher(algorithm);
  hasher.update(data);
  return hasher.finalize();
}

}  // namespace sorvex
