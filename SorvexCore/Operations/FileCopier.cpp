#include "SorvexCore/Operations/FileCopier.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "SorvexCore/Operations/Checksum.h"
#include "SorvexCore/Operations/ChecksumHasher.h"
#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

namespace {

constexpr std::int64_t kBlock = 4096;

bool allZero(const std::byte* bytes, std::int64_t length) {
  static constexpr std::byte zeros[kBlock] = {};
  return std::memcmp(bytes, zeros, static_cast<std::size_t>(length)) == 0;
}

// The SHA-256 comparison for a file with holes, without reading them: the digest of the blocks that
// hold more than zeros, the digest of where the runs of zero blocks lie, and the size. Equal
// contents give equal texts wherever either file keeps holes, and a gigabyte of hole reads nothing.
std::expected<std::string, ChecksumError> holeSkippingDigest(const RegularFile& file, std::int64_t chunkSize,
                                                             const Checksum::CancelTest& isCancelled) {
  ChecksumHasher data(ChecksumAlgorithm::sha256);
  ChecksumHasher zeroRuns(ChecksumAlgorithm::sha256);
  std::int64_t runStart = -1;
  std::int64_t runEnd = -1;
  auto flush = [&] {
    if (runStart < 0) return;
    const std::int64_t run[2] = {runStart, runEnd};
    zeroRuns.update(std::as_bytes(std::span(run)));
    runStart = -1;
  };
  auto zeroBlocks = [&](std::int64_t first, std::int64_t end) {
    if (first >= end) return;
    if (runStart >= 0 && runEnd == first) {
      runEnd = end;
      return;
    }
    flush();
    runStart = first;
    runEnd = end;
  };
  const std::int64_t size = file.size();
  std::int64_t blocks = (size + kBlock - 1) / kBlock;
  const std::int64_t perChunk = std::max<std::int64_t>(chunkSize / kBlock, 1);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(perChunk * kBlock));
  for (std::int64_t block = 0; block < blocks;) {
    if (isCancelled && isCancelled()) return std::unexpected(ChecksumError::cancelled());
    auto extent = file.dataFrom(block * kBlock);
    // Blocks wholly inside the hole before the extent are zeros, unread.
    const std::int64_t firstData = extent ? std::min(blocks, std::max(block, extent->start / kBlock)) : blocks;
    zeroBlocks(block, firstData);
    block = firstData;
    if (!extent) break;
    const std::int64_t dataEnd = std::min(std::max(extent->end, extent->start + 1), size);
    const std::int64_t lastData = std::min(blocks, (dataEnd + kBlock - 1) / kBlock);
    while (block < lastData) {
      const std::int64_t offset = block * kBlock;
      const std::int64_t length = std::min(std::min(lastData - block, perChunk) * kBlock, size - offset);
      std::int64_t got = 0;
      while (got < length) {
        std::int64_t read = file.read(buffer.get() + got, length - got, offset + got);
        if (read < 0) return std::unexpected(ChecksumError::system(SystemError::fromErrno(errno)));
        if (read == 0) break;
        got += read;
      }
      for (std::int64_t at = 0; at < got; at += kBlock) {
        const std::int64_t part = std::min(kBlock, got - at);
        if (allZero(buffer.get() + at, part)) {
          zeroBlocks(block + at / kBlock, block + at / kBlock + 1);
        } else {
          data.update(std::span<const std::byte>(buffer.get() + at, static_cast<std::size_t>(part)));
        }
      }
      if (got < length) {  // shorter than when it was opened: that is where it ends
        blocks = block + (got + kBlock - 1) / kBlock;
        break;
      }
      block += length / kBlock + (length % kBlock != 0);
      if (isCancelled && isCancelled()) return std::unexpected(ChecksumError::cancelled());
    }
  }
  flush();
  return data.finalize() + zeroRuns.finalize() + std::to_string(size);
}

}  // namespace

std::expected<CopiedObject, OperationError> FileCopier::copyFile(FileManager& fileManager, const Place& from,
                                                                 const Place& to,
                                                                 const std::optional<ItemStatus>& source,
                                                                 FileOperation& operation, bool sourceGoes) {
  const std::int64_t size = source ? source->status.size : 0;
  Context context{operation};
  auto copied = fileManager.copyItem(from, to, [&](std::int64_t bytes) {
    context.reported += bytes;
    operation.addBytes(bytes);
    if (auto waited = operation.waitWhilePaused(); !waited) {
      context.failed = waited.error();
      return false;
    }
    return true;
  }, source && source->isRegular(), sourceGoes);
  if (!copied) {
    if (context.failed) return std::unexpected(*context.failed);
    return std::unexpected(OperationError::system(copied.error(), from.path()));
  }
  // A clone reports its data at once or not at all, a link none: the item's size is what counts.
  if (context.reported < size) operation.addBytes(size - context.reported);
  return std::move(*copied);
}

std::expected<void, OperationError> FileCopier::verifyCopy(FileManager& fileManager, const Place& from,
                                                           const Place& copy, FileOperation& operation) {
  auto source = fileManager.status(from);
  if (!source) return std::unexpected(OperationError::system(source.error(), from.path()));
  auto made = fileManager.status(copy);
  if (!made) return std::unexpected(OperationError::system(made.error(), copy.path()));
  auto mismatch = [&] {
    (void)fileManager.removeItem(copy);
    return std::unexpected(verificationError(from.path()));
  };
  if ((source->status.mode & S_IFMT) != (made->status.mode & S_IFMT)) return mismatch();
  if (source->isSymlink()) {
    // A link is its target text; following it would fail on a dangling one and read another file.
    auto first = fileManager.linkTarget(from);
    if (!first) return std::unexpected(OperationError::system(first.error(), from.path()));
    auto second = fileManager.linkTarget(copy);
    if (!second || *first != *second) return mismatch();
    return {};
  }
  if (!source->isRegular()) return {};  // FIFOs and devices are never opened

  auto isCancelled = [&operation] { return !operation.waitWhilePaused(); };
  auto original = fileManager.openForReading(from);
  if (!original) return std::unexpected(OperationError::system(original.error(), from.path()));
  auto copied = fileManager.openForReading(copy);
  if (!copied) return std::unexpected(OperationError::system(copied.error(), copy.path()));
  // Both files are read the same way, so a copy that keeps holes its source lacks (or the other way
  // round) still compares equal.
  const bool skipHoles = original->isSparse() || copied->isSparse();
  auto digest = [&](const RegularFile& opened, const Place& file) -> std::expected<std::string, OperationError> {
    auto hashed = skipHoles ? holeSkippingDigest(opened, verificationChunk, isCancelled)
                            : Checksum::hash(opened, ChecksumAlgorithm::sha256, verificationChunk, {}, isCancelled);
    if (hashed) return *hashed;
    if (hashed.error().kind == ChecksumError::Kind::cancelled) {
      (void)fileManager.removeItem(copy);
      return std::unexpected(OperationError::cancelled());
    }
    if (hashed.error().kind == ChecksumError::Kind::system)
      return std::unexpected(OperationError::system(hashed.error().error.code, file.path()));
    return std::unexpected(
        OperationError::custom(OperationError::Domain::posix, EINVAL, file.path(), hashed.error().description()));
  };
  auto first = digest(*original, from);
  if (!first) return std::unexpected(first.error());
  auto second = digest(*copied, copy);
  if (!second) return std::unexpected(second.error());
  if (*first != *second) return mismatch();
  return {};
}

}  // namespace sorvex
