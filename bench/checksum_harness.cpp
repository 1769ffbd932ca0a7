// Hashes one file and prints the digest: `checksum_harness ALGORITHM FILE` with Checksum::hash
// (md5, sha1, sha256, crc32), or `checksum_harness zlib FILE` with zlib's crc32() over the same
// 1 MiB reads, as the reference for CRC-32.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "SorvexCore/Operations/Checksum.h"

namespace {

int zlibCRC(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(sorvex::Checksum::chunkSize);
  uLong crc = ::crc32(0, nullptr, 0);
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), sorvex::Checksum::chunkSize);
    if (got < 0) return 1;
    if (got == 0) break;
    crc = ::crc32(crc, buffer.get(), static_cast<uInt>(got));
  }
  ::close(fd);
  std::printf("%08lx\n", crc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: checksum_harness md5|sha1|sha256|crc32|zlib FILE\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "zlib") return zlibCRC(argv[2]);
  auto algorithm = sorvex::fromRaw<sorvex::ChecksumAlgorithm>(argv[1]);
  if (!algorithm) return 2;
  auto digest = sorvex::Checksum::hash(argv[2], *algorithm);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().description().c_str());
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}
