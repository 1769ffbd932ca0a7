#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Support/MainQueue.h"

namespace sorvex::testing {

// Runs batch-thread work while this (the main) thread serves the main queue, as the host does.
template <class Work>
auto onBatchThread(Work work) {
  std::optional<decltype(work())> result;
  std::atomic<bool> done{false};
  std::thread batch([&] {
    result.emplace(work());
    done = true;
  });
  const bool finished = runMainUntil([&] { return done.load(); }, kPatience);
  batch.join();
  EXPECT_TRUE(finished);
  drainMain();
  return std::move(*result);
}

}  // namespace sorvex::testing
