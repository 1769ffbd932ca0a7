#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Operations/ChecksumAlgorithm.h"
#include "SorvexCore/Platform/RegularFile.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// Why hashing a file stopped.
struct ChecksumError {
  enum class Kind {
    unreadable,  // the file could not be opened, or is not a regular file; `path` names it
    cancelled,   // the caller's cancellation test answered true
    system,      // a read failed: the system's error, passed on unchanged
  };
  Kind kind = Kind::cancelled;
  std::filesystem::path path;
  SystemError error;

  static ChecksumError unreadable(std::filesystem::path path) { return {Kind::unreadable, std::move(path), {}}; }
  static ChecksumError cancelled() { return {Kind::cancelled, {}, {}}; }
  static ChecksumError system(SystemError error) { return {Kind::system, {}, std::move(error)}; }

  // "Cannot read <path>", "Cancelled", or the system's text ("Input/output error").
  std::string description() const;
  friend bool operator==(const ChecksumError&, const ChecksumError&) = default;
};

// Hashing of files in chunks, with progress and cancellation. Synchronous: callbacks run on the
// caller's thread.
struct Checksum {
  // Every hashing of a file reads it in chunks of this size.
  static constexpr std::int64_t chunkSize = 1'048'576;
  // The most of a chunk read at once: a piece is hashed while it is still in the processor's cache.
  static constexpr std::size_t pieceSize = 131'072;

  using Progress = std::function<void(std::int64_t chunkBytes)>;
  using CancelTest = std::function<bool()>;
  using Body = std::function<void(std::span<const std::byte> chunk)>;

  static std::expected<std::string, ChecksumError> hash(const std::filesystem::path& file, ChecksumAlgorithm algorithm,
                                                        std::int64_t chunkSize = Checksum::chunkSize,
                                                        const Progress& progress = {},
                                                        const CancelTest& isCancelled = {});
  // The same for a file the caller has opened (and chosen how: never through a link, say).
  static std::expected<std::string, ChecksumError> hash(const RegularFile& file, ChecksumAlgorithm algorithm,
                                                        std::int64_t chunkSize = Checksum::chunkSize,
                                                        const Progress& progress = {},
                                                        const CancelTest& isCancelled = {});
  // One read of the file for several algorithms, each listed once; an empty list still reads it.
  static std::expected<std::map<ChecksumAlgorithm, std::string>, ChecksumError> hashes(
      const std::filesystem::path& file, std::span<const ChecksumAlgorithm> algorithms,
      std::int64_t chunkSize = Checksum::chunkSize, const Progress& progress = {}, const CancelTest& isCancelled = {});
  // The digest of bytes in memory.
  static std::string hashData(std::string_view data, ChecksumAlgorithm algorithm);

  // The reading loop: only a regular file is read (links followed); `isCancelled` is asked
  // before the first chunk and after every chunk, `progress` gets each chunk's size after `body`
  // has had its bytes, in order, in pieces of at most pieceSize. n chunks ask isCancelled n + 1
  // times and call progress n times.
  static std::expected<void, ChecksumError> stream(const std::filesystem::path& file, std::int64_t chunkSize,
                                                   const Progress& progress, const CancelTest& isCancelled,
                                                   const Body& body);
};

}  // namespace sorvex
