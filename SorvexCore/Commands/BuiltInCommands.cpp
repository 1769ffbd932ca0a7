/*
 * Holds the application's built-in commands as four compile-time tables and hands each out as a
 * read-only span. A row ties the address of a CommandID member to a full title, a short caption
 * and a group name. Nothing here merges or checks the tables, so code that joins them has to
 * expect CommandID::help twice, once among the defaults and once in the help table. The arrays
 * have static storage, so the spans stay valid for the whole run and own nothing.
 */
#include "SorvexCore/Commands/BuiltInCommands.h"

namespace sorvex::builtin_commands {
namespace {

// Rows are not sorted by group: Files rows come before and after the Navigation and Marking
// blocks, and Application rows are scattered. Code that shows groups has to collect rows by group
// name instead of relying on neighbours. Captions are not unique either, as "Menu" stands for both
// appMenu and contextMenu and "Mark" for both toggleMark and toggleMarkAndAdvance, so a command
// must be identified by its ID. Titles use the single character "…" rather than three dots, which
// matters when comparing text and needs the source to be read as UTF-8.
constexpr BuiltInCommand defaultTable[] = {
    {&CommandID::help, "Help", "Help", "Application"},
    {&CommandID::rename, "Rename", "Rename", "Files"},
    {&CommandID::view, "View", "View", "Files"},
    {&CommandID::quickView, "Quick View", "QuickView", "Files"},
    {&CommandID::edit, "Edit", "Edit", "Files"},
    {&CommandID::copy, "Copy to Other Panel…", "Copy", "Files"},
    {&CommandID::move, "Move to Other Panel…", "Move", "Files"},
    {&CommandID::newDirectory, "New Directory…", "NewDir", "Files"},
    {&CommandID::trash, "Move to Trash", "Trash", "Files"},
    {&CommandID::deletePermanently, "Delete Permanently…", "Delete", "Files"},
    {&CommandID::userMenu, "User Menu", "UserMenu", "Application"},
    {&CommandID::appMenu, "Menu", "Menu", "Application"},
    {&CommandID::open, "Open", "Open", "Navigation"},
    {&CommandID::parentDirectory, "Parent Directory", "Parent", "Navigation"},
    {&CommandID::rootDirectory, "Root Directory", "Root", "Navigation"},
    {&CommandID::back, "Back", "Back", "Navigation"},
    {&CommandID::forward, "Forward", "Forward", "Navigation"},
    {&CommandID::refresh, "Refresh", "Refresh", "Navigation"},
    {&CommandID::switchPanel, "Switch Panel", "Switch", "Navigation"},
    {&CommandID::editPath, "Edit Path", "Path", "Navigation"},
    {&CommandID::changeVolumeLeft, "Change Left Volume", "LeftVol", "Navigation"},
    {&CommandID::changeVolumeRight, "Change Right Volume", "RightVol", "Navigation"},
    {&CommandID::quickSearch, "Quick Search", "Search", "Navigation"},
    {&CommandID::commandPalette, "Command Palette", "Palette", "Navigation"},
    {&CommandID::newTab, "New Tab", "NewTab", "Navigation"},
    {&CommandID::closeTab, "Close Tab", "CloseTab", "Navigation"},
    {&CommandID::toggleMark, "Toggle Mark", "Mark", "Marking"},
    {&CommandID::toggleMarkAndAdvance, "Toggle Mark and Advance", "Mark", "Marking"},
    {&CommandID::markAll, "Mark All", "MarkAll", "Marking"},
    {&CommandID::unmarkAll, "Unmark All", "Unmark", "Marking"},
    {&CommandID::invertMarking, "Invert Marking", "Invert", "Marking"},
    {&CommandID::markByMask, "Mark by Mask…", "Mark+", "Marking"},
    {&CommandID::unmarkByMask, "Unmark by Mask…", "Mark-", "Marking"},
    {&CommandID::markSameExtension, "Mark Same Extension", "SameExt", "Marking"},
    {&CommandID::calculateSize, "Calculate Directory Size", "Size", "Files"},
    {&CommandID::copyPath, "Copy Path", "CopyPath", "Files"},
    {&CommandID::copyName, "Copy Name", "CopyName", "Files"},
    {&CommandID::revealInFinder, "Reveal in Finder", "Finder", "Files"},
    {&CommandID::properties, "Properties", "Props", "Files"},
    {&CommandID::contextMenu, "Context Menu", "Menu", "Files"},
    {&CommandID::pack, "Pack…", "Pack", "Files"},
    {&CommandID::unpack, "Unpack…", "Unpack", "Files"},
    {&CommandID::openTerminal, "Open Terminal Here", "Terminal", "Files"},
    {&CommandID::sortByName, "Sort by Name", "Name", "View"},
    {&CommandID::sortByExt, "Sort by Extension", "Ext", "View"},
    {&CommandID::sortBySize, "Sort by Size", "Size", "View"},
    {&CommandID::sortByDate, "Sort by Date", "Date", "View"},
    {&CommandID::toggleHidden, "Show Hidden Files", "Hidden", "View"},
    {&CommandID::filter, "Filter…", "Filter", "View"},
    {&CommandID::cancel, "Cancel", "Cancel", "Application"},
    {&CommandID::preferences, "Settings…", "Settings", "Application"},
    {&CommandID::nextTheme, "Next Theme", "Theme", "Application"},
};

// None of these IDs occurs in the default table, so the two can be joined without repeats.
// Captions do overlap: copyToClipboard shares "Copy" with the default copy command, which acts on
// the other panel, and toggleCommandLine and focusCommandLine share "CmdLine". The group "Edit"
// exists only here and holds the three clipboard commands. Titles are fixed text, so a toggle such
// as "Show Directory Tree" reads the same whether the tree is shown or not.
constexpr BuiltInCommand extraTable[] = {
    {&CommandID::swapPanels, "Swap Panels", "Swap", "Navigation"},
    {&CommandID::changeDirectory, "Change Directory…", "ChDir", "Navigation"},
    {&CommandID::hotPaths, "Hot Paths", "HotPaths", "Navigation"},
    {&CommandID::history, "Directory History", "History", "Navigation"},
    {&CommandID::goToOtherPanelDirectory, "Go to Other Panel's Directory", "SameDir", "Navigation"},
    {&CommandID::openOtherPanelHere, "Open Other Panel Here", "OpenOther", "Navigation"},
    {&CommandID::openCursorInOtherPanel, "Open Focused Folder in Other Panel", "ToOther", "Navigation"},
    {&CommandID::maximizePanel, "Maximize Panel", "MaxPanel", "View"},
    {&CommandID::alternateView, "View with Alternate Viewer", "AltView", "Files"},
    {&CommandID::newFile, "New File…", "NewFile", "Files"},
    {&CommandID::changeCase, "Change Case…", "Case", "Files"},
    {&CommandID::volumeInfo, "Volume Information", "VolInfo", "Files"},
    {&CommandID::calculateAllSizes, "Calculate All Directory Sizes", "AllSizes", "Files"},
    {&CommandID::directoryContextMenu, "Context Menu for Current Directory", "DirMenu", "Files"},
    {&CommandID::copyToClipboard, "Copy", "Copy", "Edit"},
    {&CommandID::cutToClipboard, "Cut", "Cut", "Edit"},
    {&CommandID::pasteFromClipboard, "Paste", "Paste", "Edit"},
    {&CommandID::restoreSelection, "Restore Last Marking", "Restore", "Marking"},
    {&CommandID::saveSelection, "Save Marking", "SaveMark", "Marking"},
    {&CommandID::loadSelection, "Load Marking", "LoadMark", "Marking"},
    {&CommandID::unmarkSameExtension, "Unmark Same Extension", "UnSameExt", "Marking"},
    {&CommandID::sortByKind, "Sort by Kind", "Kind", "View"},
    {&CommandID::toggleTree, "Show Directory Tree", "Tree", "View"},
    {&CommandID::quit, "Quit Sorvex", "Quit", "Application"},
    {&CommandID::minimize, "Minimize Window", "Minimize", "Application"},
    {&CommandID::selectVolume, "Change Volume", "Volume", "Navigation"},
    {&CommandID::openWith, "Open With…", "OpenWith", "Files"},
    {&CommandID::duplicate, "Duplicate", "Duplicate", "Files"},
    {&CommandID::previousTab, "Previous Tab", "PrevTab", "Navigation"},
    {&CommandID::nextTab, "Next Tab", "NextTab", "Navigation"},
    {&CommandID::share, "Share…", "Share", "Files"},
    {&CommandID::toggleCommandLine, "Show Command Line", "CmdLine", "Application"},
    {&CommandID::focusCommandLine, "Focus Command Line", "CmdLine", "Application"},
    {&CommandID::toggleCommandLineMode, "Switch Command Line Mode (Shell / Python)", "Mode", "Application"},
    {&CommandID::cancelScript, "Stop Running Command", "Stop", "Application"},
    {&CommandID::runScript, "Run Script…", "Script", "Application"},
};

// Lists CommandID::help a second time, as "Sorvex Help" in the group "Help", where the default
// table has "Help" in "Application". Code that keys commands by ID therefore gets a different
// title and group depending on which row it keeps.
constexpr BuiltInCommand helpTable[] = {
    {&CommandID::help, "Sorvex Help", "Help", "Help"},
    {&CommandID::helpSearch, "Search Help…", "Search", "Help"},
    {&CommandID::helpShortcuts, "Keyboard Shortcuts", "Keys", "Help"},
    {&CommandID::helpContext, "Click for Help", "What's This", "Help"},
};

// These rows span two groups: the problem report joins "Help", spelled exactly as in the help
// table, and the other two go to "Application". Groups are plain strings, so a spelling that
// differs in one letter is a different name.
constexpr BuiltInCommand releaseTable[] = {
    {&CommandID::aboutSorvex, "About Sorvex", "About", "Application"},
    {&CommandID::checkForUpdates, "Check for Updates…", "Updates", "Application"},
    {&CommandID::reportProblem, "Report a Problem…", "Report", "Help"},
};

}  // namespace

// The span takes its length from the array type, so adding a row needs no change here, and rows
// come out in table order.
std::span<const BuiltInCommand> defaults() { return defaultTable; }
std::span<const BuiltInCommand> extras() { return extraTable; }
// Returns the help command along with the more specific help entries, so joining this span to the
// defaults repeats one ID.
std::span<const BuiltInCommand> help() { return helpTable; }
// Shares no ID with the other three tables.
std::span<const BuiltInCommand> release() { return releaseTable; }

}  // namespace sorvex::builtin_commands
