#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex::testing {

// How long a test waits for the queues: a guard only. A busy two-core machine under the
// sanitizers runs a deep tree's operation many times slower than a quiet one; only a broken queue
// comes near it.
inline constexpr double kPatience = 120;

// Runs the main queue until everything posted before this call has run.
inline void drainMain() {
  std::atomic<bool> reached{false};
  DispatchQueue::main().async([&] { reached = true; });
  ASSERT_TRUE(runMainUntil([&] { return reached.load(); }, kPatience));
}

}  // namespace sorvex::testing
