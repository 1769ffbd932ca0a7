#include "SorvexCore/Operations/FileCopier.h"

#include <sys/stat.h>

#include "SorvexCore/Operations/Checksum.h"
#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

std::expected<void, OperationError> FileCopier::copyFile(FileManager& fileManager, const Place& from, const Place& to,
                                                         std::int64_t size, FileOperation& operation) {
  Context context{operation};
  auto copied = fileManager.copyItem(from, to, [&](std::int64_t bytes) {
    context.reported += bytes;
    operation.addBytes(bytes);
    if (auto waited = operation.waitWhilePaused(); !waited) {
      context.failed = waited.error();
      return false;
    }
    return true;
  });
  if (!copied) {
    if (context.failed) return std::unexpected(*context.failed);
    return std::unexpected(OperationError::system(copied.error(), from.path()));
  }
  // A clone reports its data at once or not at all, a link none: the item's size is what counts.
  if (context.reported < size) operation.addBytes(size - context.reported);
  return {};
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
  auto digest = [&](const Place& file) -> std::expected<std::string, OperationError> {
    auto opened = fileManager.openForReading(file);
    if (!opened) return std::unexpected(OperationError::system(opened.error(), file.path()));
    auto hashed = Checksum::hash(*opened, ChecksumAlgorithm::sha256, verificationChunk, {}, isCancelled);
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
  auto first = digest(from);
  if (!first) return std::unexpected(first.error());
  auto second = digest(copy);
  if (!second) return std::unexpected(second.error());
  if (*first != *second) return mismatch();
  return {};
}

}  // namespace sorvex
