// libFuzzer target: list file bytes through the checksum list reader, with the checks that must
// hold for any input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "SorvexCore/Operations/ChecksumFile.h"

using namespace sorvex;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Characters of a digest that passed isHex: one scalar each.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the list's extension, as the reader is told it.
  static constexpr std::string_view kExtensions[] = {"", "md5", "SHA1", "sha256", "sfv", "txt"};
  if (size == 0) return 0;
  std::string_view extension = kExtensions[data[0] % std::size(kExtensions)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const ChecksumEntry& entry : ChecksumFile::parse(text, extension)) {
    require(!entry.name.empty(), "an entry without a name");
    require(ChecksumFile::isHex(entry.expected), "a digest that is not hex");
    require(characters(entry.expected) == hexLength(entry.algorithm), "a digest of the wrong length");
    for (char c : entry.expected) require(c < 'A' || c > 'F', "a digest not in lower case");
  }
  return 0;
}
