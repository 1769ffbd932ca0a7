/*
 * Computes digests piece by piece, through OpenSSL for MD5, SHA-1 and SHA-256 and through CRC32
 * for the rest. ChecksumHasher keeps one of the two states in a variant, chosen at construction,
 * and forwards updates to it. DigestContext owns a single OpenSSL context: copying duplicates the
 * running state, and finalizing works on such a copy so that the original can take more bytes.
 */
#include "SorvexCore/Operations/ChecksumHasher.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace sorvex {

namespace {

const EVP_MD* digestOf(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::md5: return EVP_md5();
    case ChecksumAlgorithm::sha1: return EVP_sha1();
    case ChecksumAlgorithm::sha256: return EVP_sha256();
    case ChecksumAlgorithm::crc32: break;
  }
  // CRC-32 has no digest here; the ChecksumHasher constructor picks CRC32 for it before a
  // DigestContext is made.
  return nullptr;
}

// OpenSSL fails these only when memory runs out or the library is broken; neither leaves a digest
// worth returning.
void require(int result) {
  if (result != 1) throw std::runtime_error("OpenSSL digest failure");
}

EVP_MD_CTX* newContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) throw std::bad_alloc();
  return context;
}

EVP_MD_CTX* copyOf(const EVP_MD_CTX* source) {
  EVP_MD_CTX* context = newContext();
  if (EVP_MD_CTX_copy_ex(context, source) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("OpenSSL digest failure");
  }
  return context;
}

}  // namespace

ChecksumHasher::DigestContext::DigestContext(ChecksumAlgorithm algorithm) : context_(newContext()) {
  if (EVP_DigestInit_ex(context_, digestOf(algorithm), nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // by hand.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("OpenSSL digest failure");
  }
}

ChecksumHasher::DigestContext::DigestContext(const DigestContext& other) : context_(copyOf(other.context_)) {}

ChecksumHasher::DigestContext& ChecksumHasher::DigestContext::operator=(const DigestContext& other) {
  if (this != &other) {
    // Copying before freeing leaves this object intact if the copy throws.
    EVP_MD_CTX* copy = copyOf(other.context_);
    EVP_MD_CTX_free(context_);
    context_ = copy;
  }
  return *this;
}

// The source is left with a null context, which its destructor may pass to EVP_MD_CTX_free; it
// must be assigned to before it hashes again.
ChecksumHasher::DigestContext::DigestContext(DigestContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

ChecksumHasher::DigestContext& ChecksumHasher::DigestContext::operator=(DigestContext&& other) noexcept {
  // The old context moves to `other`, whose destructor frees it.
  std::swap(context_, other.context_);
  return *this;
}

ChecksumHasher::DigestContext::~DigestContext() { EVP_MD_CTX_free(context_); }

void ChecksumHasher::DigestContext::update(std::span<const std::byte> bytes) {
  if (!bytes.empty()) require(EVP_DigestUpdate(context_, bytes.data(), bytes.size()));
}

std::string ChecksumHasher::DigestContext::finalize() const {
  // EVP_DigestFinal_ex ends the context it is given, so the copy is spent instead.
  DigestContext copy(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(copy.context_, digest, &length));
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives "af".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

ChecksumHasher::ChecksumHasher(ChecksumAlgorithm algorithm)
    : state_([algorithm]() -> std::variant<DigestContext, CRC32> {
        if (algorithm == ChecksumAlgorithm::crc32) return CRC32{};
        return DigestContext(algorithm);
      }()),
      algorithm_(algorithm) {}

void ChecksumHasher::update(std::span<const std::byte> bytes) {
  std::visit([&](auto& state) { state.update(bytes); }, state_);
}

std::string ChecksumHasher::finalize() const {
  if (const auto* crc = std::get_if<CRC32>(&state_)) return crc->hex();
  return std::get<DigestContext>(state_).finalize();
}

}  // namespace sorvex
