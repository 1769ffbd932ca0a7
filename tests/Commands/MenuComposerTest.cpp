/*
 * Checks how a main menu, a context menu and a toolbar are built from core entries and contributed
 * ones. For both kinds of menu, contributions that apply are placed into groups by anchor,
 * commands that fail the predicates disappear, and single separators join the groups that still
 * have content; an anchor that is not found yields a report line and the entry is kept. The
 * toolbar has no anchors and places additions by their order value. Results are turned into short
 * texts, so a layout can be compared as plain strings.
 */
#include <gtest/gtest.h>

#include <set>

#include "MenuText.h"
#include "SorvexCore/Commands/ContextMenuComposer.h"
#include "SorvexCore/Commands/CoreMenus.h"
#include "SorvexCore/Commands/CoreToolbar.h"
#include "SorvexCore/Commands/MenuComposer.h"

namespace sorvex {
namespace {

using testing::menuText;
using Placement = ContextMenuContribution::Placement;

const CommandPredicate kAll = [](const CommandID&) { return true; };

// The returned predicate owns the set, so it can be kept in a table after the call has ended.
CommandPredicate allBut(std::set<std::string> hidden) {
  return [hidden = std::move(hidden)](const CommandID& id) { return !hidden.contains(id.rawValue); };
}

std::vector<MenuNode> commands(std::initializer_list<const char*> ids) {
  std::vector<MenuNode> nodes;
  for (const char* id : ids) nodes.push_back(MenuNode::command(id));
  return nodes;
}

// The index says which module contributes. It breaks ties between equal orders and is the number
// printed in report lines, as in module #3.
IndexedContribution<MenuContribution> add(std::int64_t index, MenuID menu, std::string group, MenuAnchor anchor,
                                          std::vector<MenuNode> nodes, std::int64_t order = 0) {
  return {index, MenuContribution(menu, std::move(group), std::move(anchor), std::move(nodes), order)};
}

// The empty group in the middle serves two ends: it must not produce a second separator, and it is
// a target that contributions can fill.
const MenuModel kSmall(MenuID::tools, "Tools",
                       {MenuGroup::commands("one", {"a.one", "a.two", "a.three"}), MenuGroup("empty", {}),
                        MenuGroup::commands("two", {"b.one", "b.two"})});

// Hiding works on commands, not on dynamic entries, so a submenu with a dynamic entry stays while
// one whose commands are all hidden vanishes. Separators are judged after hiding: the submenu
// named part loses both of its own because p.run is the one command left.
TEST(MenuComposerTest, Compose) {
  struct Case {
    const char* what;
    MenuModel menu;
    std::vector<IndexedContribution<MenuContribution>> contributions;
    CommandPredicate isVisible;
    // Expected layout as menuText prints it: a bar is a separator, angle brackets hold a dynamic
    // entry, and square brackets hold the children of a submenu.
    std::string nodes;
    std::vector<std::string> report;
  };
  // Contributions are sorted by order, then index, then list position, and inserted one after
  // another. With equal orders after a.one, index 1 comes first, then the two of index 2: m1.first
  // m1.second m2.first m2.second. A later insertion can use an earlier one as anchor: m.added has
  // order 1, so it is present when m.before arrives with order 2. Anchors are searched in the
  // contribution's own group, so a.one is not found from the group named new. There n.one goes in
  // with a report line, and n.zero, with order 1, is then put in front.
  const std::vector<Case> cases = {
      {"all groups empty", CoreMenus::go(), {}, kAll, "", {}},
      {"one separator across an empty group", kSmall, {}, kAll, "a.one a.two a.three | b.one b.two", {}},
      {"a group of invisible commands goes with its separator", kSmall, {}, allBut({"b.one", "b.two"}),
       "a.one a.two a.three", {}},
      {"another menu's contribution is ignored", kSmall,
       {add(1, MenuID::files, "one", MenuAnchor::groupEnd(), commands({"x.run"}))}, kAll,
       "a.one a.two a.three | b.one b.two", {}},
      {"equal order after one anchor: index, then list position, all before what followed", kSmall,
       {add(2, MenuID::tools, "one", MenuAnchor::after("a.one"), commands({"m2.first"})),
        add(1, MenuID::tools, "one", MenuAnchor::after("a.one"), commands({"m1.first", "m1.second"})),
        add(2, MenuID::tools, "one", MenuAnchor::after("a.one"), commands({"m2.second"}))},
       kAll, "a.one m1.first m1.second m2.first m2.second a.two a.three | b.one b.two", {}},
      {"group start by order, in front of the core entries", kSmall,
       {add(1, MenuID::tools, "two", MenuAnchor::groupStart(), commands({"o10.run"}), 10),
        add(2, MenuID::tools, "two", MenuAnchor::groupStart(), commands({"o5.run"}), 5)},
       kAll, "a.one a.two a.three | o5.run o10.run b.one b.two", {}},
      {"before an entry that a lower order inserted", kSmall,
       {add(1, MenuID::tools, "two", MenuAnchor::before("m.added"), commands({"m.before"}), 2),
        add(1, MenuID::tools, "two", MenuAnchor::groupEnd(), commands({"m.added"}), 1)},
       kAll, "a.one a.two a.three | b.one b.two m.before m.added", {}},
      {"before the same anchor, in sorted order", kSmall,
       {add(1, MenuID::tools, "one", MenuAnchor::before("a.two"), commands({"x.first"})),
        add(2, MenuID::tools, "one", MenuAnchor::before("a.two"), commands({"x.second"}))},
       kAll, "a.one x.first x.second a.two a.three | b.one b.two", {}},
      {"anchor not found: at the group end with a report line", CoreMenus::files(),
       {add(3, MenuID::files, "files.archive", MenuAnchor::after("files.copy"), commands({"zip.run"})),
        add(4, MenuID::files, "files.archive", MenuAnchor::before("files.copy"), commands({"tar.run"}))},
       allBut({"files.copy"}),
       "navigation.open files.openWith files.view files.quickView files.edit | files.move files.rename "
       "files.duplicate files.newDirectory files.newFile | files.trash files.deletePermanently | files.pack "
       "files.unpack files.share zip.run tar.run | files.copyPath files.copyName files.revealInFinder "
       "files.openTerminal | files.calculateSize files.calculateAllSizes files.properties",
       {"module #3: anchor after files.copy not found in group files.archive; placed at the group end",
        "module #4: anchor before files.copy not found in group files.archive; placed at the group end"}},
      {"a group the menu lacks is made at its end", kSmall,
       {add(5, MenuID::tools, "new", MenuAnchor::after("a.one"), commands({"n.one"})),
        add(6, MenuID::tools, "new", MenuAnchor::groupStart(), commands({"n.zero"}), 1)},
       kAll, "a.one a.two a.three | b.one b.two | n.zero n.one",
       {"module #5: anchor after a.one not found in group new; placed at the group end"}},
      {"dynamic entries and submenus are no anchors", CoreMenus::window(),
       {add(1, MenuID::window, "window.minimize", MenuAnchor::after("window.zoom"), commands({"x.run"}))}, kAll,
       "app.minimize <window.zoom> x.run | <window.front>",
       {"module #1: anchor after window.zoom not found in group window.minimize; placed at the group end"}},
      {"submenus: emptied ones vanish, a dynamic entry keeps one", kSmall,
       {add(1, MenuID::tools, "one", MenuAnchor::groupEnd(),
            {MenuNode::submenu("gone", "Gone", commands({"hidden.one", "hidden.two"})),
             MenuNode::submenu("kept", "Kept", {MenuNode::dynamic("slot")}),
             MenuNode::submenu("part", "Part",
                               {MenuNode::command("hidden.one"), MenuNode::separator(), MenuNode::command("p.run"),
                                MenuNode::separator()})})},
       allBut({"hidden.one", "hidden.two"}), "a.one a.two a.three kept[<slot>] part[p.run] | b.one b.two", {}},
      {"contributed separators are cleaned", kSmall,
       {add(1, MenuID::tools, "empty", MenuAnchor::groupEnd(),
            {MenuNode::separator(), MenuNode::command("s.one"), MenuNode::separator(), MenuNode::separator(),
             MenuNode::command("s.two"), MenuNode::separator()})},
       kAll, "a.one a.two a.three | s.one | s.two | b.one b.two", {}},
      {"dynamic entries are never hidden", CoreMenus::app(), {}, [](const CommandID&) { return false; },
       "<app.hide> <app.hideOthers>", {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto composed = MenuComposer::compose(testCase.menu, testCase.contributions, testCase.isVisible);
    EXPECT_EQ(menuText(composed.nodes), testCase.nodes);
    // A missing anchor must show up in both results: the entry stands at the end of its group, and
    // the report says why.
    EXPECT_EQ(composed.report, testCase.report);
  }
}

TEST(MenuComposerTest, CoreMenusWithoutContributions) {
  auto files = MenuComposer::compose(CoreMenus::files(), {}, kAll);
  std::size_t separators = 0;
  for (const auto& node : files.nodes) separators += node.as<MenuNode::Separator>() != nullptr;
  // The groups hold 5, 6, 2, 3, 4 and 3 commands, 23 in sum, and six groups need five separators
  // between them.
  EXPECT_EQ(files.nodes.size(), 23u + 5u);
  EXPECT_EQ(separators, 5u);
  EXPECT_TRUE(files.report.empty());
  // These menus carry no core entries, so without contributions they must come out empty, with no
  // stray separators.
  for (const auto& menu : {CoreMenus::go(), CoreMenus::tools(), CoreMenus::plugins(), CoreMenus::bookmarks()}) {
    EXPECT_TRUE(MenuComposer::compose(menu, {}, kAll).nodes.empty()) << menu.title;
  }
  EXPECT_EQ(menuText(MenuComposer::compose(CoreMenus::app(), {}, kAll).nodes),
            "app.about app.checkForUpdates | app.preferences 'Settings\u2026' | <app.hide> <app.hideOthers> | app.quit "
            "'Quit Sorvex'");
}

TEST(MenuComposerTest, Clean) {
  const auto sep = MenuNode::separator();
  const auto a = MenuNode::command("a.run");
  // These two separators would be removed at the top level. They must stay here, as clean does not
  // descend into submenus.
  const auto sub = MenuNode::submenu("s", "S", {sep, sep});
  struct Case {
    std::vector<MenuNode> nodes;
    std::string expected;
  };
  // Separators at both ends go and a run of them shrinks to one, so the seven nodes of the third
  // row become a.run | a.run. A list of nothing but separators becomes empty.
  const std::vector<Case> cases = {
      {{}, ""},
      {{sep}, ""},
      {{sep, a, sep, sep, a, sep, sep}, "a.run | a.run"},
      {{a, sub}, "a.run s[| |]"},  // only the top level
  };
  for (const auto& testCase : cases) EXPECT_EQ(menuText(MenuComposer::clean(testCase.nodes)), testCase.expected);
}

// The extension is passed separately and not taken from the name, so the caller must keep the two
// in step. The base name is the full name, extension included.
FileItem fileItem(std::string name, std::string ext) {
  return FileItem(FileItem::Fields{.url = "/tmp/x/" + name, .name = name, .baseName = name, .ext = std::move(ext), .kind = FileKind::other});
}

// The defaults give a contribution at the group end with order 0, the always match and no hiding,
// so a row spells out just what it is about.
IndexedContribution<ContextMenuContribution> context(std::int64_t index, Placement placement, std::string group,
                                                     std::vector<MenuNode> nodes, FileMatch when = FileMatch::always,
                                                     bool hideWhenUnavailable = false,
                                                     MenuAnchor anchor = MenuAnchor::groupEnd(), std::int64_t order = 0) {
  return {index, ContextMenuContribution(placement, std::move(group), std::move(anchor), std::move(nodes),
                                         std::move(when), hideWhenUnavailable, order)};
}

FileMatch noVirtual() {
  FileMatch match;
  match.allowVirtual = false;
  return match;
}

// Leaves the other fields at their defaults, so the extension list decides in the rows that
// evaluate the match.
FileMatch extensions(std::vector<std::string> list) {
  FileMatch match;
  match.extensions = std::move(list);
  return match;
}

// The match is treated differently by placement. For items it is evaluated against the targets or
// the cursor. For the background there is no item to test, so allowVirtual alone counts, and that
// just in a virtual panel. An extension list therefore does not keep bg.run out of the background
// menu, while noVirtual does when the panel is virtual.
TEST(MenuComposerTest, ContextMenus) {
  const std::vector<MenuGroup> groups = {MenuGroup::commands("item.open", {"navigation.open", "files.view"}),
                                         MenuGroup::commands("item.change", {"files.copy"})};
  const std::vector<FileItem> zip = {fileItem("a.zip", "zip")};
  const std::vector<FileItem> none;
  struct Case {
    const char* what;
    Placement placement;
    std::vector<IndexedContribution<ContextMenuContribution>> contributions;
    std::vector<FileItem> targets;
    bool isVirtual;
    // A command that fails this is dropped, whatever isAvailable says about it.
    CommandPredicate isVisible;
    // Counts for contributions that set hideWhenUnavailable. Core entries ignore it: files.view is
    // unavailable in one row and still shown, while m.off from the contribution is gone.
    CommandPredicate isAvailable;
    std::string nodes;
    std::vector<std::string> report;
  };
  // Anchors work as in the main menus, but report lines begin with context and not module, as the
  // last row shows.
  const std::vector<Case> cases = {
      {"an item contribution whose match holds", Placement::item,
       {context(1, Placement::item, "item.change", commands({"zip.unpack"}), extensions({"zip"}))}, zip, false, kAll,
       kAll, "navigation.open files.view | files.copy zip.unpack", {}},
      {"an item contribution whose match fails", Placement::item,
       {context(1, Placement::item, "item.change", commands({"zip.unpack"}), extensions({"tar"}))}, zip, false, kAll,
       kAll, "navigation.open files.view | files.copy", {}},
      {"the other placement is ignored", Placement::item,
       {context(1, Placement::background, "item.change", commands({"bg.run"}))}, zip, false, kAll, kAll,
       "navigation.open files.view | files.copy", {}},
      {"background, virtual panel, virtual not allowed: left out", Placement::background,
       {context(1, Placement::background, "item.change", commands({"bg.run"}), noVirtual())}, none, true, kAll, kAll,
       "navigation.open files.view | files.copy", {}},
      {"background, real panel: in, the match not evaluated", Placement::background,
       {context(1, Placement::background, "item.change", commands({"bg.run"}), noVirtual())}, none, false, kAll, kAll,
       "navigation.open files.view | files.copy bg.run", {}},
      {"background, virtual panel, virtual allowed", Placement::background,
       {context(1, Placement::background, "item.change", commands({"bg.run"}), extensions({"never"}))}, none, true,
       kAll, kAll, "navigation.open files.view | files.copy bg.run", {}},
      {"hide when unavailable drops a visible but unavailable command", Placement::item,
       {context(1, Placement::item, "item.change", commands({"m.on", "m.off"}), FileMatch::always, true)}, zip, false,
       kAll, allBut({"m.off", "files.view"}), "navigation.open files.view | files.copy m.on", {}},
      {"without hiding, availability does not count", Placement::item,
       {context(1, Placement::item, "item.change", commands({"m.on", "m.off"}))}, zip, false, kAll, allBut({"m.off"}),
       "navigation.open files.view | files.copy m.on m.off", {}},
      {"visibility applies to contributed entries too", Placement::item,
       {context(1, Placement::item, "item.change", commands({"m.on", "m.off"}), FileMatch::always, true)}, zip, false,
       allBut({"m.on"}), kAll, "navigation.open files.view | files.copy m.off", {}},
      {"the report names the context source", Placement::item,
       {context(7, Placement::item, "item.open", commands({"x.run"}), FileMatch::always, false,
                MenuAnchor::before("files.copy"))},
       zip, false, kAll, kAll, "navigation.open files.view x.run | files.copy",
       {"context #7: anchor before files.copy not found in group item.open; placed at the group end"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto composed = ContextMenuComposer::compose(groups, testCase.placement, testCase.contributions, testCase.targets,
                                                 nullptr, testCase.isVirtual, testCase.isVisible, testCase.isAvailable);
    EXPECT_EQ(menuText(composed.nodes), testCase.nodes);
    EXPECT_EQ(composed.report, testCase.report);
  }
  // The cursor item serves a match on the cursor.
  FileMatch onCursor = extensions({"zip"});
  onCursor.subject = FileMatch::Subject::cursor;
  const FileItem cursor = fileItem("b.zip", "zip");
  // The target list is empty in this call, so c.run can appear only because the cursor's extension
  // fits.
  auto composed = ContextMenuComposer::compose(groups, Placement::item,
                                               {context(1, Placement::item, "item.open", commands({"c.run"}), onCursor)},
                                               none, &cursor, false, kAll, kAll);
  EXPECT_EQ(menuText(composed.nodes), "navigation.open files.view c.run | files.copy");
}

// Writes one line per group, then a line for the trailing list even when that list is empty. An
// empty group would show up as an empty line, so the rows also prove that compose leaves none
// behind.
std::vector<std::string> toolbarText(const CoreToolbar::Composition& composed) {
  std::vector<std::string> lines;
  auto line = [](const std::vector<ToolbarContribution>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item.command.rawValue;
    return text;
  };
  for (const auto& group : composed.groups) lines.push_back(line(group));
  lines.push_back("trailing: " + line(composed.trailing));
  return lines;
}

TEST(MenuComposerTest, Toolbar) {
  auto item = [](const char* command, ToolbarGroup group, std::int64_t order) {
    return ToolbarContribution(command, "star", "Tip", group, order);
  };
  struct Case {
    const char* what;
    std::vector<ToolbarContribution> contributions;
    CommandPredicate isVisible;
    std::vector<std::string> lines;
  };
  // An order below zero goes in front of the core buttons of the group and zero goes behind them.
  // With orders 0, -1 and 0 the files group starts with m.early and ends with m.late m.later, the
  // equal ones in list order. m.hidden has -5 and would stand first, but the predicate removes it.
  // In the third row m.tail is hidden as well, since it lacks the files. prefix, which leaves the
  // trailing list present and empty.
  const std::vector<Case> cases = {
      {"the core alone",
       {},
       kAll,
       {"navigation.back navigation.forward navigation.parent navigation.refresh",
        "files.copy files.move files.newDirectory files.trash", "files.view files.quickView files.edit",
        "files.pack files.share files.openTerminal", "navigation.commandPalette app.nextTheme app.preferences",
        "trailing: app.help"}},
      {"negative order in front, zero behind, by position among equals",
       {item("m.late", ToolbarGroup::files, 0), item("m.early", ToolbarGroup::files, -1),
        item("m.later", ToolbarGroup::files, 0), item("m.hidden", ToolbarGroup::files, -5)},
       allBut({"m.hidden"}),
       {"navigation.back navigation.forward navigation.parent navigation.refresh",
        "m.early files.copy files.move files.newDirectory files.trash m.late m.later",
        "files.view files.quickView files.edit", "files.pack files.share files.openTerminal",
        "navigation.commandPalette app.nextTheme app.preferences", "trailing: app.help"}},
      {"empty groups drop out, an empty trailing list stays",
       {item("m.tail", ToolbarGroup::trailing, 3)},
       [](const CommandID& id) { return id.rawValue.starts_with("files.") && id.rawValue != "files.pack"; },
       {"files.copy files.move files.newDirectory files.trash", "files.view files.quickView files.edit",
        "files.share files.openTerminal", "trailing: "}},
      {"a contribution to trailing",
       {item("m.tail", ToolbarGroup::trailing, -1)},
       allBut({"navigation.back", "navigation.forward", "navigation.parent", "navigation.refresh"}),
       {"files.copy files.move files.newDirectory files.trash", "files.view files.quickView files.edit",
        "files.pack files.share files.openTerminal", "navigation.commandPalette app.nextTheme app.preferences",
        "trailing: m.tail app.help"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    EXPECT_EQ(toolbarText(CoreToolbar::compose(testCase.contributions, testCase.isVisible)), testCase.lines);
  }
}

}  // namespace
}  // namespace sorvex
