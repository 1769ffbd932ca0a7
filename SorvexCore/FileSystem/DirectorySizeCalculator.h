#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "SorvexCore/FileSystem/ListingToken.h"

namespace sorvex {

class DispatchQueue;

// Adds up the sizes of everything below a folder: hidden items and package contents included,
// symbolic links neither followed nor counted, hard links counted once per link, unreadable folders
// passed over. Cancellation and progress are looked at every 256 items.
class DirectorySizeCalculator {
 public:
  struct Progress {
    std::int64_t bytes = 0;        // sum of the sizes of the files counted
    std::int64_t files = 0;        // everything that is neither a folder nor a link
    std::int64_t directories = 0;  // folders below the starting folder
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  DirectorySizeCalculator();

  // Walks on the concurrent queue "sorvex.dirsize"; both callbacks run on the main queue. Progress
  // comes at most every `interval` seconds (strictly more must have passed, measured on
  // Clock::shared()); the completion receives the totals, or none when the walk was cancelled. The
  // walk holds the token and the callbacks, not the calculator.
  void start(const std::filesystem::path& url, double interval, std::function<void(Progress)> progress,
             std::function<void(std::optional<Progress>)> completion);
  // Stops every walk this calculator started, and every later one.
  void cancel();
  bool isCancelled() const;

  // The walk on the calling thread; none when the token was found cancelled. A folder that does
  // not exist gives zero totals.
  static std::optional<Progress> size(const std::filesystem::path& url, const ListingToken* token = nullptr);

  static DispatchQueue& queue();

 private:
  std::shared_ptr<ListingToken> token_;
};

}  // namespace sorvex
