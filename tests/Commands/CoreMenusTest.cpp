/*
 * Pins the built-in menu bar, context menu and toolbar tables as literal expectations, so an entry
 * that is added, dropped or moved in them fails a test here. Menus are flattened to one text line
 * per group and compared as lists of strings, while toolbar items are compared as whole values.
 * Further tests check that callers receive their own copies and that eight threads asking at once
 * get equal tables. The sizes 13 and 18 in the thread test repeat what the literal tables spell
 * out, so a new menu or toolbar item has to be entered in both places.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "MenuText.h"
#include "SorvexCore/Commands/CoreMenus.h"
#include "SorvexCore/Commands/CoreToolbar.h"

namespace sorvex {
namespace {

using testing::menuText;

// "group: entries" per group, one line per menu.
std::vector<std::string> groupTexts(const std::vector<MenuGroup>& groups) {
  // A group without entries still yields a line, its id followed by a colon and a space, which is
  // why strings such as "go.places: " end in a blank.
  std::vector<std::string> lines;
  for (const auto& group : groups) lines.push_back(group.id + ": " + menuText(group.nodes));
  return lines;
}

TEST(CoreMenusTest, Tables) {
  struct Case {
    MenuModel menu;
    MenuID id;
    const char* title;
    std::vector<std::string> groups;
  };
  // The strings use the notation of menuText and are compared whole, so entry order and single
  // spaces count. Neighbouring literals without a comma between them are one string: the first
  // half of edit.marking must keep its trailing blank, or two ids would run together.
  const std::vector<Case> cases = {
      {CoreMenus::app(), MenuID::app, "Sorvex",
       {"app.about: app.about app.checkForUpdates", "app.settings: app.preferences 'Settings\u2026'",
        "app.hide: <app.hide> <app.hideOthers>", "app.quit: app.quit 'Quit Sorvex'"}},
      {CoreMenus::left(), MenuID::left, "Left", {"left.side: <left.side>"}},
      {CoreMenus::files(), MenuID::files, "Files",
       {"files.open: navigation.open files.openWith files.view files.quickView files.edit",
        "files.change: files.copy files.move files.rename files.duplicate files.newDirectory files.newFile",
        "files.delete: files.trash files.deletePermanently", "files.archive: files.pack files.unpack files.share",
        "files.dropStack: ", "files.paths: files.copyPath files.copyName files.revealInFinder files.openTerminal",
        "files.info: files.calculateSize files.calculateAllSizes files.properties"}},
      {CoreMenus::edit(), MenuID::edit, "Edit",
       {"edit.clipboard: edit.cut edit.copy edit.paste",
        "edit.marking: marking.all marking.none marking.invert marking.byMask marking.unmarkByMask "
        "marking.sameExtension marking.unmarkSameExtension",
        "edit.selection: marking.save marking.load marking.restore", "edit.view: view.filter view.toggleHidden"}},
      {CoreMenus::commands(), MenuID::commands, "Commands",
       {"commands.navigation: navigation.changeDirectory navigation.hotPaths navigation.history "
        "navigation.goToOtherPanelDirectory navigation.openOtherPanelHere navigation.openCursorInOtherPanel "
        "navigation.swapPanels",
        "commands.search: ", "commands.tools: navigation.commandPalette app.userMenu",
        "commands.tabs: navigation.newTab navigation.closeTab navigation.nextTab navigation.previousTab"}},
      {CoreMenus::go(), MenuID::go, "Go", {"go.navigate: ", "go.places: ", "go.recent: ", "go.other: "}},
      {CoreMenus::tools(), MenuID::tools, "Tools", {"tools.network: ", "tools.serve: "}},
      {CoreMenus::plugins(), MenuID::plugins, "Plugins", {"plugins.commands: ", "plugins.manage: "}},
      {CoreMenus::bookmarks(), MenuID::bookmarks, "Bookmarks", {"bookmarks.edit: ", "bookmarks.list: "}},
      {CoreMenus::options(), MenuID::options, "Options",
       {"options.appearance: <options.themes> <options.profiles>",
        "options.bars: <options.bars> app.toggleCommandLine 'Show Command Line'",
        "options.settings: app.preferences 'Settings\u2026'"}},
      {CoreMenus::window(), MenuID::window, "Window", {"window.minimize: app.minimize <window.zoom>", "window.front: <window.front>"}},
      {CoreMenus::help(), MenuID::help, "Help",
       {"help.guide: app.help app.helpSearch app.helpShortcuts app.helpContext", "help.report: app.reportProblem",
        "help.sections: <help.sections>"}},
      {CoreMenus::right(), MenuID::right, "Right", {"right.side: <right.side>"}},
      {CoreMenus::userMenu(), MenuID::userMenu, "User Menu",
       {"usermenu.files: files.openTerminal files.revealInFinder files.copyPath files.share",
        "usermenu.tools: files.calculateAllSizes", "usermenu.scripts: <usermenu.scripts>",
        "usermenu.commandLine: app.focusCommandLine 'Command Line'"}},
  };
  // The checks are non-fatal, so one run reports each differing menu, and the trace adds the
  // menu's title to the failure.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.title);
    EXPECT_EQ(testCase.menu.id, testCase.id);
    EXPECT_EQ(testCase.menu.title, testCase.title);
    EXPECT_EQ(groupTexts(testCase.menu.groups), testCase.groups);
  }

  // The context menus are bare group lists without id or title, so they can't be rows of the table
  // above. Their grouping differs from the Files menu: files.trash sits in the change group here,
  // and files.calculateAllSizes is absent from the info group.
  EXPECT_EQ(groupTexts(CoreMenus::itemContext()),
            (std::vector<std::string>{
                "item.open: navigation.open files.openWith files.view files.quickView files.edit",
                "item.change: files.copy files.move files.rename files.duplicate files.trash",
                "item.archive: files.pack files.unpack files.share",
                "item.paths: files.copyPath files.copyName files.revealInFinder files.openTerminal",
                "item.info: files.calculateSize files.properties"}));
  EXPECT_EQ(groupTexts(CoreMenus::backgroundContext()),
            (std::vector<std::string>{"background.new: files.newDirectory files.newFile edit.paste",
                                      "background.view: navigation.refresh view.toggleHidden view.filter",
                                      "background.location: files.openTerminal files.revealInFinder files.share"}));
  EXPECT_TRUE(CoreMenus::contextContributions().empty());
  EXPECT_TRUE(CoreMenus::barContributions().empty());
}

// Checks which menus the bar holds and in what order, from app at index 0 to right at index 12.
// The user menu has a table of its own but is not part of the bar.
TEST(CoreMenusTest, TheBar) {
  const auto bar = CoreMenus::bar();
  std::vector<MenuID> ids;
  for (const auto& menu : bar) ids.push_back(menu.id);
  EXPECT_EQ(ids, (std::vector<MenuID>{MenuID::app, MenuID::left, MenuID::files, MenuID::edit, MenuID::commands,
                                      MenuID::go, MenuID::tools, MenuID::plugins, MenuID::bookmarks, MenuID::options,
                                      MenuID::window, MenuID::help, MenuID::right}));
  // The id list alone would accept a menu with the right id and wrong contents, so two positions
  // are compared as whole models.
  EXPECT_EQ(bar[2], CoreMenus::files());
  EXPECT_EQ(bar[9], CoreMenus::options());

  // No separators or submenus anywhere; dynamic entries are never commands.
  std::vector<std::vector<MenuGroup>> all = {CoreMenus::itemContext(), CoreMenus::backgroundContext(),
                                             CoreMenus::userMenu().groups};
  // The user menu was added by hand above because this loop reaches just the 13 bar menus.
  // Together that gives 16 group lists to scan.
  for (const auto& menu : bar) all.push_back(menu.groups);
  for (const auto& groups : all) {
    for (const auto& group : groups) {
      for (const auto& node : group.nodes) {
        // The typed accessor yields null when the node holds another kind, so null is the passing
        // result. The group id is printed because the loop has no other trace.
        EXPECT_EQ(node.as<MenuNode::Separator>(), nullptr) << group.id;
        EXPECT_EQ(node.as<MenuNode::Submenu>(), nullptr) << group.id;
      }
    }
  }
}

// Guards against callers changing the shared tables through what the accessors hand out.
TEST(CoreMenusTest, CopiesAreIndependent) {
  auto files = CoreMenus::files();
  // The edits reach three depths: the group list, the node list inside a group, and the title. A
  // copy that shared its nested lists would show the cleared nodes in the next call.
  files.groups.push_back(MenuGroup("extra", {}));
  files.groups[0].nodes.clear();
  files.title = "Changed";
  EXPECT_NE(files, CoreMenus::files());
  // These numbers follow the Files row in the Tables test: seven groups, the first with five
  // entries. An edit to that row may need them changed too.
  EXPECT_EQ(CoreMenus::files().groups.size(), 7u);
  EXPECT_EQ(CoreMenus::files().groups[0].nodes.size(), 5u);
  auto items = CoreToolbar::items();
  items.clear();
  EXPECT_EQ(CoreToolbar::items().size(), 18u);
}

TEST(CoreMenusTest, ToolbarItems) {
  struct Row {
    const char* command;
    const char* symbol;
    const char* tooltip;
    ToolbarGroup group;
  };
  using G = ToolbarGroup;
  // Row order is part of the expectation, since items are compared index by index: four navigation
  // rows, four files, three each of view, tools and app, then one trailing, 18 in all.
  const std::vector<Row> rows = {
      {"navigation.back", "chevron.left", "Back", G::navigation},
      {"navigation.forward", "chevron.right", "Forward", G::navigation},
      {"navigation.parent", "arrow.up", "Parent directory", G::navigation},
      {"navigation.refresh", "arrow.clockwise", "Refresh", G::navigation},
      {"files.copy", "doc.on.doc", "Copy to other panel (F5)", G::files},
      {"files.move", "arrow.right.doc.on.clipboard", "Move to other panel (F6)", G::files},
      {"files.newDirectory", "folder.badge.plus", "New directory (F7)", G::files},
      {"files.trash", "trash", "Move to Trash (F8)", G::files},
      {"files.view", "eye", "View (F3)", G::view},
      {"files.quickView", "sidebar.right", "Quick View", G::view},
      {"files.edit", "pencil", "Edit (F4)", G::view},
      {"files.pack", "archivebox", "Pack\u2026", G::tools},
      {"files.share", "square.and.arrow.up", "Share\u2026", G::tools},
      {"files.openTerminal", "terminal", "Open Terminal here", G::tools},
      {"navigation.commandPalette", "command", "Command palette", G::app},
      {"app.nextTheme", "paintpalette", "Next theme", G::app},
      {"app.preferences", "gearshape", "Settings", G::app},
      {"app.help", "questionmark.circle", "Help (F1). Shift+F1: click any element for help", G::trailing},
  };
  const auto items = CoreToolbar::items();
  // This check has to be fatal, because the loop uses one index for both lists and would read past
  // the end of the shorter one.
  ASSERT_EQ(items.size(), rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    SCOPED_TRACE(rows[index].command);
    // Builds the full expected item and compares it in one go, so a field that differs fails even
    // if the command matches. The last argument is 0 for each row.
    EXPECT_EQ(items[index], ToolbarContribution(rows[index].command, rows[index].symbol, rows[index].tooltip,
                                                rows[index].group, 0));
  }
}

// Eight threads race for the first access; returns whether they all saw the same tables.
bool racersSeeEqualTables() {
  // The defaulted comparison covers every member, so a table added to this struct is compared
  // without further code.
  struct Seen {
    std::vector<MenuModel> bar;
    MenuModel userMenu;
    std::vector<MenuGroup> item, background;
    std::vector<ToolbarContribution> toolbar;
    bool operator==(const Seen&) const = default;
  };
  // All slots exist before the first thread starts and the vector is not resized later, so the
  // references the threads hold stay valid. Each thread writes to its own slot, which is why no
  // lock is needed.
  std::vector<Seen> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      slot.toolbar = CoreToolbar::items();
      slot.bar = CoreMenus::bar();
      slot.background = CoreMenus::backgroundContext();
      slot.userMenu = CoreMenus::userMenu();
      slot.item = CoreMenus::itemContext();
    });
  }
  // Joining comes before any slot is read: it makes the threads' writes visible here, and
  // destroying a thread object that is still joinable would end the process.
  for (auto& thread : threads) thread.join();
  for (const auto& slot : seen) {
    // Equality alone would also accept eight equally empty results, so the sizes are checked as
    // well.
    if (!(slot == seen[0]) || slot.bar.size() != 13 || slot.toolbar.size() != 18) return false;
  }
  return seen[0].bar[2] == CoreMenus::files();
}

TEST(CoreMenusTest, RacingFirstAccessSeesEqualTables) {
  // A fresh process, so that the tables are not built yet when the threads start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The race runs in the child process, so its result comes back as an exit code: 0 when the
  // tables agree, 1 when they don't.
  EXPECT_EXIT(std::exit(racersSeeEqualTables() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(CoreMenusTest, GroupOfCommands) {
  EXPECT_TRUE(MenuGroup::commands("g", {}).nodes.empty());
  // The ids are deliberately out of alphabetical order: b.run must stay ahead of a.run, which
  // shows that the group keeps the given order.
  auto group = MenuGroup::commands("g", {"b.run", "a.run"});
  EXPECT_EQ(group.id, "g");
  EXPECT_EQ(group.nodes, (std::vector<MenuNode>{MenuNode::command("b.run"), MenuNode::command("a.run")}));
  // The second group is built separately, so this checks that equal contents give equal hashes, as
  // hashed containers require.
  EXPECT_EQ(std::hash<MenuGroup>()(group), std::hash<MenuGroup>()(MenuGroup::commands("g", {"b.run", "a.run"})));
}

}  // namespace
}  // namespace sorvex
