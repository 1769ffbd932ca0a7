/*
 * Builds the fixed menu tables of the core and hands out copies of them. Small helpers turn ids
 * and command lists into groups and nodes, and the default member initializers of one struct
 * assemble these into whole menus. The accessors at the end reach that struct through a single
 * function-local static, so the first call of an accessor that reads a table builds all the tables
 * at once. The menu bar is itself a member made from the other menus, which makes the order of
 * declaration matter.
 */
#include "SorvexCore/Commands/CoreMenus.h"

namespace sorvex {
namespace {

// Takes the id by value and moves it on, while the command list is passed by reference. Suits
// groups made up of plain commands; a group that mixes in dynamic or titled nodes has to be
// written out as a MenuGroup.
MenuGroup group(std::string id, const std::vector<CommandID>& commands) { return MenuGroup::commands(std::move(id), commands); }
// The empty braces give the group an empty node list. The group still holds its place and its id
// among its neighbours.
MenuGroup empty(std::string id) { return MenuGroup(std::move(id), {}); }
// A dynamic node is made from an id alone, with no command and no title.
MenuNode dynamic(std::string id) { return MenuNode::dynamic(std::move(id)); }
// Gives a command a title of its own at this place in the menu, as with preferences, which appears
// as "Settings…".
MenuNode titled(const CommandID& command, std::string title) { return MenuNode::command(command, std::move(title)); }

// The members are initialized in the order they are declared, and a later one may read an earlier
// one. No member may be called group, empty, dynamic or titled: inside the struct such a name
// would hide the helper and break the initializers that call it.
struct Tables {
  // The hide group uses "app.hide" both as its own id and as the id of its first node, so an id
  // says which entry is meant only together with the kind of thing it names.
  MenuModel app{MenuID::app,
                "Sorvex",
                {
                    group("app.about", {CommandID::aboutSorvex, CommandID::checkForUpdates}),
                    MenuGroup("app.settings", {titled(CommandID::preferences, "Settings\u2026")}),
                    MenuGroup("app.hide", {dynamic("app.hide"), dynamic("app.hideOthers")}),
                    MenuGroup("app.quit", {titled(CommandID::quit, "Quit Sorvex")}),
                }};
  // Consists of one dynamic node, so this table names no command for the menu. The right menu is
  // built the same way under its own ids.
  MenuModel left{MenuID::left, "Left", {MenuGroup("left.side", {dynamic("left.side")})}};
  // The order of the groups is the order in the table. The empty "files.dropStack" stands between
  // archive and paths, so whatever is added to it belongs after share and before copyPath; moving
  // the line moves that place.
  MenuModel files{MenuID::files,
                  "Files",
                  {
                      group("files.open", {CommandID::open, CommandID::openWith, CommandID::view, CommandID::quickView,
                                           CommandID::edit}),
                      group("files.change", {CommandID::copy, CommandID::move, CommandID::rename, CommandID::duplicate,
                                             CommandID::newDirectory, CommandID::newFile}),
                      group("files.delete", {CommandID::trash, CommandID::deletePermanently}),
                      group("files.archive", {CommandID::pack, CommandID::unpack, CommandID::share}),
                      empty("files.dropStack"),
                      group("files.paths", {CommandID::copyPath, CommandID::copyName, CommandID::revealInFinder,
                                            CommandID::openTerminal}),
                      group("files.info", {CommandID::calculateSize, CommandID::calculateAllSizes, CommandID::properties}),
                  }};
  // Clipboard commands have their own ids here: copyToClipboard is not the copy command of the
  // Files menu, so the two must not be swapped.
  MenuModel edit{MenuID::edit,
                 "Edit",
                 {
                     group("edit.clipboard", {CommandID::cutToClipboard, CommandID::copyToClipboard,
                                              CommandID::pasteFromClipboard}),
                     group("edit.marking", {CommandID::markAll, CommandID::unmarkAll, CommandID::invertMarking,
                                            CommandID::markByMask, CommandID::unmarkByMask, CommandID::markSameExtension,
                                            CommandID::unmarkSameExtension}),
                     group("edit.selection", {CommandID::saveSelection, CommandID::loadSelection, CommandID::restoreSelection}),
                     group("edit.view", {CommandID::filter, CommandID::toggleHidden}),
                 }};
  // The empty search group keeps a place between the navigation commands and the palette.
  MenuModel commands{MenuID::commands,
                     "Commands",
                     {
                         group("commands.navigation",
                               {CommandID::changeDirectory, CommandID::hotPaths, CommandID::history,
                                CommandID::goToOtherPanelDirectory, CommandID::openOtherPanelHere,
                                CommandID::openCursorInOtherPanel, CommandID::swapPanels}),
                         empty("commands.search"),
                         group("commands.tools", {CommandID::commandPalette, CommandID::userMenu}),
                         group("commands.tabs", {CommandID::newTab, CommandID::closeTab, CommandID::nextTab,
                                                 CommandID::previousTab}),
                     }};
  // All four groups are empty, so this menu has no entry of its own. The same holds for tools,
  // plugins and bookmarks below; their group order alone fixes where additions end up.
  MenuModel go{MenuID::go, "Go", {empty("go.navigate"), empty("go.places"), empty("go.recent"), empty("go.other")}};
  MenuModel tools{MenuID::tools, "Tools", {empty("tools.network"), empty("tools.serve")}};
  MenuModel plugins{MenuID::plugins, "Plugins", {empty("plugins.commands"), empty("plugins.manage")}};
  MenuModel bookmarks{MenuID::bookmarks, "Bookmarks", {empty("bookmarks.edit"), empty("bookmarks.list")}};
  // Preferences is listed here as well as in the app menu, with the same title. The two titles are
  // separate literals, so a change to one needs the same change to the other.
  MenuModel options{MenuID::options,
                    "Options",
                    {
                        MenuGroup("options.appearance", {dynamic("options.themes"), dynamic("options.profiles")}),
                        MenuGroup("options.bars",
                                  {dynamic("options.bars"), titled(CommandID::toggleCommandLine, "Show Command Line")}),
                        MenuGroup("options.settings", {titled(CommandID::preferences, "Settings\u2026")}),
                    }};
  // Minimize is a command without a title given here, whereas zoom and front are dynamic nodes and
  // have no CommandID in this table.
  MenuModel window{MenuID::window,
                   "Window",
                   {
                       MenuGroup("window.minimize", {MenuNode::command(CommandID::minimize), dynamic("window.zoom")}),
                       MenuGroup("window.front", {dynamic("window.front")}),
                   }};
  MenuModel help{MenuID::help,
                 "Help",
                 {
                     group("help.guide", {CommandID::help, CommandID::helpSearch, CommandID::helpShortcuts,
                                          CommandID::helpContext}),
                     group("help.report", {CommandID::reportProblem}),
                     MenuGroup("help.sections", {dynamic("help.sections")}),
                 }};
  MenuModel right{MenuID::right, "Right", {MenuGroup("right.side", {dynamic("right.side")})}};
  // Kept out of the bar list below, so it is reached only through its own accessor. Its group ids
  // start with "usermenu." in lower case, unlike the spelling of the member.
  MenuModel userMenu{MenuID::userMenu,
                     "User Menu",
                     {
                         group("usermenu.files", {CommandID::openTerminal, CommandID::revealInFinder, CommandID::copyPath,
                                                  CommandID::share}),
                         group("usermenu.tools", {CommandID::calculateAllSizes}),
                         MenuGroup("usermenu.scripts", {dynamic("usermenu.scripts")}),
                         MenuGroup("usermenu.commandLine", {titled(CommandID::focusCommandLine, "Command Line")}),
                     }};
  // Must stay below the menus it lists: members are initialized from top to bottom, and a menu
  // declared after this line would be copied before it was constructed. The list holds copies, and
  // its order is the order bar() returns. A new menu needs both a member above and an entry here.
  std::vector<MenuModel> bar{app, left, files, edit, commands, go, tools, plugins, bookmarks, options, window, help, right};
  // A separate list, not a view of the Files menu, so a command added there does not show up here.
  // It differs on purpose of use: trash sits among the changes, while deletePermanently,
  // newDirectory, newFile and calculateAllSizes are absent.
  std::vector<MenuGroup> itemContext{
      group("item.open", {CommandID::open, CommandID::openWith, CommandID::view, CommandID::quickView, CommandID::edit}),
      group("item.change", {CommandID::copy, CommandID::move, CommandID::rename, CommandID::duplicate, CommandID::trash}),
      group("item.archive", {CommandID::pack, CommandID::unpack, CommandID::share}),
      group("item.paths", {CommandID::copyPath, CommandID::copyName, CommandID::revealInFinder, CommandID::openTerminal}),
      group("item.info", {CommandID::calculateSize, CommandID::properties}),
  };
  // These groups name no command that opens, copies or deletes an item; they create, paste, change
  // the view or use the location.
  std::vector<MenuGroup> backgroundContext{
      group("background.new", {CommandID::newDirectory, CommandID::newFile, CommandID::pasteFromClipboard}),
      group("background.view", {CommandID::refresh, CommandID::toggleHidden, CommandID::filter}),
      group("background.location", {CommandID::openTerminal, CommandID::revealInFinder, CommandID::share}),
  };
};

// Built once, on first use from any thread (a function-local static), and never changed.
const Tables& tables() {
  // If building throws, the static counts as not initialized and the next call tries again. Being
  // const, it can be read by several threads without a lock once it is built.
  static const Tables built;
  return built;
}

}  // namespace

// Returning by value from a const table copies the whole vector with its groups and nodes, so a
// caller may change the result freely. Code that asks often should keep the copy. The accessors
// below work alike.
std::vector<MenuModel> CoreMenus::bar() { return tables().bar; }
MenuModel CoreMenus::app() { return tables().app; }
MenuModel CoreMenus::left() { return tables().left; }
MenuModel CoreMenus::files() { return tables().files; }
MenuModel CoreMenus::edit() { return tables().edit; }
MenuModel CoreMenus::commands() { return tables().commands; }
MenuModel CoreMenus::go() { return tables().go; }
MenuModel CoreMenus::tools() { return tables().tools; }
MenuModel CoreMenus::plugins() { return tables().plugins; }
MenuModel CoreMenus::bookmarks() { return tables().bookmarks; }
MenuModel CoreMenus::options() { return tables().options; }
MenuModel CoreMenus::window() { return tables().window; }
MenuModel CoreMenus::help() { return tables().help; }
MenuModel CoreMenus::right() { return tables().right; }
MenuModel CoreMenus::userMenu() { return tables().userMenu; }
std::vector<MenuGroup> CoreMenus::itemContext() { return tables().itemContext; }
std::vector<MenuGroup> CoreMenus::backgroundContext() { return tables().backgroundContext; }
// These two return fresh empty vectors and do not touch the tables, so calling them does not
// trigger the build.
std::vector<ContextMenuContribution> CoreMenus::contextContributions() { return {}; }
std::vector<MenuContribution> CoreMenus::barContributions() { return {}; }

}  // namespace sorvex
