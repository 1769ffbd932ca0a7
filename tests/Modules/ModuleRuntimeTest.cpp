/*
 * Exercises a module registry whose set of modules changes at run time: modules are added,
 * activated through a host factory, removed and added again, and what they contributed is looked
 * up afterwards. Hooks and command handlers write into one shared event log, so the order of
 * activations, runs and deactivations can be compared as a list of strings. The command registry
 * is connected with registerCore, and a module's command can run only once activate has been given
 * a factory that yields a host. Expectations read the registry's own lookups, the connected
 * command registry and the process-wide provider list of PanelModel.
 */
#include <gtest/gtest.h>

#include <any>

#include "Modules/TestModules.h"
#include "SorvexCore/Agent/MCPTool.h"
#include "SorvexCore/Commands/CoreMenus.h"
#include "SorvexCore/Commands/CoreToolbar.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/NotificationCenter.h"

namespace sorvex {
namespace {

using testing::ChangePosts;
using testing::EventLog;
using testing::HostFactoryRecord;
using testing::loggingHooks;
using testing::module;
using testing::texts;

using nlohmann::json;

// A provider that claims no path and lists nothing. The tests only compare its pointer, to see
// whether it is registered or withdrawn.
class Archive : public PanelContentProvider {
 public:
  bool handles(const std::filesystem::path&) override { return false; }
  std::optional<std::filesystem::path> location(const FileItem&) override { return std::nullopt; }
  // The empty braces make a successful result holding an empty list, not an error.
  std::expected<std::vector<FileItem>, PanelContentError> items(const std::filesystem::path&) override { return {}; }
  std::filesystem::path parentLocation(const std::filesystem::path& location) override { return location; }
  std::string name(const std::filesystem::path&) override { return {}; }
  std::filesystem::path root(const std::filesystem::path& location) override { return location; }
  std::string displayPath(const std::filesystem::path& location) override { return location.string(); }
};

// The schema is an empty object because the tool is never called here; being listed and found by
// name is enough.
MCPTool pluginTool(const std::string& name) { return MCPTool(name, "T", "d", json::object(), false, false, true, false); }

// A plugin module with everything a module can leave behind.
std::shared_ptr<testing::TestModule> pluginModule(EventLog log, std::shared_ptr<PanelContentProvider> provider) {
  // The log and the provider are captured by value, since the lambda runs after this function has
  // returned. loggingHooks gives back a function that takes the context, hence the second pair of
  // parentheses on the next line.
  return module("plugin.x", {}, [log, provider](ModuleContext& c) {
    loggingHooks("plugin.x", log)(c);
    // The menu, context menu and toolbar entries below refer to this command by its identifier
    // alone, so removal has to clear each of these places separately.
    c.command("plugin.x.run", "Run X", "X", "Plugins", {{"*", {"Cmd+J"}}}, true);
    c.bind("plugin.x.run", [](ModuleHost&) { return true; }, [log](ModuleHost&) { log->push_back("run plugin.x"); });
    c.menu(MenuContribution(MenuID::plugins, "plugins.x", MenuAnchor(), {MenuNode::command("plugin.x.run")}, 0));
    c.contextMenu(ContextMenuContribution(ContextMenuContribution::Placement::background, "x", MenuAnchor(),
                                          {MenuNode::command("plugin.x.run")}, FileMatch(), false, 0));
    c.toolbar(ToolbarContribution("plugin.x.run", "x", "X", ToolbarGroup::tools, 0));
    c.mcpTool(pluginTool("x_tool"), [](MCPToolCall, std::function<void(MCPToolOutcome)> done) {
      done(MCPToolOutcome::failure("x"));
    });
    c.panelContentProvider(provider);
  });
}

class ModuleRuntimeTest : public ::testing::Test {
 protected:
  // The provider list is static and outlives a single test; a provider left in it would show up in
  // the comparisons of the next test.
  void TearDown() override { PanelModel::contentProviders.clear(); }

  std::shared_ptr<CommandRegistry> commands = std::make_shared<CommandRegistry>();
  HostFactoryRecord hosts;
  // Has to be declared after hosts, because members are initialised in declaration order and this
  // one reads hosts.log. Both then write to the same list.
  EventLog log = hosts.log;
};

TEST_F(ModuleRuntimeTest, AddingSkipsKnownIdentifiersAndAcceptsPluginOnes) {
  auto registry = ModuleRegistry::make({module("a")});
  ChangePosts posts;
  // The result of add names the modules that really came in. A known identifier gives an empty
  // result and no change post.
  EXPECT_TRUE(registry->add({module("a")}).empty());
  EXPECT_TRUE(posts.posts.empty());

  auto first = module("plugin.y");
  auto second = module("plugin.y");
  auto problemsBefore = registry->problems();
  // Two modules share one identifier within a single call: the first is taken, and the second is
  // dropped before its registration function runs, so its registerCalls stays 0. The duplicate is
  // not recorded as a problem either.
  EXPECT_EQ(texts(registry->add({first, second})), std::vector<std::string>{"plugin.y"});
  EXPECT_EQ(second->registerCalls, 0);
  EXPECT_EQ(registry->problems(), problemsBefore);
  EXPECT_TRUE(registry->isEnabled("plugin.y"));
  EXPECT_EQ(posts.posts, std::vector<std::vector<std::string>>{{"plugin.y"}});
  // Added modules go behind the existing ones: "a" has index 0, so "plugin.y" gets 1.
  EXPECT_EQ(registry->entry("plugin.y")->index, 1);
}

TEST_F(ModuleRuntimeTest, AnAddedModuleRequiringOneBehindItStaysOff) {
  auto registry = ModuleRegistry::make({});
  // A requirement is judged when the module is added, against the modules in front of it. "needs"
  // comes before "later" and so stays off, although both arrive in one call.
  registry->add({module("needs", {.requires_ = {"later"}}), module("later")});
  EXPECT_FALSE(registry->isEnabled("needs"));
  EXPECT_TRUE(registry->isEnabled("later"));
  registry->add({module("also", {.requires_ = {"more"}})});
  // The arrival of "more" does not make the registry judge "also" again, so it remains off.
  registry->add({module("more")});
  EXPECT_FALSE(registry->isEnabled("also"));
}

TEST_F(ModuleRuntimeTest, AddedModulesActivateAtOnceOnlyWithAFactory) {
  auto registry = ModuleRegistry::make({});
  // Without a factory, add only registers the module; its activation waits for the call to
  // activate.
  registry->add({module("a", {}, loggingHooks("a", log))});
  EXPECT_TRUE(log->empty());
  registry->activate(hosts.factory());
  EXPECT_EQ(*log, std::vector<std::string>{"activate a"});
  // The factory is kept from activate, so "b" is activated within add. "c" is off by default and
  // leaves no line in the log.
  registry->add({module("b", {}, loggingHooks("b", log)), module("c", {.defaultEnabled = false}, loggingHooks("c", log))});
  EXPECT_EQ(*log, (std::vector<std::string>{"activate a", "activate b"}));
}

TEST_F(ModuleRuntimeTest, BindingsOfAddedModulesFindTheirHostWhenUsed) {
  auto registry = ModuleRegistry::make({});
  registry->registerCore(commands);
  // log is a member of the fixture and cannot be captured by its plain name; the initialiser makes
  // a copy that shares the same list.
  auto recorder = [log = log](ModuleContext& c) {
    c.command("late.run", "Run", "Run", "Test", {}, false);
    // Both predicates return true, so a false answer further down comes from the missing host and
    // not from the predicates.
    c.bind("late.run", [](ModuleHost&) { return true; }, [](ModuleHost&) { return true; },
           [log](ModuleHost&) { log->push_back("run late"); });
  };
  registry->add({module("late", {}, recorder)});
  // The description of a command needs no host, so it is there before the command can be used.
  ASSERT_TRUE(commands->descriptor("late.run").has_value());
  EXPECT_FALSE(commands->isAvailable("late.run"));  // no host can be had yet
  EXPECT_FALSE(commands->isChecked("late.run"));
  EXPECT_FALSE(commands->perform("late.run"));

  registry->activate([](const ModuleID&) -> std::shared_ptr<ModuleHost> { return nullptr; });
  EXPECT_FALSE(commands->isAvailable("late.run"));  // a factory that gives no host
  // Calling activate again replaces the factory. The earlier null host is not remembered as final,
  // and the binding finds its host on the next use.
  registry->activate(hosts.factory());
  EXPECT_TRUE(commands->isChecked("late.run"));
  EXPECT_TRUE(commands->perform("late.run"));
  EXPECT_EQ(*log, std::vector<std::string>{"run late"});
}

TEST_F(ModuleRuntimeTest, RemovingLeavesNothingBehind) {
  auto provider = std::make_shared<Archive>();
  // The saved state names "plugin.x" before such a module exists; the registry keeps it until the
  // module arrives, and after it has gone.
  auto registry = ModuleRegistry::make({module("a"), module("b")}, ModuleRegistry::States{{"plugin.x", true}});
  registry->registerCore(commands);
  registry->activate(hosts.factory());
  registry->add({pluginModule(log, provider)});
  ASSERT_TRUE(commands->perform("plugin.x.run"));
  ASSERT_EQ(hosts.hosts.size(), 3u);
  // Held weakly, so the test does not keep the host alive itself. Hosts were made for "a", "b" and
  // "plugin.x" in that order, which puts this one at position 2.
  std::weak_ptr<testing::RecordingHost> host = hosts.hosts[2];
  ASSERT_FALSE(host.expired());
  EXPECT_EQ(PanelModel::contentProviders, ModuleRegistry::Providers{provider});
  registry->setUIToolHandler("x_tool", [](MCPToolCall, std::function<void(MCPToolOutcome)>) {});

  std::vector<ModuleRegistry::Providers> removedProviders;
  // Collects one entry for each call. Two modules are removed below, but only "plugin.x" has a
  // provider, and a single call is expected.
  registry->setOnContentProvidersRemoved([&](const ModuleRegistry::Providers& p) { removedProviders.push_back(p); });
  ChangePosts posts;
  // Drops the lines written by activation and by the run above, so that the log shows only what
  // remove causes.
  log->clear();
  EXPECT_EQ(registry->entry("b")->index, 1);
  registry->remove({"a", "plugin.x"});

  EXPECT_EQ(*log, std::vector<std::string>{"deactivate plugin.x"});
  EXPECT_EQ(posts.posts, (std::vector<std::vector<std::string>>{{"a", "plugin.x"}}));
  // The remaining modules are renumbered: with "a" gone, "b" moves from 1 to 0.
  EXPECT_EQ(registry->entry("b")->index, 0);
  EXPECT_FALSE(commands->descriptor("plugin.x.run").has_value());
  EXPECT_FALSE(commands->hasHandler("plugin.x.run"));
  EXPECT_FALSE(commands->perform("plugin.x.run"));
  // The profile still binds a key to the removed command. Composing has to drop that binding and
  // leave the report empty.
  KeyboardProfile profile("P", "", {{"Cmd+1", "plugin.x.run"}}, {});
  auto composed = registry->compose(profile);
  EXPECT_TRUE(composed.profile.bindings.empty());
  EXPECT_TRUE(composed.report.isEmpty());
  EXPECT_TRUE(registry->menuContributions(MenuID::plugins).empty());
  EXPECT_TRUE(registry->contextMenuContributions(ContextMenuContribution::Placement::background).empty());
  EXPECT_TRUE(registry->toolbarContributions().empty());
  EXPECT_TRUE(registry->enabledMCPTools().empty());
  EXPECT_FALSE(registry->mcpTool("x_tool").has_value());
  EXPECT_TRUE(PanelModel::contentProviders.empty());
  EXPECT_EQ(removedProviders, std::vector<ModuleRegistry::Providers>{{provider}});
  EXPECT_FALSE(registry->owner("plugin.x.run").has_value());
  EXPECT_TRUE(registry->mutatingCommands().empty());
  EXPECT_TRUE(host.expired());
  EXPECT_EQ(registry->moduleStates(), (ModuleRegistry::States{{"plugin.x", true}}));  // the wish stays

  // Removing an unknown module does nothing at all.
  registry->remove({"nobody"});
  EXPECT_EQ(posts.posts.size(), 1u);
}

TEST_F(ModuleRuntimeTest, AddedAgainAModuleKeepsItsSavedWish) {
  auto registry = ModuleRegistry::make({module("m")});
  registry->setEnabled("m", false);
  registry->remove({"m"});
  // This is a new object with the same identifier. The wish is stored under the identifier, so "m"
  // comes back switched off although modules are on by default.
  registry->add({module("m")});
  EXPECT_FALSE(registry->isEnabled("m"));
  EXPECT_EQ(registry->moduleStates(), (ModuleRegistry::States{{"m", false}}));
}

TEST_F(ModuleRuntimeTest, RemovingTwiceTearsDownTwice) {
  auto provider = std::make_shared<Archive>();
  auto registry = ModuleRegistry::make({module("z", {}, [provider, log = log](ModuleContext& c) {
    loggingHooks("z", log)(c);
    c.panelContentProvider(provider);
  })});
  registry->activate(hosts.factory());
  int providerCalls = 0;
  registry->setOnContentProvidersRemoved([&](const ModuleRegistry::Providers&) { ++providerCalls; });
  ChangePosts posts;
  log->clear();
  // The list is worked through as given, without dropping the repeated name. The deactivation hook
  // runs once, the provider callback runs for each mention, and one post carries both names.
  registry->remove({"z", "z"});
  EXPECT_EQ(*log, std::vector<std::string>{"deactivate z"});
  EXPECT_EQ(providerCalls, 2);
  EXPECT_EQ(posts.posts, (std::vector<std::vector<std::string>>{{"z", "z"}}));
}

TEST_F(ModuleRuntimeTest, RemovingAModuleLeavesACommandALaterModuleTookOver) {
  // Builds a registration function for the given module. The identifier is copied into the inner
  // lambdas because they run after this call has ended.
  auto recorder = [log = log](std::string id) {
    return [id, log](ModuleContext& c) {
      c.command("x.run", "Run " + id, "Run", "Test", {}, false);
      c.bind("x.run", nullptr, [id, log](ModuleHost&) { log->push_back("run by " + id); });
    };
  };
  // "b" declares the same command after "a" and takes it over. If removal went by what "a" once
  // declared instead of by the present owner, "x.run" would vanish while "b" still offers it.
  auto registry = ModuleRegistry::make({module("a", {}, recorder("a")), module("b", {}, recorder("b"))});
  registry->registerCore(commands);
  registry->activate(hosts.factory());
  registry->remove({"a"});

  auto descriptor = commands->descriptor("x.run");
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->title, "Run b");
  EXPECT_TRUE(commands->perform("x.run"));
  EXPECT_EQ(*log, std::vector<std::string>{"run by b"});
  EXPECT_EQ(registry->owner("x.run"), ModuleID("b"));
  EXPECT_TRUE(registry->isCommandEnabled("x.run"));
}

}  // namespace
}  // namespace sorvex
