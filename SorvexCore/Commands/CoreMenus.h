#pragma once

#include <vector>

#include "SorvexCore/Commands/FileMatch.h"
#include "SorvexCore/Commands/MenuModel.h"
#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex {

// The skeletons of the core's menus: the thirteen menus of the menu bar, the user menu and the
// two context menus. Groups without entries are places for contributions. The tables hold no
// separators or submenus (the composers add separators). Each is built once, on first use from
// any thread, and handed out as a copy.
class CoreMenus {
 public:
  CoreMenus() = delete;

  // app, left, files, edit, commands, go, tools, plugins, bookmarks, options, window, help, right.
  static std::vector<MenuModel> bar();
  static MenuModel app();
  static MenuModel left();
  static MenuModel files();
  static MenuModel edit();
  static MenuModel commands();
  static MenuModel go();
  static MenuModel tools();
  static MenuModel plugins();
  static MenuModel bookmarks();
  static MenuModel options();
  static MenuModel window();
  static MenuModel help();
  static MenuModel right();
  static MenuModel userMenu();  // not in the bar
  static std::vector<MenuGroup> itemContext();
  static std::vector<MenuGroup> backgroundContext();
  static std::vector<ContextMenuContribution> contextContributions();  // empty
  static std::vector<MenuContribution> barContributions();            // empty
};

}  // namespace sorvex
