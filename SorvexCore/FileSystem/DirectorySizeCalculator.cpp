#include "SorvexCore/FileSystem/DirectorySizeCalculator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <span>
#include <vector>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

namespace {

using Progress = DirectorySizeCalculator::Progress;

// False when the walk ended at a cancelled token. Folders are read one at a time, each to its end
// before the next is opened, so a deep tree holds one descriptor.
bool walk(const std::filesystem::path& root, const ListingToken* token, Progress& totals,
          const std::function<void(const Progress&)>& step) {
  std::vector<std::filesystem::path> folders{root};
  std::vector<std::byte> buffer(128 * 1024);
  std::vector<RawDirectoryEntry> entries;
  std::uint64_t count = 0;
  while (!folders.empty()) {
    std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    SystemDirectoryReader reader;
    if (!reader.open(folder)) continue;
    for (;;) {
      entries.clear();
      auto read = reader.read(std::span(buffer), entries);
      if (!read || *read == 0) break;
      for (const auto& entry : entries) {
        std::string_view name = entry.view();
        if (name == "." || name == "..") continue;
        if (++count % 256 == 0) {
          if (token && token->isCancelled()) return false;
          step(totals);
        }
        unsigned char type = entry.type;
        std::optional<FileStatus> status;
        // Folders and links are known by the directory's type hint; the rest need their size.
        if (type != DT_DIR && type != DT_LNK) {
          auto described = reader.status(entry.name);
          if (!described) continue;
          status = *described;
          type = S_ISDIR(status->mode) ? DT_DIR : S_ISLNK(status->mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_LNK) continue;
        if (type == DT_DIR) {
          ++totals.directories;
          folders.push_back(folder / name);
          continue;
        }
        ++totals.files;
        totals.bytes += status ? status->size : 0;
      }
    }
  }
  return true;
}

}  // namespace

DirectorySizeCalculator::DirectorySizeCalculator() : token_(std::make_shared<ListingToken>()) {}

void DirectorySizeCalculator::cancel() { token_->cancel(); }

bool DirectorySizeCalculator::isCancelled() const { return token_->isCancelled(); }

DispatchQueue& DirectorySizeCalculator::queue() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::makeConcurrent("sorvex.dirsize", QualityOfService::utility));
  return **queue;
}

std::optional<Progress> DirectorySizeCalculator::size(const std::filesystem::path& url, const ListingToken* token) {
  Progress totals;
  if (!walk(url, token, totals, [](const Progress&) {})) return std::nullopt;
  return totals;
}

void DirectorySizeCalculator::start(const std::filesystem::path& url, double interval,
                                    std::function<void(Progress)> progress,
                                    std::function<void(std::optional<Progress>)> completion) {
  queue().async([url, interval, token = token_, progress = std::move(progress), completion = std::move(completion)] {
    auto clock = Clock::shared();
    double lastReport = clock->uptime();
    auto step = [&](const Progress& totals) {
      if (!progress) return;
      double now = clock->uptime();
      if (now - lastReport > interval) {
        lastReport = now;
        DispatchQueue::main().async([progress, totals] { progress(totals); });
      }
    };
    Progress totals;
    bool finished = walk(url, token.get(), totals, step);
    std::optional<Progress> result = finished ? std::optional(totals) : std::nullopt;
    DispatchQueue::main().async([completion, result] {
      if (completion) completion(result);
    });
  });
}

}  // namespace sorvex
