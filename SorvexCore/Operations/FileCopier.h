#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/OperationError.h"
#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// Copies one non-folder item for the copy and move steps, feeding byte progress into the
// operation and honouring its pause and cancel in the middle of the data.
struct FileCopier {
  // What the copy has told the operation so far.
  struct Context {
    FileOperation& operation;
    std::int64_t reported = 0;
    std::optional<OperationError> failed;
  };

  // Copies to the free name `to`. Nothing appears under `to` unless the copy is whole, and
  // every copied item adds exactly its size to the progress: `source`'s, as the caller just read
  // it (none when it could not be read). `sourceGoes` for a move's copy (FileManager::copyItem).
  // Returns the object copied, as it was when the copy began.
  static std::expected<CopiedObject, OperationError> copyFile(FileManager& fileManager, const Place& from,
                                                              const Place& to, const std::optional<ItemStatus>& source,
                                                              FileOperation& operation, bool sourceGoes);
  // Compares the copy with its source: regular files by SHA-256 (pausable between chunks), links
  // by their target text, other special files by kind alone. A mismatch or a cancel removes the
  // copy.
  static std::expected<void, OperationError> verifyCopy(FileManager& fileManager, const Place& from, const Place& copy,
                                                        FileOperation& operation);
  static OperationError verificationError(const std::filesystem::path& source) {
    return OperationError::verificationFailed(source);
  }

  static constexpr std::int64_t verificationChunk = 1'048'576;
};

}  // namespace sorvex
