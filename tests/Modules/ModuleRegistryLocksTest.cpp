/*
 * Guards the registry against deadlock in two ways. The first test lets hooks, callbacks, an
 * observer and the host factory call back into the registry, which could hang if a non-recursive
 * lock were held across them. The second asks the command registry from one thread while another
 * toggles, adds and removes modules, with a time limit on the changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Modules/TestModules.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using testing::HostFactoryRecord;
using testing::module;

TEST(ModuleRegistryLocksTest, EverythingThatCallsBackIntoTheRegistryReturns) {
  // The hooks are built before the registry exists, so they capture this variable by reference and
  // it is filled in after make; locking it any earlier would give null.
  std::weak_ptr<ModuleRegistry> weak;
  std::vector<std::string> seen;
  auto reentrant = [&](ModuleContext& c) {
    c.command("r.run", "Run", "Run", "Test", {}, false);
    c.bind("r.run", [&](ModuleHost&) { return weak.lock()->isEnabled("r"); },
           [&](ModuleHost&) { seen.push_back("perform " + std::to_string(weak.lock()->entries().size())); });
    c.onActivate([&](ModuleHost&) { seen.push_back("activate " + std::to_string(weak.lock()->isEnabled("r"))); });
    c.onDeactivate([&](ModuleHost&) { seen.push_back("deactivate " + std::to_string(weak.lock()->enabledIDs().size())); });
    c.onTerminate([&](ModuleHost&) { weak.lock()->setUIToolHandler("t", nullptr); });
  };
  auto registry = ModuleRegistry::make({module("r", {}, reentrant), module("s")});
  weak = registry;
  auto commands = std::make_shared<CommandRegistry>();
  registry->registerCore(commands);
  registry->setOnStatesChange([&](const ModuleRegistry::States&) { seen.push_back("states " + std::to_string(registry->moduleStates().size())); });
  registry->setUILifecycle([&](const ModuleID& id, bool) { seen.push_back("ui " + registry->displayName(id)); });
  registry->setUITermination([&](const ModuleID& id) { seen.push_back("terminated " + std::to_string(registry->isEnabled(id))); });
  auto token = NotificationCenter::shared().addObserver(ModuleRegistry::didChange, nullptr, [&](const Notification&) {
    seen.push_back("posted " + std::to_string(registry->entries().size()));
  });
  HostFactoryRecord hosts;
  registry->activate([&](const ModuleID& id) {
    registry->entries();
    registry->isEnabled(id);
    return hosts.factory()(id);
  });
  EXPECT_TRUE(commands->perform("r.run"));
  registry->setEnabled("r", false);
  registry->setEnabled("r", true);
  registry->terminate();
  registry->add({module("t", {}, [&](ModuleContext&) { registry->isEnabled("r"); })});
  registry->remove({"t"});
  // The numbers are what a callback saw at its moment: states 1 while r's false is stored and 0
  // once it is erased, posted 3 while t is registered. On removal t's UI callback still gets
  // "Module t", so it runs before the name is dropped; the post follows afterwards.
  EXPECT_EQ(seen, (std::vector<std::string>{"activate 1", "ui Module r", "ui Module s", "perform 2", "deactivate 1",
                                            "ui Module r", "states 1", "posted 2", "activate 1", "ui Module r",
                                            "states 0", "posted 2", "terminated 1", "terminated 1", "ui Module t",
                                            "posted 3", "ui Module t", "posted 2"}));
}

TEST(ModuleRegistryLocksTest, CommandQueriesDuringChangesNeverDeadlock) {
  auto registry = ModuleRegistry::make({module("kit", {}, [](ModuleContext& c) {
    c.command("kit.run", "Run", "Run", "Test", {}, false);
    c.bind("kit.run", [](ModuleHost&) { return true; }, [](ModuleHost&) {});
  })});
  auto commands = std::make_shared<CommandRegistry>();
  registry->registerCore(commands);
  // Bindings of added modules make their host on first use, here also on the asking thread.
  registry->activate([](const ModuleID& id) {
    // A new log for each host, as hosts may be made on two threads and an unguarded shared vector
    // could be a data race.
    return std::make_shared<testing::RecordingHost>(id, std::make_shared<std::vector<std::string>>());
  });

  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  // The answers are ignored because "plugin.late" comes and goes, so either is right; what counts
  // is that the calls return.
  std::thread asker([&] {
    while (!done) {
      commands->isEnabled("kit.run");
      commands->isAvailable("plugin.late.run");
      commands->perform("plugin.late.run");
      commands->visibleDescriptors();
      // The changing thread finishes by waiting for two more: the first may complete a pass
      // already under way, the second is one begun after the changes.
      ++answers;
    }
  });
  auto changes = std::async(std::launch::async, [&] {
    for (int round = 0; round < 50; ++round) {
      // Even rounds turn kit on and odd ones off, so round 0 asks for what already holds and round
      // 49 leaves kit disabled.
      registry->setEnabled("kit", round % 2 == 0);
      registry->add({module("plugin.late", {}, [](ModuleContext& c) {
        c.command("plugin.late.run", "Late", "Late", "Test", {}, false);
        c.bind("plugin.late.run", [](ModuleHost&) { return true; }, [](ModuleHost&) {});
      })});
      registry->remove({"plugin.late"});
    }
    // The asker answered while the changes ran, and keeps answering after them.
    int before = answers.load();
    while (answers.load() < before + 2) std::this_thread::yield();
  });
  if (changes.wait_for(std::chrono::duration<double>(testing::kPatience)) != std::future_status::ready) {
    ADD_FAILURE() << "the registries deadlocked";
    std::abort();  // the stuck threads cannot be joined
  }
  // Set only once the changes are over, since their last step waits for more answers and would
  // never end if the asker had stopped.
  done = true;
  asker.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(registry->entries().size(), 1u);
}

}  // namespace
}  // namespace sorvex
