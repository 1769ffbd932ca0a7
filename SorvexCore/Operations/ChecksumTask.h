#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SorvexCore/Operations/Checksum.h"
#include "SorvexCore/Operations/ChecksumAlgorithm.h"
#include "SorvexCore/Operations/ChecksumFile.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// The result of checking one list entry against its file.
struct ChecksumVerification {
  enum class Kind {
    failed,      // hashed, and the digest differs; `detail` is the digest found
    unreadable,  // it exists but could not be hashed; `detail` is the error's text
    ok,
    missing,  // nothing exists at the path (links followed), or it is a folder
  };
  Kind kind = Kind::ok;
  std::string detail;

  static ChecksumVerification failed(std::string actual) { return {Kind::failed, std::move(actual)}; }
  static ChecksumVerification unreadable(std::string description) { return {Kind::unreadable, std::move(description)}; }
  static ChecksumVerification ok() { return {Kind::ok, {}}; }
  static ChecksumVerification missing() { return {Kind::missing, {}}; }

  // "FAILED", "Unreadable", "OK", "Missing".
  std::string_view label() const;
  bool isOK() const { return kind == Kind::ok; }
  friend bool operator==(const ChecksumVerification&, const ChecksumVerification&) = default;
};

// The checksum jobs over a selection: collect the files, compute their digests, verify a list.
// Synchronous; callbacks run on the calling thread.
struct ChecksumTask {
  struct Item {
    std::filesystem::path url;
    std::string name;        // the name written into a list, relative to the base folder
    std::int64_t size = 0;  // at collection time; 0 when unknown
    friend bool operator==(const Item&, const Item&) = default;
  };

  struct Result {
    std::string name;
    std::filesystem::path url;
    std::optional<std::string> hash;   // on success
    std::optional<std::string> error;  // on failure: the error's text
    friend bool operator==(const Result&, const Result&) = default;
  };

  struct Progress {
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    std::int64_t filesDone = 0;
    std::int64_t filesTotal = 0;
    std::string current;  // the file being hashed, or the last one; "" before the first

    // Bytes when any are known, else files; not clamped (files may grow after collection).
    double fraction() const;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  struct VerifyResult {
    ChecksumEntry entry;
    std::filesystem::path url;  // the list's folder with the entry's name appended
    ChecksumVerification status;
    friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
  };

  using ProgressHandler = std::function<void(const Progress&)>;
  using CancelTest = std::function<bool()>;

  // Lists are read up to this many bytes.
  static constexpr std::int64_t listByteLimit = 16'777'216;

  // The selection as a flat list of regular files: folders are walked (links never followed, hidden
  // files included) and each folder's files sorted by name in the localized standard order;
  // selected links, devices and FIFOs give nothing. Only cancellation fails it.
  static std::expected<std::vector<Item>, ChecksumError> collect(std::span<const std::filesystem::path> selection,
                                                                 const std::filesystem::path& base,
                                                                 const CancelTest& isCancelled);
  // Hashes each item; a file that fails becomes a Result with the error's text. Only cancellation
  // fails it.
  static std::expected<std::vector<Result>, ChecksumError> compute(std::span<const Item> items,
                                                                   ChecksumAlgorithm algorithm,
                                                                   const ProgressHandler& progress,
                                                                   const CancelTest& isCancelled);
  // Checks every entry of the list against the file beside it. Fails on cancellation, or with the
  // system's error (kind `system`) when the list itself cannot be read.
  static std::expected<std::vector<VerifyResult>, ChecksumError> verify(const std::filesystem::path& list,
                                                                        const ProgressHandler& progress,
                                                                        const CancelTest& isCancelled);
  // The entries of a list file, read up to maxBytes (a longer list is cut there). Only a regular
  // file is read; the system's error passes on unchanged.
  static std::expected<std::vector<ChecksumEntry>, SystemError> entries(const std::filesystem::path& list,
                                                                        std::int64_t maxBytes);
};

}  // namespace sorvex
