// Lists a folder the way a panel does (DirectoryLister::list, chunks delivered on the main queue)
// and prints the number of records. With --first-chunk, also prints to standard error how long the
// first chunk and the whole listing took. With --sizes, adds up the folder's sizes instead
// (DirectorySizeCalculator::size) and prints the bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/FileSystem/DirectorySizeCalculator.h"
#include "SorvexCore/Platform/Dispatch.h"

int main(int argc, char** argv) {
  using namespace sorvex;
  using Clock = std::chrono::steady_clock;
  bool firstChunk = false;
  bool sizes = false;
  const char* folder = nullptr;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--first-chunk") == 0) {
      firstChunk = true;
    } else if (std::strcmp(argv[index], "--sizes") == 0) {
      sizes = true;
    } else {
      folder = argv[index];
    }
  }
  if (!folder) {
    std::fprintf(stderr, "usage: list_harness [--first-chunk] [--sizes] FOLDER\n");
    return 2;
  }

  if (sizes) {
    auto totals = DirectorySizeCalculator::size(folder);
    if (!totals) return 1;
    std::printf("%lld %lld %lld\n", static_cast<long long>(totals->bytes), static_cast<long long>(totals->files),
                static_cast<long long>(totals->directories));
    return 0;
  }

  auto start = Clock::now();
  std::optional<Clock::time_point> first;
  std::optional<std::expected<std::int64_t, DirectoryListerError>> result;
  std::size_t received = 0;
  auto token = DirectoryLister::list(
      folder, {}, DispatchQueue::main(),
      [&](std::vector<FileItem> chunk) {
        if (!first) first = Clock::now();
        received += chunk.size();
      },
      [&](std::expected<std::int64_t, DirectoryListerError> r) { result = std::move(r); });
  runMainUntil([&] { return result.has_value(); }, 600);
  auto end = Clock::now();
  if (!result || !result->has_value()) {
    std::fprintf(stderr, "%s\n", result ? result->error().description().c_str() : "timed out");
    return 1;
  }
  std::printf("%zu\n", received);
  if (firstChunk && first) {
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    std::fprintf(stderr, "first chunk %.2f ms, complete %.2f ms\n", ms(*first), ms(end));
  }
  return 0;
}
