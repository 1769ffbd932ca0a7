#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex::testing {

// How long a test waits for the queues: generous, only a broken queue comes near it.
inline constexpr double kPatience = 20;

// Runs the main queue until everything posted before this call has run.
inline void drainMain() {
  std::atomic<bool> reached{false};
  DispatchQueue::main().async([&] { reached = true; });
  ASSERT_TRUE(runMainUntil([&] { return reached.load(); }, kPatience));
}

}  // namespace sorvex::testing
