#include "SorvexCore/Platform/WaitWord.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Support/MainQueue.h"

namespace sorvex {
namespace {

// Sleeps on `word` until it holds at least `wanted`.
void awaitAtLeast(WaitWord& word, std::uint32_t wanted) {
  for (std::uint32_t seen; (seen = word.load()) < wanted;) word.waitWhile(seen);
}

bool finishes(std::future<void>& done) {
  return done.wait_for(std::chrono::duration<double>(testing::kPatience)) == std::future_status::ready;
}

TEST(WaitWordTest, AWaitOnAValueAlreadyGoneReturnsAtOnce) {
  WaitWord word(5);
  word.waitWhile(4);
  EXPECT_EQ(word.load(), 5u);
}

// Two threads hand a count back and forth: a wake lost between a sleeper's look and its sleep
// leaves both asleep for good.
TEST(WaitWordTest, HandoversBetweenTwoThreadsLoseNoWake) {
  constexpr std::uint32_t kRounds = 20000;
  WaitWord word(0);
  auto other = std::async(std::launch::async, [&] {
    for (std::uint32_t value = 1; value < kRounds; value += 2) {
      awaitAtLeast(word, value);
      word.store(value + 1);
    }
  });
  auto self = std::async(std::launch::async, [&] {
    for (std::uint32_t value = 0; value < kRounds; value += 2) {
      awaitAtLeast(word, value);
      word.store(value + 1);
    }
  });
  ASSERT_TRUE(finishes(self));
  ASSERT_TRUE(finishes(other));
  EXPECT_EQ(word.load(), kRounds);
}

// Quiet stores wake nobody; the wake that follows them reaches every sleeper, whatever value each
// slept on.
TEST(WaitWordTest, QuietStoresWaitForTheWakeThatFollows) {
  WaitWord word(0);
  std::vector<std::future<void>> sleepers;
  for (int index = 0; index < 4; ++index) {
    sleepers.push_back(std::async(std::launch::async, [&] { awaitAtLeast(word, 10); }));
  }
  for (std::uint32_t value = 1; value <= 10; ++value) word.storeQuietly(value);
  word.wakeAll();
  for (auto& sleeper : sleepers) ASSERT_TRUE(finishes(sleeper));
}

}  // namespace
}  // namespace sorvex
