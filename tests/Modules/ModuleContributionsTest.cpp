/*
 * Follows what one module contributes, from its recording in a ModuleContext to the commands, key
 * bindings, menus, toolbar and help lookup that result. The fixture shares a CommandRegistry
 * between the module registry and the visibility predicates, and its helpers compose each surface
 * anew on every call, so a test can toggle the module and simply ask again. registerCore makes the
 * commands known, and activate supplies the hosts that their handlers run with. The last test
 * checks on its own how key bindings to uncontributed commands are dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Modules/TestModules.h"
#include "SorvexCore/Commands/ContextMenuComposer.h"
#include "SorvexCore/Commands/CoreMenus.h"
#include "SorvexCore/Commands/CoreToolbar.h"
#include "SorvexCore/Commands/MenuComposer.h"
#include "SorvexCore/Commands/ProfileCatalog.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::EventLog;
using testing::HostFactoryRecord;
using testing::module;

// Flattens the nodes through allCommands(), so tests can compare plain id strings in menu order.
std::vector<std::string> commandsOf(const std::vector<MenuNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) {
    for (const auto& id : node.allCommands()) ids.push_back(id.rawValue);
  }
  return ids;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::ranges::find(list, value) != list.end();
}

class ModuleContributionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<CommandRegistry> commands = std::make_shared<CommandRegistry>();
  HostFactoryRecord hosts;
  // Shares the log of the host record. Members are initialized in declaration order, so this must
  // stay after hosts and before registry, whose module lambda captures it.
  EventLog log = hosts.log;
  // "other" contributes nothing; it stands first so that "kit" gets index 1, which the report text
  // and the index checks rely on.
  std::shared_ptr<ModuleRegistry> registry = ModuleRegistry::make(
      {module("other"), module("kit", {}, [log = log](ModuleContext& context) {
         context.command("kit.run", "Run Kit", "Kit", "Tools", {{"*", {"Cmd+K"}}}, true);
         // The cast holds because the tests that perform this command activate the registry with
         // hosts.factory(), and the logged id shows which module's host was passed in.
         context.bind("kit.run", nullptr, [log](ModuleHost& host) {
           log->push_back("run via " + static_cast<testing::RecordingHost&>(host).id.rawValue);
         });
         context.menu(MenuContribution(MenuID::files, "files.change", MenuAnchor::after(CommandID::copy),
                                       {MenuNode::command("kit.run")}, 0));
         // This anchor names a command that doesn't exist, so composing the files menu must yield
         // exactly one report entry.
         context.menu(MenuContribution(MenuID::files, "files.change", MenuAnchor::after("nope.missing"),
                                       {MenuNode::command("kit.run", "Run Kit Again")}, 0));
         context.contextMenu(ContextMenuContribution(ContextMenuContribution::Placement::item, "kit", MenuAnchor(),
                                                     {MenuNode::command("kit.run")}, FileMatch(), false, 0));
         context.toolbar(ToolbarContribution("kit.run", "hammer", "Run Kit", ToolbarGroup::tools, 0));
         context.help(HelpContribution({"kit-help"}, {"kit.button"}));
       })});
  testing::TempDir userProfiles;
  // Both predicates capture this and ask commands when called, so they reflect the enabled state
  // at that moment, not at construction.
  CommandPredicate isVisible = [this](const CommandID& id) { return commands->isEnabled(id); };
  CommandPredicate isAvailable = [this](const CommandID& id) { return commands->isAvailable(id); };

  std::vector<std::string> filesMenu() {
    // Disabled modules are kept out twice here: menuContributions leaves them out, and isVisible
    // rejects their commands.
    return commandsOf(MenuComposer::compose(CoreMenus::files(), registry->menuContributions(MenuID::files), isVisible).nodes);
  }
  std::vector<std::string> itemMenu() {
    // A single text file described by its fields serves as the target that the contribution's
    // default FileMatch is tested against.
    std::vector<FileItem> targets = {FileItem(FileItem::Fields{.url = "/tmp/x/a.txt", .name = "a.txt", .baseName = "a",
                                                               .ext = "txt", .kind = FileKind::text})};
    return commandsOf(ContextMenuComposer::compose(CoreMenus::itemContext(), ContextMenuContribution::Placement::item,
                                                   registry->contextMenuContributions(
                                                       ContextMenuContribution::Placement::item),
                                                   targets, nullptr, false, isVisible, isAvailable)
                          .nodes);
  }
  std::vector<std::string> toolbar() {
    std::vector<std::string> ids;
    // Joins the groups into one list, so a caller learns whether a command is present but not
    // which group holds it.
    for (const auto& group : CoreToolbar::compose(registry->toolbarContributions(), isVisible).groups) {
      for (const auto& item : group) ids.push_back(item.command.rawValue);
    }
    return ids;
  }
  KeymapComposer::Result keymap() {
    ProfileCatalog catalog(*commands, userProfiles.path());
    auto corvane = catalog.profile("Corvane");
    // ASSERT macros can't be used in a function that returns a value, so a missing profile is
    // recorded as a failure and an empty one is used to go on.
    EXPECT_TRUE(corvane.has_value());
    return registry->compose(corvane.value_or(KeyboardProfile()));
  }
};

TEST_F(ModuleContributionsTest, ReachCommandsKeysMenusAndTheToolbar) {
  // Building the module registry alone leaves the command registry untouched; the descriptor
  // appears with registerCore.
  EXPECT_FALSE(commands->descriptor("kit.run").has_value());
  registry->registerCore(commands);
  registry->activate(hosts.factory());

  auto descriptor = commands->descriptor("kit.run");
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->owner, CommandOwner::module("kit"));
  EXPECT_TRUE(descriptor->mutating);
  EXPECT_TRUE(commands->perform("kit.run"));
  EXPECT_EQ(*log, std::vector<std::string>{"run via kit"});

  auto composed = keymap();
  EXPECT_EQ(composed.profile.bindings.at("Cmd+K"), CommandID("kit.run"));
  // The key was free in the profile, so composing has nothing to report.
  EXPECT_TRUE(composed.report.isEmpty());

  auto menu = MenuComposer::compose(CoreMenus::files(), registry->menuContributions(MenuID::files), isVisible);
  auto ids = commandsOf(menu.nodes);
  auto copy = std::ranges::find(ids, CommandID::copy.rawValue);
  ASSERT_NE(copy, ids.end());
  // The anchor asks for a place after copy, and the contributed command must be its direct
  // neighbour.
  EXPECT_EQ(*(copy + 1), "kit.run");
  // Only the missing anchor is reported. The prefix "module #1" is the zero-based index of "kit"
  // behind "other".
  ASSERT_EQ(menu.report.size(), 1u);
  EXPECT_TRUE(menu.report[0].starts_with("module #1: anchor after nope.missing not found in group files.change"))
      << menu.report[0];

  EXPECT_TRUE(contains(itemMenu(), "kit.run"));
  EXPECT_TRUE(contains(toolbar(), "kit.run"));
}

TEST_F(ModuleContributionsTest, DisablingHidesEachAndEnablingBringsThemBack) {
  registry->registerCore(commands);
  registry->activate(hosts.factory());
  registry->setEnabled("kit", false);

  EXPECT_FALSE(commands->perform("kit.run"));
  // A disabled command is refused before its handler runs, so nothing reaches the log.
  EXPECT_TRUE(log->empty());
  EXPECT_FALSE(keymap().profile.bindings.contains("Cmd+K"));
  EXPECT_FALSE(contains(filesMenu(), "kit.run"));
  EXPECT_FALSE(contains(itemMenu(), "kit.run"));
  EXPECT_FALSE(contains(toolbar(), "kit.run"));
  // The contributions themselves are gone from the list, so the menu doesn't depend on the
  // visibility predicate alone.
  EXPECT_TRUE(registry->menuContributions(MenuID::files).empty());
  EXPECT_EQ(registry->helpOwner("kit-help"), ModuleID("kit"));  // found while off
  EXPECT_EQ(registry->disabledCommands(), std::unordered_set<CommandID>{"kit.run"});

  registry->setEnabled("kit", true);
  EXPECT_TRUE(commands->perform("kit.run"));
  // The binding returns without a new registerCore or activate call.
  EXPECT_EQ(keymap().profile.bindings.at("Cmd+K"), CommandID("kit.run"));
  EXPECT_TRUE(contains(filesMenu(), "kit.run"));
  EXPECT_TRUE(contains(itemMenu(), "kit.run"));
  EXPECT_TRUE(contains(toolbar(), "kit.run"));
}

TEST_F(ModuleContributionsTest, TheFilterAllowsBuiltInsAndOutlivesNothing) {
  registry->registerCore(commands);
  EXPECT_TRUE(registry->isCommandEnabled(CommandID::copy));
  // An id that no module contributed passes, since the filter rejects only commands of disabled
  // modules.
  EXPECT_TRUE(registry->isCommandEnabled("nobody.made.this"));
  registry->setEnabled("kit", false);
  EXPECT_FALSE(commands->isEnabled("kit.run"));
  // kit.run is the one command switched off, hence a difference of exactly one.
  EXPECT_EQ(commands->allDescriptors().size(), commands->enabledDescriptors().size() + 1);
  // "kit" is still off at this point, so the command becoming enabled shows that the filter ends
  // with the module registry while the command registry lives on.
  registry.reset();
  EXPECT_TRUE(commands->isEnabled("kit.run"));  // the registry is gone: every command passes
}

TEST_F(ModuleContributionsTest, MenuContributionsCarryTheModuleIndexInRecordingOrder) {
  // Neither registerCore nor activate has run, so contributions can be read as soon as the
  // registry is built.
  auto list = registry->menuContributions(MenuID::files);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1);
  EXPECT_EQ(list[1].index, 1);
  // The contribution anchored after copy was recorded first and therefore leads; both entries
  // carry the same index because they come from one module.
  EXPECT_EQ(list[0].contribution.anchor, MenuAnchor::after(CommandID::copy));
  EXPECT_TRUE(registry->menuContributions(MenuID::go).empty());
  EXPECT_FALSE(registry->helpOwner("nobody").has_value());
}

TEST(ModuleKeysTest, ComposeKnowsOnlyPluginCommandsThatModulesContributed) {
  auto registry = ModuleRegistry::make({module("p", {}, [](ModuleContext& c) {
    c.command("plugin.x.run", "Run", "Run", "Plugins", {}, false);
    c.command("other.run", "Other", "Other", "Plugins", {}, false);
  })});
  // Cmd+1 and Cmd+3 point to commands the module contributed and stay. Nobody contributed
  // plugin.gone.run, so Cmd+2 is dropped from the composed profile.
  KeyboardProfile profile("P", "", {{"Cmd+1", "plugin.x.run"}, {"Cmd+2", "plugin.gone.run"}, {"Cmd+3", "other.run"}}, {});
  auto composed = registry->compose(profile);
  EXPECT_EQ(composed.profile.bindings,
            (std::map<std::string, CommandID>{{"Cmd+1", "plugin.x.run"}, {"Cmd+3", "other.run"}}));
}

}  // namespace
}  // namespace sorvex
