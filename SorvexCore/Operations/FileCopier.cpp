#include "SorvexCore/Operations/FileCopier.h"

#include <sys/stat.h>

#include "SorvexCore/Operations/Checksum.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/PathResolution.h"

namespace sorvex {

std::expected<void, OperationError> FileCopier::copyFile(FileManager& fileManager, const std::filesystem::path& from,
                                                         const std::filesystem::path& to, std::int64_t size,
                                                         FileOperation& operation) {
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
    return std::unexpected(OperationError::system(copied.error(), from));
  }
  // A clone reports its data at once or not at all, a link none: the item's size is what counts.
  if (context.reported < size) operation.addBytes(size - context.reported);
  return {};
}

std::expected<void, OperationError> FileCopier::verifyCopy(FileManager& fileManager, const std::filesystem::path& from,
                                                           const std::filesystem::path& copy,
                                                           FileOperation& operation) {
  auto source = fileManager.status(from);
  if (!source) return std::unexpected(OperationError::system(source.error(), from));
  auto made = fileManager.status(copy);
  if (!made) return std::unexpected(OperationError::system(made.error(), copy));
  auto mismatch = [&] {
    (void)fileManager.removeItem(copy);
    return std::unexpected(verificationError(from));
  };
  if ((source->status.mode & S_IFMT) != (made->status.mode & S_IFMT)) return mismatch();
  if (source->isSymlink()) {
    // A link is its target text; following it would fail on a dangling one and read another file.
    if (symbolicLinkDestination(from.native()) != symbolicLinkDestination(copy.native())) return mismatch();
    return {};
  }
  if (!source->isRegular()) return {};  // FIFOs and devices are never opened

  auto isCancelled = [&operation] { return !operation.waitWhilePaused(); };
  auto digest = [&](const std::filesystem::path& file) -> std::expected<std::string, OperationError> {
    auto hashed = Checksum::hash(file, ChecksumAlgorithm::sha256, verificationChunk, {}, isCancelled);
    if (hashed) return *hashed;
    if (hashed.error().kind == ChecksumError::Kind::cancelled) {
      (void)fileManager.removeItem(copy);
      return std::unexpected(OperationError::cancelled());
    }
    if (hashed.error().kind == ChecksumError::Kind::system)
      return std::unexpected(OperationError::system(hashed.error().error.code, file));
    return std::unexpected(OperationError::custom(OperationError::Domain::posix, EINVAL, file, hashed.error().description()));
  };
  auto first = digest(from);
  if (!first) return std::unexpected(first.error());
  auto second = digest(copy);
  if (!second) return std::unexpected(second.error());
  if (*first != *second) return mismatch();
  return {};
}

}  // namespace sorvex
