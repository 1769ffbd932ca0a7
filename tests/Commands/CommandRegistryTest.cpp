/*
 * Pins the built-in command table and the rules by which CommandRegistry finds, shows and runs
 * commands. A descriptor says what a command is, while bind separately attaches a handler with
 * optional availability and checked predicates; perform runs the handler once the enabled filter
 * and then the availability predicate agree. Closures may call back into the registry, and several
 * threads may use it at once, which the later tests exercise. The last two tests cover
 * CommandOrigin, which holds an agent's policy for the length of a call so that a command run
 * inside it can see that policy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SorvexCore/Commands/CommandOrigin.h"
#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

// One row of the expected table. The id is plain text and the member is the named constant, so a
// test can hold the two against each other.
struct ExpectedCommand {
  std::string id;
  CommandID member;
  std::string title;
  std::string shortTitle;
  std::string category;
};

// Every built-in command as a new registry must hold it ("app.help" with the help table's texts).
const std::vector<ExpectedCommand>& expectedCommands() {
  // Built at the first call and kept, so the returned reference stays valid. The id's prefix does
  // not decide the category: app.help belongs to Help but app.quit to Application. Short titles
  // may repeat, as "Menu" does for app.menu and files.contextMenu, but full titles may not, which
  // a later test checks. A new built-in command needs a row here and a change to the counts below.
  static const std::vector<ExpectedCommand> commands = {
      {"app.help", CommandID::help, "Sorvex Help", "Help", "Help"},
      {"files.rename", CommandID::rename, "Rename", "Rename", "Files"},
      {"files.view", CommandID::view, "View", "View", "Files"},
      {"files.quickView", CommandID::quickView, "Quick View", "QuickView", "Files"},
      {"files.edit", CommandID::edit, "Edit", "Edit", "Files"},
      {"files.copy", CommandID::copy, "Copy to Other Panel…", "Copy", "Files"},
      {"files.move", CommandID::move, "Move to Other Panel…", "Move", "Files"},
      {"files.newDirectory", CommandID::newDirectory, "New Directory…", "NewDir", "Files"},
      {"files.trash", CommandID::trash, "Move to Trash", "Trash", "Files"},
      {"files.deletePermanently", CommandID::deletePermanently, "Delete Permanently…", "Delete", "Files"},
      {"app.userMenu", CommandID::userMenu, "User Menu", "UserMenu", "Application"},
      {"app.menu", CommandID::appMenu, "Menu", "Menu", "Application"},
      {"navigation.open", CommandID::open, "Open", "Open", "Navigation"},
      {"navigation.parent", CommandID::parentDirectory, "Parent Directory", "Parent", "Navigation"},
      {"navigation.root", CommandID::rootDirectory, "Root Directory", "Root", "Navigation"},
      {"navigation.back", CommandID::back, "Back", "Back", "Navigation"},
      {"navigation.forward", CommandID::forward, "Forward", "Forward", "Navigation"},
      {"navigation.refresh", CommandID::refresh, "Refresh", "Refresh", "Navigation"},
      {"navigation.switchPanel", CommandID::switchPanel, "Switch Panel", "Switch", "Navigation"},
      {"navigation.editPath", CommandID::editPath, "Edit Path", "Path", "Navigation"},
      {"navigation.changeVolume.left", CommandID::changeVolumeLeft, "Change Left Volume", "LeftVol", "Navigation"},
      {"navigation.changeVolume.right", CommandID::changeVolumeRight, "Change Right Volume", "RightVol", "Navigation"},
      {"navigation.quickSearch", CommandID::quickSearch, "Quick Search", "Search", "Navigation"},
      {"navigation.commandPalette", CommandID::commandPalette, "Command Palette", "Palette", "Navigation"},
      {"navigation.newTab", CommandID::newTab, "New Tab", "NewTab", "Navigation"},
      {"navigation.closeTab", CommandID::closeTab, "Close Tab", "CloseTab", "Navigation"},
      {"marking.toggle", CommandID::toggleMark, "Toggle Mark", "Mark", "Marking"},
      {"marking.toggleAndAdvance", CommandID::toggleMarkAndAdvance, "Toggle Mark and Advance", "Mark", "Marking"},
      {"marking.all", CommandID::markAll, "Mark All", "MarkAll", "Marking"},
      {"marking.none", CommandID::unmarkAll, "Unmark All", "Unmark", "Marking"},
      {"marking.invert", CommandID::invertMarking, "Invert Marking", "Invert", "Marking"},
      {"marking.byMask", CommandID::markByMask, "Mark by Mask…", "Mark+", "Marking"},
      {"marking.unmarkByMask", CommandID::unmarkByMask, "Unmark by Mask…", "Mark-", "Marking"},
      {"marking.sameExtension", CommandID::markSameExtension, "Mark Same Extension", "SameExt", "Marking"},
      {"files.calculateSize", CommandID::calculateSize, "Calculate Directory Size", "Size", "Files"},
      {"files.copyPath", CommandID::copyPath, "Copy Path", "CopyPath", "Files"},
      {"files.copyName", CommandID::copyName, "Copy Name", "CopyName", "Files"},
      {"files.revealInFinder", CommandID::revealInFinder, "Reveal in Finder", "Finder", "Files"},
      {"files.properties", CommandID::properties, "Properties", "Props", "Files"},
      {"files.contextMenu", CommandID::contextMenu, "Context Menu", "Menu", "Files"},
      {"files.pack", CommandID::pack, "Pack…", "Pack", "Files"},
      {"files.unpack", CommandID::unpack, "Unpack…", "Unpack", "Files"},
      {"files.openTerminal", CommandID::openTerminal, "Open Terminal Here", "Terminal", "Files"},
      {"view.sort.name", CommandID::sortByName, "Sort by Name", "Name", "View"},
      {"view.sort.ext", CommandID::sortByExt, "Sort by Extension", "Ext", "View"},
      {"view.sort.size", CommandID::sortBySize, "Sort by Size", "Size", "View"},
      {"view.sort.date", CommandID::sortByDate, "Sort by Date", "Date", "View"},
      {"view.toggleHidden", CommandID::toggleHidden, "Show Hidden Files", "Hidden", "View"},
      {"view.filter", CommandID::filter, "Filter…", "Filter", "View"},
      {"app.cancel", CommandID::cancel, "Cancel", "Cancel", "Application"},
      {"app.preferences", CommandID::preferences, "Settings…", "Settings", "Application"},
      {"app.nextTheme", CommandID::nextTheme, "Next Theme", "Theme", "Application"},
      {"navigation.swapPanels", CommandID::swapPanels, "Swap Panels", "Swap", "Navigation"},
      {"navigation.changeDirectory", CommandID::changeDirectory, "Change Directory…", "ChDir", "Navigation"},
      {"navigation.hotPaths", CommandID::hotPaths, "Hot Paths", "HotPaths", "Navigation"},
      {"navigation.history", CommandID::history, "Directory History", "History", "Navigation"},
      {"navigation.goToOtherPanelDirectory", CommandID::goToOtherPanelDirectory, "Go to Other Panel's Directory",
       "SameDir", "Navigation"},
      {"navigation.openOtherPanelHere", CommandID::openOtherPanelHere, "Open Other Panel Here", "OpenOther",
       "Navigation"},
      {"navigation.openCursorInOtherPanel", CommandID::openCursorInOtherPanel, "Open Focused Folder in Other Panel",
       "ToOther", "Navigation"},
      {"view.maximizePanel", CommandID::maximizePanel, "Maximize Panel", "MaxPanel", "View"},
      {"files.alternateView", CommandID::alternateView, "View with Alternate Viewer", "AltView", "Files"},
      {"files.newFile", CommandID::newFile, "New File…", "NewFile", "Files"},
      {"files.changeCase", CommandID::changeCase, "Change Case…", "Case", "Files"},
      {"files.volumeInfo", CommandID::volumeInfo, "Volume Information", "VolInfo", "Files"},
      {"files.calculateAllSizes", CommandID::calculateAllSizes, "Calculate All Directory Sizes", "AllSizes", "Files"},
      {"files.directoryContextMenu", CommandID::directoryContextMenu, "Context Menu for Current Directory", "DirMenu",
       "Files"},
      {"edit.copy", CommandID::copyToClipboard, "Copy", "Copy", "Edit"},
      {"edit.cut", CommandID::cutToClipboard, "Cut", "Cut", "Edit"},
      {"edit.paste", CommandID::pasteFromClipboard, "Paste", "Paste", "Edit"},
      {"marking.restore", CommandID::restoreSelection, "Restore Last Marking", "Restore", "Marking"},
      {"marking.save", CommandID::saveSelection, "Save Marking", "SaveMark", "Marking"},
      {"marking.load", CommandID::loadSelection, "Load Marking", "LoadMark", "Marking"},
      {"marking.unmarkSameExtension", CommandID::unmarkSameExtension, "Unmark Same Extension", "UnSameExt", "Marking"},
      {"view.sort.kind", CommandID::sortByKind, "Sort by Kind", "Kind", "View"},
      {"view.toggleTree", CommandID::toggleTree, "Show Directory Tree", "Tree", "View"},
      {"app.quit", CommandID::quit, "Quit Sorvex", "Quit", "Application"},
      {"app.minimize", CommandID::minimize, "Minimize Window", "Minimize", "Application"},
      {"navigation.changeVolume", CommandID::selectVolume, "Change Volume", "Volume", "Navigation"},
      {"files.openWith", CommandID::openWith, "Open With…", "OpenWith", "Files"},
      {"files.duplicate", CommandID::duplicate, "Duplicate", "Duplicate", "Files"},
      {"navigation.previousTab", CommandID::previousTab, "Previous Tab", "PrevTab", "Navigation"},
      {"navigation.nextTab", CommandID::nextTab, "Next Tab", "NextTab", "Navigation"},
      {"files.share", CommandID::share, "Share…", "Share", "Files"},
      {"app.toggleCommandLine", CommandID::toggleCommandLine, "Show Command Line", "CmdLine", "Application"},
      {"app.focusCommandLine", CommandID::focusCommandLine, "Focus Command Line", "CmdLine", "Application"},
      {"app.toggleCommandLineMode", CommandID::toggleCommandLineMode, "Switch Command Line Mode (Shell / Python)",
       "Mode", "Application"},
      {"app.cancelScript", CommandID::cancelScript, "Stop Running Command", "Stop", "Application"},
      {"app.runScript", CommandID::runScript, "Run Script…", "Script", "Application"},
      {"app.helpSearch", CommandID::helpSearch, "Search Help…", "Search", "Help"},
      {"app.helpShortcuts", CommandID::helpShortcuts, "Keyboard Shortcuts", "Keys", "Help"},
      {"app.helpContext", CommandID::helpContext, "Click for Help", "What's This", "Help"},
      {"app.about", CommandID::aboutSorvex, "About Sorvex", "About", "Application"},
      {"app.checkForUpdates", CommandID::checkForUpdates, "Check for Updates…", "Updates", "Application"},
      {"app.reportProblem", CommandID::reportProblem, "Report a Problem…", "Report", "Help"},
  };
  return commands;
}

TEST(CommandRegistryTest, NewRegistryHoldsExactlyTheBuiltInCommands) {
  CommandRegistry registry;
  auto all = registry.allDescriptors();
  // Equal counts together with a successful lookup of every row mean that the registry holds
  // nothing beyond the table.
  ASSERT_EQ(all.size(), 94u);
  // Guards the table itself: a row lost here would otherwise leave a command unchecked.
  ASSERT_EQ(expectedCommands().size(), 94u);
  for (const auto& expected : expectedCommands()) {
    SCOPED_TRACE(expected.id);
    // Catches a named constant that points to another command's id.
    EXPECT_EQ(expected.member.rawValue, expected.id);
    // The lookup uses an id built from the text and not the constant, so it depends on the value
    // alone.
    auto descriptor = registry.descriptor(CommandID(expected.id));
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->id.rawValue, expected.id);
    EXPECT_EQ(descriptor->title, expected.title);
    EXPECT_EQ(descriptor->shortTitle, expected.shortTitle);
    EXPECT_EQ(descriptor->category, expected.category);
    EXPECT_EQ(descriptor->owner, CommandOwner::core());
    // No built-in command is flagged as mutating, not even trash or deletePermanently, so the flag
    // cannot be used to pick out the built-in commands that change files.
    EXPECT_FALSE(descriptor->mutating);
  }
}

TEST(CommandRegistryTest, CategoriesAndUniqueTitles) {
  CommandRegistry registry;
  std::map<std::string, int> perCategory;
  std::map<std::string, int> perTitle;
  for (const auto& descriptor : registry.allDescriptors()) {
    ++perCategory[descriptor.category];
    ++perTitle[descriptor.title];
  }
  // The counts add up to the 94 commands: 27 + 24 + 14 + 12 + 9 + 5 + 3. Comparing whole maps also
  // fails on a category that is not listed here.
  std::map<std::string, int> expected = {{"Files", 27}, {"Navigation", 24}, {"Application", 14}, {"Marking", 12},
                                         {"View", 9},   {"Help", 5},        {"Edit", 3}};
  EXPECT_EQ(perCategory, expected);
  // As many different titles as commands means that no two commands share one.
  EXPECT_EQ(perTitle.size(), 94u);
  auto help = registry.descriptor(CommandID::help);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->title, "Sorvex Help");
  EXPECT_EQ(help->category, "Help");
}

TEST(CommandRegistryTest, AllDescriptorsAreSortedByTitleInScalarOrder) {
  CommandRegistry registry;
  auto all = registry.allDescriptors();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].title, "About Sorvex");
  EXPECT_EQ(all[1].title, "Back");
  EXPECT_EQ(all[all.size() - 2].title, "View with Alternate Viewer");
  EXPECT_EQ(all[all.size() - 1].title, "Volume Information");
  // Checking neighbours is enough to prove the whole order. std::string compares bytes as unsigned
  // values, which for UTF-8 gives the same order as comparing code points.
  for (std::size_t index = 1; index < all.size(); ++index) {
    EXPECT_LE(all[index - 1].title, all[index].title);
  }

  // Upper case before every lower case; a decomposed "É" sorts as the precomposed one.
  registry.registerCommand(CommandDescriptor("x.lower", "apple", "a", "X", CommandOwner::core(), false));
  registry.registerCommand(CommandDescriptor("x.upper", "Zebra", "z", "X", CommandOwner::core(), false));
  // The title mixes both forms: "E" followed by the combining accent U+0301, then "t", then "é" as
  // the single character U+00E9.
  registry.registerCommand(CommandDescriptor("x.accent", "E\xCC\x81t\xC3\xA9", "e", "X", CommandOwner::core(), false));
  // The list is a snapshot, so it has to be fetched again to contain the three new commands. The
  // lambda below refers to this variable and searches the new list.
  all = registry.allDescriptors();
  auto position = [&](std::string_view id) {
    for (std::size_t index = 0; index < all.size(); ++index) {
      if (all[index].id.rawValue == id) return index;
    }
    // A missing id gives a position past the end, which the exact checks below would not accept.
    return all.size();
  };
  // "Z" is 0x5A and "a" is 0x61, so "Zebra" comes before "apple", unlike in a dictionary order.
  EXPECT_LT(position("x.upper"), position("x.lower"));
  // Compared as its canonical form "Été", whose "É" (U+00C9) comes after every ASCII letter; the
  // decomposed text would have sorted among the "E" titles.
  EXPECT_EQ(position("x.lower"), all.size() - 2);
  EXPECT_EQ(position("x.accent"), all.size() - 1);
}

TEST(CommandRegistryTest, IdentifiersAreCaseSensitiveButCanonical) {
  CommandRegistry registry;
  // Case is part of an identifier, so this spelling does not find files.copy.
  EXPECT_FALSE(registry.descriptor(CommandID("Files.Copy")));
  EXPECT_FALSE(registry.descriptor(CommandID("")));
  // The left text has "é" as one character, the right one as "e" plus a combining accent. Ids
  // treat such canonically equal texts as one.
  EXPECT_EQ(CommandID("caf\xC3\xA9"), CommandID("cafe\xCC\x81"));
  // Equal ids must hash alike, or a hashed container would miss an entry stored under the other
  // spelling.
  EXPECT_EQ(std::hash<CommandID>()(CommandID("caf\xC3\xA9")), std::hash<CommandID>()(CommandID("cafe\xCC\x81")));
  registry.registerCommand(CommandDescriptor("x.caf\xC3\xA9", "Cafe", "C", "X", CommandOwner::core(), false));
  // Registered with the composed spelling and found with the decomposed one.
  EXPECT_TRUE(registry.descriptor(CommandID("x.cafe\xCC\x81")));
}

TEST(CommandRegistryTest, CommandIDIsABareJSONString) {
  nlohmann::json node = CommandID::copy;
  // The quotes belong to the dumped JSON: the id is written as a plain string, not as an object
  // with a field.
  EXPECT_EQ(node.dump(), "\"files.copy\"");
  auto decoded = decodeJSON<CommandID>(nlohmann::json("navigation.parent"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, CommandID::parentDirectory);
  // The nested braces build the object {"rawValue": "files.copy"}, which must be refused although
  // it contains a valid id.
  auto fromObject = decodeJSON<CommandID>(nlohmann::json{{"rawValue", "files.copy"}});
  ASSERT_FALSE(fromObject);
  EXPECT_EQ(fromObject.error().kind, DecodingError::Kind::typeMismatch);
  EXPECT_FALSE(decodeJSON<CommandID>(nlohmann::json(3)));
}

TEST(CommandRegistryTest, PerformRunsOnlyBoundAndAvailableCommands) {
  CommandRegistry registry;
  // A new registry knows the command's descriptor but has no handler for it, so nothing can run
  // and nothing is visible.
  EXPECT_FALSE(registry.perform(CommandID::copy));
  EXPECT_FALSE(registry.isAvailable(CommandID::copy));
  EXPECT_TRUE(registry.visibleDescriptors().empty());

  int runs = 0;
  // The arguments are the id, the availability predicate, the checked predicate and the handler.
  // Empty braces mean no predicate, and a command without an availability predicate counts as
  // available.
  registry.bind(CommandID::copy, {}, {}, [&] { ++runs; });
  EXPECT_TRUE(registry.hasHandler(CommandID::copy));
  EXPECT_TRUE(registry.isAvailable(CommandID::copy));
  EXPECT_TRUE(registry.perform(CommandID::copy));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(registry.visibleDescriptors().size(), 1u);
  EXPECT_EQ(registry.visibleDescriptors()[0].id, CommandID::copy);

  // The predicate reads this variable by reference, so changing it later changes the answer
  // without binding again.
  bool available = false;
  registry.bind(
      CommandID::copy, [&] { return available; }, {}, [&] { ++runs; });
  EXPECT_FALSE(registry.isAvailable(CommandID::copy));
  EXPECT_FALSE(registry.perform(CommandID::copy));
  // The refused call must not have reached the handler.
  EXPECT_EQ(runs, 1);

  // Binding again without a predicate keeps the earlier one; a new one replaces it.
  registry.bind(CommandID::copy, {}, {}, [&] { runs += 10; });
  // The handler was replaced but the predicate from before still answers false, so this call does
  // nothing.
  EXPECT_FALSE(registry.perform(CommandID::copy));
  available = true;
  EXPECT_TRUE(registry.perform(CommandID::copy));
  // 1 from the first run plus 10 from the newest handler. Had the handler in between run as well,
  // the sum would be 12.
  EXPECT_EQ(runs, 11);
  registry.bind(
      CommandID::copy, [] { return false; }, {}, [&] { ++runs; });
  EXPECT_FALSE(registry.perform(CommandID::copy));

  // A handler without a descriptor still runs.
  registry.bind(CommandID("x.unknown"), {}, {}, [&] { runs = -1; });
  // perform goes by the handler, so an id that was never registered can still be run once it is
  // bound.
  EXPECT_TRUE(registry.perform(CommandID("x.unknown")));
  EXPECT_EQ(runs, -1);
}

TEST(CommandRegistryTest, CheckedStateIgnoresFilterAndAvailability) {
  CommandRegistry registry;
  // With nothing bound, isChecked answers false; hasCheckedState is what tells "unchecked" from
  // "has no such state".
  EXPECT_FALSE(registry.isChecked(CommandID::toggleHidden));
  EXPECT_FALSE(registry.hasCheckedState(CommandID::toggleHidden));
  bool shown = true;
  // The command is never available, yet its checked predicate must still be asked, so that a menu
  // can show the state of a disabled entry.
  registry.bind(
      CommandID::toggleHidden, [] { return false; }, [&] { return shown; }, [] {});
  EXPECT_TRUE(registry.hasCheckedState(CommandID::toggleHidden));
  EXPECT_TRUE(registry.isChecked(CommandID::toggleHidden));
  // A filter that refuses every command does not hide the checked state either.
  registry.setEnabledFilter([](const CommandID&) { return false; });
  EXPECT_TRUE(registry.isChecked(CommandID::toggleHidden));
  shown = false;
  // The state is not remembered: the predicate is asked again and gives the new value of shown.
  EXPECT_FALSE(registry.isChecked(CommandID::toggleHidden));
}

TEST(CommandRegistryTest, EnabledFilterHidesAndBlocksWithoutAskingAvailability) {
  CommandRegistry registry;
  // Counts the calls of the predicate, since its answer alone would not show whether it was asked.
  int availabilityAsked = 0;
  int runs = 0;
  registry.bind(
      CommandID::copy,
      [&] {
        ++availabilityAsked;
        return true;
      },
      {}, [&] { ++runs; });
  registry.bind(CommandID::move, {}, {}, [&] { ++runs; });
  // The filter lets everything through except copy.
  registry.setEnabledFilter([](const CommandID& id) { return id != CommandID::copy; });

  EXPECT_FALSE(registry.isEnabled(CommandID::copy));
  EXPECT_FALSE(registry.isAvailable(CommandID::copy));
  EXPECT_FALSE(registry.perform(CommandID::copy));
  // Neither isAvailable nor perform asked the predicate: the filter comes first and its refusal
  // settles the matter.
  EXPECT_EQ(availabilityAsked, 0);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(registry.isEnabled(CommandID::move));

  auto contains = [](const std::vector<CommandDescriptor>& list, const CommandID& id) {
    for (const auto& descriptor : list) {
      if (descriptor.id == id) return true;
    }
    return false;
  };
  // allDescriptors ignores the filter; enabledDescriptors applies it.
  EXPECT_TRUE(contains(registry.allDescriptors(), CommandID::copy));
  EXPECT_FALSE(contains(registry.enabledDescriptors(), CommandID::copy));
  // 94 built-in commands less copy. Commands without a handler still count as enabled.
  EXPECT_EQ(registry.enabledDescriptors().size(), 93u);
  auto visible = registry.visibleDescriptors();
  // copy is bound but filtered out and the rest have no handler, which leaves move as the one
  // visible command.
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].id, CommandID::move);
}

TEST(CommandRegistryTest, RegisterReplacesDescriptorAndKeepsHandler) {
  CommandRegistry registry;
  int runs = 0;
  registry.bind(CommandID::copy, {}, {}, [&] { ++runs; });
  // Registering an id that already exists replaces its descriptor as a whole: title, short title,
  // category, owner and the mutating flag.
  registry.registerCommand(
      CommandDescriptor(CommandID::copy, "Copy Files", "Cp", "Mine", CommandOwner::module("copier"), true));
  auto descriptor = registry.descriptor(CommandID::copy);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->title, "Copy Files");
  EXPECT_EQ(descriptor->shortTitle, "Cp");
  EXPECT_EQ(descriptor->category, "Mine");
  EXPECT_EQ(descriptor->owner, CommandOwner::module("copier"));
  EXPECT_EQ(descriptor->owner.moduleID(), ModuleID("copier"));
  EXPECT_TRUE(descriptor->mutating);
  // The count shows a replacement and not a second entry.
  EXPECT_EQ(registry.allDescriptors().size(), 94u);
  // Handlers are kept apart from descriptors, so the one bound before the new registration still
  // runs.
  EXPECT_TRUE(registry.perform(CommandID::copy));
  EXPECT_EQ(runs, 1);
}

TEST(CommandRegistryTest, UnregisterRemovesEverything) {
  CommandRegistry registry;
  // All three closures are given, so the checks below can tell that unregister drops each kind
  // along with the descriptor.
  registry.bind(
      CommandID::copy, [] { return true; }, [] { return true; }, [] {});
  registry.unregister(CommandID::copy);
  EXPECT_FALSE(registry.descriptor(CommandID::copy));
  EXPECT_FALSE(registry.hasHandler(CommandID::copy));
  EXPECT_FALSE(registry.hasCheckedState(CommandID::copy));
  EXPECT_FALSE(registry.perform(CommandID::copy));
  EXPECT_EQ(registry.allDescriptors().size(), 93u);
  // Removing an id that was never registered does nothing.
  registry.unregister(CommandID("x.never"));
  EXPECT_EQ(registry.allDescriptors().size(), 93u);

  // Bound again after removal, the availability predicate is gone.
  registry.bind(CommandID::copy, {}, {}, [] {});
  // The descriptor is still missing here, so a handler is enough for a command to be available.
  EXPECT_TRUE(registry.isAvailable(CommandID::copy));
}

TEST(CommandRegistryTest, OwnersCompareByCaseAndPayload) {
  EXPECT_EQ(CommandOwner::plugin("a"), CommandOwner::plugin("a"));
  EXPECT_NE(CommandOwner::plugin("a"), CommandOwner::plugin("b"));
  // The same text under another kind of owner is another owner: a plugin and a module may both be
  // called "a".
  EXPECT_NE(CommandOwner::plugin("a"), CommandOwner::module("a"));
  EXPECT_EQ(std::hash<CommandOwner>()(CommandOwner::module("x")), std::hash<CommandOwner>()(CommandOwner::module("x")));
  // moduleID answers for module owners and is empty for plugin and core owners; pluginID in turn
  // gives a plugin's text.
  EXPECT_FALSE(CommandOwner::plugin("a").moduleID());
  EXPECT_FALSE(CommandOwner::core().moduleID());
  EXPECT_EQ(CommandOwner::plugin("a").pluginID(), "a");
}

// Handlers, predicates, the filter and even the destructors of replaced closures call back in.
TEST(CommandRegistryTest, ClosuresMayCallBackIntoTheRegistry) {
  CommandRegistry registry;
  int innerRuns = 0;
  registry.bind(CommandID::move, {}, {}, [&] { ++innerRuns; });
  // Each closure here uses the registry again. If the registry held a plain mutex while calling
  // them, the thread would wait for itself and the test would hang.
  registry.bind(
      CommandID::copy, [&] { return registry.descriptor(CommandID::copy).has_value(); },
      [&] { return registry.hasHandler(CommandID::copy); },
      [&] {
        // A nested perform, started while the outer one is still running its handler.
        EXPECT_TRUE(registry.perform(CommandID::move));
        registry.bind(CommandID::trash, {}, {}, [] {});
        registry.registerCommand(CommandDescriptor("x.new", "New", "N", "X", CommandOwner::core(), false));
        // Binding, registering and unregistering inside a handler change the registry's contents,
        // so perform must not depend on a position in them once the handler has started.
        registry.unregister(CommandID::rename);
      });
  // The "|| true" keeps the filter open for every id; what counts is the call back into the
  // registry from within the filter.
  registry.setEnabledFilter([&](const CommandID& id) { return registry.descriptor(id).has_value() || true; });

  EXPECT_TRUE(registry.perform(CommandID::copy));
  EXPECT_TRUE(registry.isChecked(CommandID::copy));
  EXPECT_EQ(innerRuns, 1);
  EXPECT_TRUE(registry.hasHandler(CommandID::trash));
  // The changes made inside the handler are in force after it returns.
  EXPECT_FALSE(registry.descriptor(CommandID::rename));
  EXPECT_FALSE(registry.visibleDescriptors().empty());

  // Its destructor calls the registry, so the place where a closure dies becomes part of the test.
  struct CallsBackWhenDestroyed {
    CommandRegistry& registry;
    ~CallsBackWhenDestroyed() { registry.hasHandler(CommandID::copy); }
  };
  // The temporary passed to make_shared is destroyed at the end of this statement and calls back
  // as well, while no registry call is in progress.
  auto guard = std::make_shared<CallsBackWhenDestroyed>(CallsBackWhenDestroyed{registry});
  registry.bind(CommandID::view, {}, {}, [guard] {});
  // After this the bound handler holds the last reference, so the object dies when the registry
  // lets go of that handler, which happens inside the next bind.
  guard.reset();
  registry.bind(CommandID::view, {}, {}, [] {});  // destroys the old handler
  // Same idea for unregister: the closure is the sole owner, and removing the command below
  // destroys it. After that no closure with such a destructor is left when the registry itself
  // goes away.
  registry.bind(CommandID::edit, {}, {},
                [keep = std::make_shared<CallsBackWhenDestroyed>(CallsBackWhenDestroyed{registry})] {});
  registry.unregister(CommandID::edit);
}

// Many threads at once: every operation takes the lock only briefly and nothing deadlocks.
TEST(CommandRegistryTest, ConcurrentUse) {
  CommandRegistry registry;
  std::atomic<int> runs = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread may still be starting; the registry
    // and the counter are shared by reference.
    threads.emplace_back([&, t] {
      // Each thread works on an id of its own, so the threads meet in the registry's shared
      // storage but never undo each other's bindings.
      CommandID id("x.thread" + std::to_string(t));
      for (int i = 0; i < 300; ++i) {
        // Binding again in each round replaces closures while other threads read. The predicate
        // calls back into the registry and, through "|| true", answers yes each time.
        registry.bind(
            id, [&] { return registry.hasHandler(CommandID::copy) || true; }, {}, [&] { ++runs; });
        registry.registerCommand(CommandDescriptor(id, "T", "T", "X", CommandOwner::core(), false));
        // Must succeed in each round, as no other thread can unregister this id between the bind
        // and this call.
        EXPECT_TRUE(registry.perform(id));
        // Walks all the commands while the other threads add and remove theirs; the result does
        // not matter here.
        registry.visibleDescriptors();
        registry.unregister(id);
      }
    });
  }
  // The threads use local variables of this test, so they must end before the results are read and
  // before those variables go away.
  for (auto& thread : threads) thread.join();
  // 4 threads with 300 rounds each, and one run per round.
  EXPECT_EQ(runs.load(), 1200);
  // Each round removes the command it added, so the built-in ones remain.
  EXPECT_EQ(registry.allDescriptors().size(), 94u);
}

// Policies that differ in the hidden path compare as different, which lets a test tell which one
// is in force.
AgentPolicy policyNamed(const std::string& hidden, bool readOnly = false) {
  return AgentPolicy(readOnly, {hidden}, false);
}

TEST(CommandOriginTest, AsAgentSetsNestsAndRestores) {
  EXPECT_FALSE(CommandOrigin::agentPolicy());
  auto outer = policyNamed("/outer", true);
  auto inner = policyNamed("/inner");
  // asAgent returns whatever the callable returns: an int here, a string in the nested call and
  // nothing further below.
  int result = CommandOrigin::asAgent(outer, [&] {
    EXPECT_EQ(CommandOrigin::agentPolicy(), outer);
    std::string nested = CommandOrigin::asAgent(inner, [&] {
      EXPECT_EQ(CommandOrigin::agentPolicy(), inner);
      return std::string("inner");
    });
    EXPECT_EQ(nested, "inner");
    // Leaving the inner call brings the outer policy back and does not simply clear it.
    EXPECT_EQ(CommandOrigin::agentPolicy(), outer);
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(CommandOrigin::agentPolicy());

  CommandOrigin::asAgent(outer, [] {});
  EXPECT_FALSE(CommandOrigin::agentPolicy());

  // The lambda only throws, so its int return type has to be written out. The policy must be
  // removed when an exception leaves the call too, or later commands on this thread would run as
  // the agent.
  EXPECT_THROW(CommandOrigin::asAgent(outer, []() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_FALSE(CommandOrigin::agentPolicy());
}

TEST(CommandOriginTest, CommandsRunAsAgentSeeThePolicy) {
  CommandRegistry registry;
  std::optional<AgentPolicy> seen;
  // Each run overwrites seen, so it shows the policy of the latest run, or none.
  registry.bind(CommandID::trash, {}, {}, [&] { seen = CommandOrigin::agentPolicy(); });
  auto policy = policyNamed("/hidden", true);
  // The handler runs inside perform, before asAgent returns, and therefore still finds the policy.
  EXPECT_TRUE(CommandOrigin::asAgent(policy, [&] { return registry.perform(CommandID::trash); }));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->readOnly);
  // The same handler outside asAgent finds no policy and empties seen again.
  registry.perform(CommandID::trash);
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace sorvex
