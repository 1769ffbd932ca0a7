/*
 * Checks how a posted notification reaches its observers. Without a queue the callback runs inside
 * post, on the posting thread; with one it runs on that queue. An observer lasts as long as its
 * token, so each test holds on to the token while it expects deliveries. Calls queued for the main
 * thread wait until the test runs that queue, with drainMain or runMainUntil.
 */
#include "SorvexCore/Platform/NotificationCenter.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using testing::drainMain;
using testing::kPatience;

TEST(NotificationCenter, ObserverWithoutQueueRunsOnThePostingThreadForItsNameOnly) {
  NotificationCenter center;
  std::vector<int> seen;
  auto token = center.addObserver("SorvexSettingsDidChange", nullptr, [&](const Notification& note) {
    EXPECT_EQ(note.name, "SorvexSettingsDidChange");
    // The cast must name the exact type that was posted, here int; std::any_cast throws on any
    // other.
    seen.push_back(std::any_cast<int>(note.object));
  });
  center.post("SorvexSettingsDidChange", 1);
  center.post("SorvexModuleRegistryDidChange", 2);
  center.post("SorvexSettingsDidChange", 3);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

TEST(NotificationCenter, ObserverWithQueueRunsOnThatQueue) {
  NotificationCenter center;
  auto queue = DispatchQueue::makeSerial("test.observer");
  std::atomic<int> onQueue{0}, onMain{0};
  auto queued = center.addObserver("Changed", queue.get(), [&](const Notification&) {
    if (queue->isCurrent()) ++onQueue;
  });
  auto mainObserver = center.addObserver("Changed", &DispatchQueue::main(), [&](const Notification&) {
    if (isMainThread()) ++onMain;
  });
  // Posts from a thread that is neither the main one nor the queue's, so each observer counts only
  // if its call was really handed over.
  std::thread poster([&] { center.post("Changed"); });
  poster.join();
  // The queue is serial, so this empty block returns only after the callback queued before it has
  // run.
  queue->sync([] {});
  EXPECT_EQ(onQueue, 1);
  EXPECT_TRUE(runMainUntil([&] { return onMain == 1; }, kPatience));
  // Posted on the main thread to a main-queue observer: delivered before post returns.
  center.post("Changed");
  EXPECT_EQ(onMain, 2);
}

TEST(NotificationCenter, ReleasedTokenStopsDeliveryEvenForPostsUnderWay) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  auto token = center.addObserver("Changed", &DispatchQueue::main(), [&](const Notification&) { ++calls; });
  std::thread poster([&] { center.post("Changed"); });  // queued for the main thread
  poster.join();
  // The call is already queued when the token goes, so draining must drop it. The later post then
  // finds no observer.
  token.reset();
  drainMain();
  center.post("Changed");
  drainMain();
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenter, ObserverMayReleaseItselfAndTokensMayOutliveTheCentre) {
  NotificationCenter::Token token;
  int calls = 0;
  {
    NotificationCenter center;
    token = center.addObserver("Once", nullptr, [&](const Notification&) {
      ++calls;
      // The callback gives up its own registration while it is still running, so the second post
      // must not reach it and calls stays at 1.
      token.reset();
    });
    center.post("Once");
    center.post("Once");
    token = center.addObserver("Other", nullptr, [](const Notification&) {});
  }
  // The centre that issued this token was destroyed at the end of the block, so releasing it must
  // work without the centre.
  token.reset();
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, SharedCentreIsOneObject) {
  EXPECT_EQ(&NotificationCenter::shared(), &NotificationCenter::shared());
  std::string seen;
  // The shared centre outlives the test. The token is declared after seen and so is destroyed
  // first, which leaves no observer with a reference to a dead string.
  auto token = NotificationCenter::shared().addObserver("SorvexSettingsDidChange", nullptr, [&](const Notification& note) {
    seen = std::any_cast<std::string>(note.object);
  });
  // The explicit std::string matters: a bare literal would be stored as const char*, and the cast
  // in the observer would throw.
  NotificationCenter::shared().post("SorvexSettingsDidChange", std::string("theme"));
  EXPECT_EQ(seen, "theme");
}

TEST(NotificationCenter, UserInfoReachesTheObserverOnThePostingThread) {
  NotificationCenter center;
  std::vector<std::string> changed;
  std::thread::id thread;
  auto token = center.addObserver("Changed", nullptr, [&](const Notification& note) {
    thread = std::this_thread::get_id();
    changed = std::any_cast<std::vector<std::string>>(note.userInfo.at("changed"));
  });
  std::thread poster([&] { center.post("Changed", {}, {{"changed", std::vector<std::string>{"a", "b"}}}); });
  // Read before the join, because a joined std::thread no longer reports the id it had.
  std::thread::id posterID = poster.get_id();
  poster.join();
  EXPECT_EQ(thread, posterID);
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace sorvex
