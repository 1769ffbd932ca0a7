/*
 * Switches modules on and off in a ModuleRegistry and checks what follows from it: the ids
 * setEnabled returns, the states left to be saved, hook and UI order, posts, hosts and published
 * content providers. A test builds its registry with make, attaches callbacks, then toggles
 * modules and compares what was recorded. Two notions run side by side, the wish held in
 * moduleStates and the effective answer of isEnabled, which also depends on requirements.
 * PanelModel::contentProviders is shared by the whole process, so the last test empties that list
 * at both ends.
 */
#include <gtest/gtest.h>

#include <any>

#include "Modules/TestModules.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/NotificationCenter.h"

namespace sorvex {
namespace {

using testing::ChangePosts;
using testing::EventLog;
using testing::HostFactoryRecord;
using testing::loggingHooks;
using testing::module;
using testing::ModuleSpec;
using testing::texts;

using States = ModuleRegistry::States;

TEST(ModuleEnablingTest, WishesAreKeptOnlyWhileTheyDifferFromTheDefault) {
  auto registry = ModuleRegistry::make({module("on"), module("off", {.defaultEnabled = false})});
  std::vector<States> handed;
  registry->setOnStatesChange([&](const States& states) { handed.push_back(states); });

  // "on" starts enabled, so false is a departure and gets stored; going back to true matches the
  // default and erases the entry. "off" goes through the same steps with the values reversed.
  EXPECT_EQ(texts(registry->setEnabled("on", false)), std::vector<std::string>{"on"});
  EXPECT_EQ(registry->moduleStates(), (States{{"on", false}}));
  EXPECT_EQ(texts(registry->setEnabled("on", true)), std::vector<std::string>{"on"});
  EXPECT_EQ(registry->moduleStates(), States{});
  EXPECT_EQ(texts(registry->setEnabled("off", true)), std::vector<std::string>{"off"});
  EXPECT_EQ(registry->moduleStates(), (States{{"off", true}}));
  EXPECT_EQ(texts(registry->setEnabled("off", false)), std::vector<std::string>{"off"});
  EXPECT_EQ(registry->moduleStates(), States{});
  // Four accepted calls hand over four complete snapshots. Two are empty because the entry was
  // erased, so an empty map is a result in its own right.
  EXPECT_EQ(handed, (std::vector<States>{{{"on", false}}, {}, {{"off", true}}, {}}));
}

TEST(ModuleEnablingTest, SavedStatesAndUnknownIdentifiersAreKept) {
  auto registry = ModuleRegistry::make({module("a"), module("b", {.defaultEnabled = false})},
                                       States{{"a", false}, {"b", true}, {"ghost", true}});
  EXPECT_EQ(texts(registry->enabledIDs()), std::vector<std::string>{"b"});
  registry->setEnabled("a", true);
  // Only a's entry goes, since true is its default. The ghost entry outlives the change, so a wish
  // for a module that isn't registered isn't lost.
  EXPECT_EQ(registry->moduleStates(), (States{{"b", true}, {"ghost", true}}));
}

TEST(ModuleEnablingTest, EnablingWantsRequirementsTransitively) {
  // b needs a (both off by default): both are wanted, a first.
  auto registry = ModuleRegistry::make({module("a", {.defaultEnabled = false}),
                                        module("b", {.requires_ = {"a"}, .defaultEnabled = false})});
  EXPECT_EQ(texts(registry->setEnabled("b", true)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry->moduleStates(), (States{{"a", true}, {"b", true}}));

  // a on by default but saved off: its saved value goes.
  auto second = ModuleRegistry::make({module("a"), module("b", {.requires_ = {"a"}, .defaultEnabled = false})},
                                     States{{"a", false}});
  EXPECT_EQ(texts(second->setEnabled("b", true)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second->moduleStates(), (States{{"b", true}}));

  // Through a chain, and past a cycle that stays off.
  auto chain = ModuleRegistry::make({module("a", {.defaultEnabled = false}),
                                     module("b", {.requires_ = {"a"}, .defaultEnabled = false}),
                                     module("c", {.requires_ = {"b"}, .defaultEnabled = false})});
  EXPECT_EQ(texts(chain->setEnabled("c", true)), (std::vector<std::string>{"a", "b", "c"}));
  auto cycle = ModuleRegistry::make({module("a", {.requires_ = {"b"}}), module("b", {.requires_ = {"a"}})});
  EXPECT_TRUE(cycle->setEnabled("a", true).empty());
  EXPECT_FALSE(cycle->isEnabled("a"));

  // An unknown requirement keeps the module off.
  auto unknown = ModuleRegistry::make({module("a", {.requires_ = {"zz"}, .defaultEnabled = false})});
  // The empty result says that no module changed its effective state; the wish for a is stored all
  // the same.
  EXPECT_TRUE(unknown->setEnabled("a", true).empty());
  EXPECT_EQ(unknown->moduleStates(), (States{{"a", true}}));
}

TEST(ModuleEnablingTest, DisablingTakesDependentsDownFirstAndBringsThemBack) {
  HostFactoryRecord hosts;
  EventLog log = hosts.log;
  auto registry = ModuleRegistry::make({module("a", {}, loggingHooks("a", log)),
                                        module("b", {.requires_ = {"a"}}, loggingHooks("b", log))});
  registry->setUILifecycle([&](const ModuleID& id, bool on) { log->push_back("ui " + id.rawValue + (on ? " on" : " off")); });
  registry->activate(hosts.factory());
  EXPECT_EQ(*log, (std::vector<std::string>{"activate a", "ui a on", "activate b", "ui b on"}));
  log->clear();

  // The returned ids run requirement first, while the teardown in the log runs the other way, so b
  // is taken down while a is still active.
  EXPECT_EQ(texts(registry->setEnabled("a", false)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*log, (std::vector<std::string>{"deactivate b", "ui b off", "deactivate a", "ui a off"}));
  EXPECT_EQ(registry->moduleStates(), (States{{"a", false}}));  // b's wish untouched
  log->clear();

  // b returns without being asked for because its own wish was never altered; only its requirement
  // had kept it off.
  EXPECT_EQ(texts(registry->setEnabled("a", true)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*log, (std::vector<std::string>{"activate a", "ui a on", "activate b", "ui b on"}));
  EXPECT_EQ(texts(hosts.made), (std::vector<std::string>{"a", "b"}));  // one host each, kept
}

TEST(ModuleEnablingTest, AModuleThatCannotBeDisabled) {
  auto registry = ModuleRegistry::make({module("a"), module("core", {.requires_ = {"a"}, .canDisable = false})},
                                       States{{"core", false}});
  EXPECT_TRUE(registry->isEnabled("core"));  // a saved false does not hold
  int statesCalls = 0;
  registry->setOnStatesChange([&](const States&) { ++statesCalls; });
  ChangePosts posts;
  // A refused request leaves no trace: no states callback, no post, and the saved false stays in
  // the map although isEnabled ignores it.
  EXPECT_TRUE(registry->setEnabled("core", false).empty());
  EXPECT_EQ(statesCalls, 0);
  EXPECT_TRUE(posts.posts.empty());
  EXPECT_EQ(registry->moduleStates(), (States{{"core", false}}));

  // Its requirement going off takes it along.
  EXPECT_EQ(texts(registry->setEnabled("a", false)), (std::vector<std::string>{"a", "core"}));
  // canDisable = false turns down only a direct request; a module whose requirement is off cannot
  // stay on.
  EXPECT_FALSE(registry->isEnabled("core"));
}

TEST(ModuleEnablingTest, ChangedIsPostedAlsoWhenEmptyButNotWhenRefused) {
  auto registry = ModuleRegistry::make({module("a")});
  int statesCalls = 0;
  registry->setOnStatesChange([&](const States&) { ++statesCalls; });
  ChangePosts posts;
  std::any object;
  auto token = NotificationCenter::shared().addObserver(ModuleRegistry::didChange, nullptr,
                                                        [&](const Notification& note) { object = note.object; });
  // The request is valid but changes nothing, so the states callback still runs once and the post
  // carries an empty list. ChangePosts therefore holds one inner list with no elements, not zero
  // lists.
  EXPECT_TRUE(registry->setEnabled("a", true).empty());  // already on
  EXPECT_EQ(statesCalls, 1);
  EXPECT_EQ(posts.posts, std::vector<std::vector<std::string>>{{}});
  // any_cast throws std::bad_any_cast unless the type matches exactly, so the note has to carry a
  // shared_ptr<ModuleRegistry>, not a raw pointer or a pointer to const.
  EXPECT_EQ(std::any_cast<std::shared_ptr<ModuleRegistry>>(object), registry);

  EXPECT_TRUE(registry->setEnabled("unknown", false).empty());
  EXPECT_EQ(statesCalls, 1);
  EXPECT_EQ(posts.posts.size(), 1u);

  registry->setEnabled("a", false);
  EXPECT_EQ(posts.posts.back(), std::vector<std::string>{"a"});
}

TEST(ModuleEnablingTest, TheFactoryIsCalledOncePerModuleAndHooksRunWhenOn) {
  HostFactoryRecord hosts;
  EventLog log = hosts.log;
  auto registry = ModuleRegistry::make({module("a", {}, loggingHooks("a", log)),
                                        module("b", {.defaultEnabled = false}, loggingHooks("b", log))});
  EXPECT_EQ(registry->host("a"), nullptr);  // no factory yet
  registry->setEnabled("a", true);
  EXPECT_TRUE(log->empty());  // enabled before activation: waits for it
  registry->activate(hosts.factory());
  // The factory is called for b as well, though b is off: having a host doesn't depend on being
  // enabled, only the activate hook does.
  EXPECT_EQ(texts(hosts.made), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*log, std::vector<std::string>{"activate a"});
  auto host = registry->host("b");
  EXPECT_EQ(host, hosts.hosts[1].lock());
  EXPECT_EQ(registry->host("nobody"), nullptr);

  registry->setEnabled("b", true);  // enabled after activation: activated at once
  EXPECT_EQ(*log, (std::vector<std::string>{"activate a", "activate b"}));
  registry->activate(hosts.factory());  // a second activation makes no new host and runs no hook twice
  EXPECT_EQ(hosts.made.size(), 2u);
  EXPECT_EQ(log->size(), 2u);
}

TEST(ModuleEnablingTest, TerminateRunsOnlyForActivatedModules) {
  HostFactoryRecord hosts;
  EventLog log = hosts.log;
  auto registry = ModuleRegistry::make({module("a", {}, loggingHooks("a", log)),
                                        module("b", {.defaultEnabled = false}, loggingHooks("b", log))});
  std::vector<std::string> terminated;
  registry->setUITermination([&](const ModuleID& id) { terminated.push_back(id.rawValue); });
  // Before activation there is nothing to end, so the UI callback isn't called even though a is
  // enabled.
  registry->terminate();
  EXPECT_TRUE(terminated.empty());
  registry->activate(hosts.factory());
  log->clear();
  registry->terminate();
  // b was never activated and is skipped. Terminating isn't disabling: a still counts as enabled
  // afterwards.
  EXPECT_EQ(*log, std::vector<std::string>{"terminate a"});
  EXPECT_EQ(terminated, std::vector<std::string>{"a"});
  EXPECT_TRUE(registry->isEnabled("a"));
}

TEST(ModuleEnablingTest, Dependents) {
  auto registry = ModuleRegistry::make({module("c", {.requires_ = {"b"}}), module("b", {.requires_ = {"a"}}),
                                        module("a"), module("lone")});
  // c is found through b, as it requires a only indirectly. The result follows requirement order,
  // b before c, though c was passed in first.
  EXPECT_EQ(texts(registry->dependents("a")), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(registry->dependents("lone").empty());
  EXPECT_TRUE(registry->dependents("c").empty());
}

// A provider that claims locations by text prefix, so "zip:" and "app:" give two distinct objects;
// the other overrides only need to exist for the class to be created. The test compares providers
// as shared pointers, by identity and not by scheme.
class NamedProvider : public PanelContentProvider {
 public:
  explicit NamedProvider(std::string scheme) : scheme(std::move(scheme)) {}
  bool handles(const std::filesystem::path& location) override { return location.string().starts_with(scheme); }
  std::optional<std::filesystem::path> location(const FileItem&) override { return std::nullopt; }
  // The braces build an expected that holds an empty vector, so a listing succeeds with no items
  // instead of failing.
  std::expected<std::vector<FileItem>, PanelContentError> items(const std::filesystem::path&) override { return {}; }
  std::filesystem::path parentLocation(const std::filesystem::path& location) override { return location.parent_path(); }
  std::string name(const std::filesystem::path& location) override { return location.filename().string(); }
  std::filesystem::path root(const std::filesystem::path& location) override { return location; }
  std::string displayPath(const std::filesystem::path& location) override { return location.string(); }
  std::string scheme;
};

TEST(ModuleEnablingTest, ContentProvidersArePublishedForEnabledModulesAfterTheApplications) {
  PanelModel::contentProviders.clear();
  auto zip = std::make_shared<NamedProvider>("zip:");
  auto registry = ModuleRegistry::make({module("zip", {}, [zip](ModuleContext& c) { c.panelContentProvider(zip); })});
  registry->setEnabled("zip", false);
  registry->setEnabled("zip", true);
  EXPECT_TRUE(PanelModel::contentProviders.empty());  // nothing attached, nothing of the application's

  auto core = std::make_shared<NamedProvider>("app:");
  std::vector<ModuleRegistry::Providers> removed;
  registry->setOnContentProvidersRemoved([&](const ModuleRegistry::Providers& p) { removed.push_back(p); });
  // Setting the application's providers publishes at once: they come first, followed by those of
  // the enabled modules.
  registry->setCoreContentProviders({core});
  EXPECT_EQ(PanelModel::contentProviders, (ModuleRegistry::Providers{core, zip}));
  registry->setEnabled("zip", false);
  EXPECT_EQ(PanelModel::contentProviders, ModuleRegistry::Providers{core});
  EXPECT_EQ(removed, std::vector<ModuleRegistry::Providers>{{zip}});
  PanelModel::contentProviders.clear();
}

}  // namespace
}  // namespace sorvex
