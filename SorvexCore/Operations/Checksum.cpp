#include "SorvexCore/Operations/Checksum.h"

#include <algorithm>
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

std::expected<void, ChecksumError> Checksum::stream(const std::filesystem::path& file, std::int64_t chunkSize,
                                                    const Progress& progress, const CancelTest& isCancelled,
                                                    const Body& body) {
  auto opened = ContentFile::open(file);
  if (!opened) return std::unexpected(ChecksumError::unreadable(file));
  if (isCancelled && isCancelled()) return std::unexpected(ChecksumError::cancelled());

  // One buffer for the whole file, no larger than the file needs: a job over many small files
  // should not map and fault in a megabyte for each. One byte more than the size finds the end
  // in the same read count a full chunk would.
  auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 1));
  auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(opened->size(), 0)) + 1;
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, 4096), chunk));
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
  for (;;) {
    auto got = opened->read(std::span(buffer.get(), capacity));
    if (!got) return std::unexpected(ChecksumError::system(got.error()));
    if (*got == 0) break;
    body(std::span<const std::byte>(buffer.get(), *got));
    if (progress) progress(static_cast<std::int64_t>(*got));
    if (isCancelled && isCancelled()) return std::unexpected(ChecksumError::cancelled());
  }
  return {};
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
