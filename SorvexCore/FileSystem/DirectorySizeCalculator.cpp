#include "SorvexCore/FileSystem/DirectorySizeCalculator.h"

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/TreeWalk.h"

namespace sorvex {

namespace {

using Progress = DirectorySizeCalculator::Progress;

// False when the walk ended at a cancelled token.
bool walk(const std::filesystem::path& root, const ListingToken* token, Progress& totals,
          const std::function<void(const Progress&)>& step) {
  std::uint64_t count = 0;
  bool cancelled = false;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    if (++count % 256 == 0) {
      if (token && token->isCancelled()) {
        cancelled = true;
        return TreeWalkStep::stop;
      }
      step(totals);
    }
    if (entry.isSymlink) return TreeWalkStep::proceed;
    if (entry.isDirectory) {
      ++totals.directories;
      return TreeWalkStep::proceed;
    }
    // Folders and links are known by the directory's type hint; the rest need their size.
    auto status = entry.status();
    // Gone, or swapped for a link or a folder since the listing: not counted.
    if (!status || status->isSymlink() || status->isDirectory()) return TreeWalkStep::proceed;
    ++totals.files;
    totals.bytes += status->size;
    return TreeWalkStep::proceed;
  };
  // The starting folder is what the caller named, a link to one included; nothing below is followed.
  (void)walkTree(root, visitor, /*followRootLink=*/true);
  return !cancelled;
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
  queue().async(lasting([url, interval, token = token_, progress = std::move(progress), completion = std::move(completion)] {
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
  }));
}

}  // namespace sorvex
