#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "SorvexCore/Operations/CRC32.h"
#include "SorvexCore/Operations/ChecksumAlgorithm.h"

struct evp_md_ctx_st;

namespace sorvex {

// An incremental hash of one algorithm. A value: a copy carries the state so far and goes on
// alone, and finalize() reads the state without ending it, so more updates continue the stream.
class ChecksumHasher {
 public:
  explicit ChecksumHasher(ChecksumAlgorithm algorithm);

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  // The digest so far in lower-case hexadecimal, always hexLength(algorithm) digits.
  std::string finalize() const;

  ChecksumAlgorithm algorithm() const { return algorithm_; }

 private:
  // An OpenSSL digest context with value semantics.
  class DigestContext {
   public:
    explicit DigestContext(ChecksumAlgorithm algorithm);
    DigestContext(const DigestContext& other);
    DigestContext& operator=(const DigestContext& other);
    DigestContext(DigestContext&& other) noexcept;
    DigestContext& operator=(DigestContext&& other) noexcept;
    ~DigestContext();

    void update(std::span<const std::byte> bytes);
    std::string finalize() const;

   private:
    evp_md_ctx_st* context_ = nullptr;
  };

  std::variant<DigestContext, CRC32> state_;
  ChecksumAlgorithm algorithm_;
};

}  // namespace sorvex
