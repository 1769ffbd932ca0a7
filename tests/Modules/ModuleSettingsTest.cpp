/*
 * Tests the values a module keeps inside the application's settings file, and the saved on and off
 * wishes of modules. The fixture directs the support folder to a temporary one before it works out
 * the file path and opens the store. Writes are then noticed by a changed inode and notifications
 * by a counter. The file's contents are also read with Python, so the format is checked by a
 * reader independent of the store.
 */
#include "SorvexCore/Modules/ModuleSettings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Modules/TestModules.h"
#include "SorvexCore/Modules/ModulePaths.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::HostFactoryRecord;
using testing::loggingHooks;
using testing::module;
using testing::ScopedEnv;
using testing::TempDir;
using testing::texts;

using Values = ModuleSettings::Values;

class ModuleSettingsTest : public ::testing::Test {
 protected:
  TempDir support;
  // Has to stand before file, whose initialiser asks for the default directory; members are
  // initialised in declaration order.
  ScopedEnv env{"SORVEX_SUPPORT_DIR", support.path().string()};
  std::filesystem::path file = SettingsStore::defaultDirectory() / "settings.json";
  std::shared_ptr<SettingsStore> store = SettingsStore::make(file);
  int posts = 0;
  NotificationCenter::Token token = NotificationCenter::shared().addObserver(
      SettingsStore::didChange, nullptr, [this](const Notification&) { ++posts; });

  // Each atomic write of the file gives it a new inode.
  ino_t inode() const {
    struct stat status {};
    // 0 stands for a file that does not exist yet, so a test has to rule it out before it compares
    // two inodes.
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
  }
  // The file's "modules" object (or "moduleStates") as python3's json module reads it.
  std::string pythonReads(const std::string& key) const {
    // Sorted keys give a fixed text to compare with. A missing key is printed as "null", and print
    // ends the output with a newline.
    auto result = testing::runShell("python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2]), "
                                    "sort_keys=True))' '" + file.string() + "' " + key);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  }
};

TEST_F(ModuleSettingsTest, ValuesLiveUnderModulesInTheSettingsFile) {
  auto sample = SettingsStoreModuleSettings::make("sample", store);
  // Both objects work on the same store, so a change to one must leave the other's values alone.
  auto other = SettingsStoreModuleSettings::make("other", store);
  EXPECT_TRUE(sample->values().empty());
  EXPECT_FALSE(sample->value("anything").has_value());

  sample->set("limit", JSONValue(3.5));
  ino_t first = inode();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(posts, 1);
  sample->set("limit", JSONValue(3.5));  // the same value: no write, no post
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(posts, 1);

  other->set("name", JSONValue("x"));
  EXPECT_NE(inode(), first);
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(pythonReads("modules"), "{\"other\": {\"name\": \"x\"}, \"sample\": {\"limit\": 3.5}}\n");
  EXPECT_EQ(sample->value("limit"), JSONValue(3.5));
  // A second store opened on the same file must find what the first one holds in memory.
  EXPECT_EQ(SettingsStore::make(file)->settings().modules, store->settings().modules);

  // The last key of a module takes its entry along; the last module takes "modules" along.
  sample->set("limit", std::nullopt);
  auto reread = SettingsStore::load(file);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->modules, (std::map<std::string, Values>{{"other", {{"name", JSONValue("x")}}}}));
  ino_t beforeNothing = inode();
  sample->set("never-set", std::nullopt);  // nothing changes: no write, no post
  EXPECT_EQ(inode(), beforeNothing);
  // Three changes so far: "limit" set, "name" set and "limit" cleared. Clearing the key that was
  // never set adds none.
  EXPECT_EQ(posts, 3);
  other->set("name", std::nullopt);
  EXPECT_EQ(pythonReads("modules"), "null\n");
  EXPECT_FALSE(store->settings().modules.has_value());
  EXPECT_EQ(posts, 4);
}

TEST_F(ModuleSettingsTest, ObserversSeeEverySetWhileTheirTokenLives) {
  auto sample = SettingsStoreModuleSettings::make("sample", store);
  sample->set("a", JSONValue(true));
  std::vector<Values> seen;
  // This local token hides the fixture's member of the same name; resetting it later ends only
  // this observation.
  auto token = sample->observe([&](const Values& values) { seen.push_back(values); });
  EXPECT_TRUE(seen.empty());  // not called at registration

  sample->set("absent", std::nullopt);  // nothing changes, observers are still told
  sample->set("b", JSONValue("two"));
  // Each call hands over the complete map, not just the changed key: first "a" alone, then "a" and
  // "b".
  EXPECT_EQ(seen, (std::vector<Values>{{{"a", JSONValue(true)}}, {{"a", JSONValue(true)}, {"b", JSONValue("two")}}}));

  int early = 0;
  auto released = sample->observe([&](const Values&) { ++early; });
  // Released before the next set, so the second observer is never called.
  released.reset();
  token.reset();
  sample->set("c", JSONValue(1.0));
  EXPECT_EQ(early, 0);
  EXPECT_EQ(seen.size(), 2u);

  // A token outliving its settings object does nothing when released.
  auto outliving = sample->observe([](const Values&) {});
  sample.reset();
  outliving.reset();
}

TEST_F(ModuleSettingsTest, DataFolderIsInTheSupportFolderAndNotCreated) {
  auto folder = ModulePaths::supportDirectory("sample");
  // The empty last part gives the path a trailing separator, and path comparison counts it:
  // "sample" and "sample/" are not equal.
  EXPECT_EQ(folder, support.path() / "Modules" / "sample" / "");
  EXPECT_TRUE(folder.string().ends_with("Modules/sample/"));
  EXPECT_FALSE(std::filesystem::exists(support.path() / "Modules"));
}

TEST_F(ModuleSettingsTest, SavedWishesSurviveARestart) {
  // Builds new modules with a log of their own for each registry, as a new start of the
  // application would.
  auto modules = [](testing::EventLog log) {
    return std::vector<ModuleRegistry::Module>{
        module("a", {}, loggingHooks("a", log)),
        module("b", {.requires_ = {"a"}, .defaultEnabled = false}, loggingHooks("b", log)),
        module("c", {}, loggingHooks("c", log))};
  };
  HostFactoryRecord firstHosts;
  auto first = ModuleRegistry::make(modules(firstHosts.log), store->settings().moduleStates);
  // The application's part: every new version of the wishes goes into the settings.
  first->setOnStatesChange([store = store](const ModuleRegistry::States& states) {
    store->update(0, [&](Settings& settings) { settings.moduleStates = states; });
  });
  first->activate(firstHosts.factory());
  first->setEnabled("b", true);
  first->setEnabled("c", false);
  // Only modules that were switched by hand are written. "a" is on by default and was never
  // touched, so it has no entry.
  EXPECT_EQ(pythonReads("moduleStates"), "{\"b\": true, \"c\": false}\n");

  auto reloaded = SettingsStore::make(file);
  HostFactoryRecord secondHosts;
  auto second = ModuleRegistry::make(modules(secondHosts.log), reloaded->settings().moduleStates);
  EXPECT_EQ(texts(second->enabledIDs()), texts(first->enabledIDs()));
  // "b" is on against its default and "c" is off against its own, so this result can come only
  // from the saved wishes.
  EXPECT_EQ(texts(second->enabledIDs()), (std::vector<std::string>{"a", "b"}));
  second->activate(secondHosts.factory());
  EXPECT_EQ(*secondHosts.log, (std::vector<std::string>{"activate a", "activate b"}));
}

}  // namespace
}  // namespace sorvex
