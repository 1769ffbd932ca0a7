// The floor a folder listing is measured against: getdents64 over the folder and one statx per
// entry (the fields a listing shows), nothing kept. Prints the number of entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: listing_floor FOLDER\n");
    return 2;
  }
  const int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 1;
  constexpr std::size_t kBuffer = 524288;
  auto buffer = std::make_unique<char[]>(kBuffer);
  long count = 0;
  for (;;) {
    const long bytes = ::getdents64(folder, buffer.get(), kBuffer);
    if (bytes < 0) return 1;
    if (bytes == 0) break;
    for (long offset = 0; offset < bytes;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + offset);
      offset += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      struct statx status;
      if (::statx(folder, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE | STATX_MTIME | STATX_BTIME, &status) == 0) {
        ++count;
      }
    }
  }
  ::close(folder);
  std::printf("%ld\n", count);
  return 0;
}
