/*
 * Turns command names into a value type that serves as lookup key and JSON string, and gives each
 * built-in command one shared constant. The text in rawValue is the whole state: equality, hash
 * and JSON all derive from it. The constants are declared inside the struct but defined below it,
 * because the type is still incomplete within its own body. Being inline, each is a single object
 * across the program, so a table row can hold its address. The hash specialization at the end lets
 * unordered containers use the type as a key, as CommandRegistry does.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

namespace sorvex {

// A command's dotted identifier ("files.copy", "navigation.changeVolume.left"). Any text is an
// identifier; the empty one simply names no command. Plugin commands are "plugin.<plugin>.<command>".
// In JSON it is a plain string.
struct CommandID {
  // Kept as given, neither normalized nor checked. Two equal ids can therefore hold different
  // bytes, for example an é stored as one code point in one and as e plus a combining accent in
  // the other.
  std::string rawValue;

  // nlohmann::json's get<CommandID>() default-constructs the value first and then fills it through
  // from_json.
  CommandID() = default;
  // Explicit, so a string built at run time becomes an id only where the code says so.
  explicit CommandID(std::string raw) : rawValue(std::move(raw)) {}
  // Implicit, so a literal fits wherever an id is expected, as in id == "files.copy"; each such
  // use builds a std::string. The pointer must not be null, and the text ends at its first zero
  // byte.
  CommandID(const char* raw) : rawValue(raw) {}  // NOLINT: string literals name commands

  // Case-sensitive; canonically equivalent texts are the same identifier.
  friend bool operator==(const CommandID& a, const CommandID& b);

  // The built-in commands.
  static const CommandID help;
  static const CommandID rename;
  static const CommandID view;
  static const CommandID quickView;
  static const CommandID edit;
  static const CommandID copy;
  static const CommandID move;
  static const CommandID newDirectory;
  static const CommandID trash;
  static const CommandID deletePermanently;
  static const CommandID userMenu;
  static const CommandID appMenu;
  static const CommandID open;
  static const CommandID parentDirectory;
  static const CommandID rootDirectory;
  static const CommandID back;
  static const CommandID forward;
  static const CommandID refresh;
  static const CommandID switchPanel;
  static const CommandID editPath;
  static const CommandID changeVolumeLeft;
  static const CommandID changeVolumeRight;
  static const CommandID quickSearch;
  static const CommandID commandPalette;
  static const CommandID newTab;
  static const CommandID closeTab;
  static const CommandID toggleMark;
  static const CommandID toggleMarkAndAdvance;
  static const CommandID markAll;
  static const CommandID unmarkAll;
  static const CommandID invertMarking;
  static const CommandID markByMask;
  static const CommandID unmarkByMask;
  static const CommandID markSameExtension;
  static const CommandID calculateSize;
  static const CommandID copyPath;
  static const CommandID copyName;
  static const CommandID revealInFinder;
  static const CommandID properties;
  static const CommandID contextMenu;
  static const CommandID pack;
  static const CommandID unpack;
  static const CommandID openTerminal;
  static const CommandID sortByName;
  static const CommandID sortByExt;
  static const CommandID sortBySize;
  static const CommandID sortByDate;
  static const CommandID toggleHidden;
  static const CommandID filter;
  static const CommandID cancel;
  static const CommandID preferences;
  static const CommandID nextTheme;
  static const CommandID swapPanels;
  static const CommandID changeDirectory;
  static const CommandID hotPaths;
  static const CommandID history;
  static const CommandID goToOtherPanelDirectory;
  static const CommandID openOtherPanelHere;
  static const CommandID openCursorInOtherPanel;
  static const CommandID maximizePanel;
  static const CommandID alternateView;
  static const CommandID newFile;
  static const CommandID changeCase;
  static const CommandID volumeInfo;
  static const CommandID calculateAllSizes;
  static const CommandID directoryContextMenu;
  static const CommandID copyToClipboard;
  static const CommandID cutToClipboard;
  static const CommandID pasteFromClipboard;
  static const CommandID restoreSelection;
  static const CommandID saveSelection;
  static const CommandID loadSelection;
  static const CommandID unmarkSameExtension;
  static const CommandID sortByKind;
  static const CommandID toggleTree;
  static const CommandID quit;
  static const CommandID minimize;
  static const CommandID selectVolume;
  static const CommandID openWith;
  static const CommandID duplicate;
  static const CommandID previousTab;
  static const CommandID nextTab;
  static const CommandID share;
  static const CommandID toggleCommandLine;
  static const CommandID focusCommandLine;
  static const CommandID toggleCommandLineMode;
  static const CommandID cancelScript;
  static const CommandID runScript;
  static const CommandID helpSearch;
  static const CommandID helpShortcuts;
  static const CommandID helpContext;
  static const CommandID aboutSorvex;
  static const CommandID checkForUpdates;
  static const CommandID reportProblem;
};

// A new constant needs a declaration in the struct and a definition here, with a text of its own:
// the registry looks commands up by text, so two constants with the same text would share one
// descriptor and one handler. The text is also what JSON stores. Renaming a constant leaves stored
// data readable, while changing its text makes stored ids stop matching. The constructor is not
// constexpr, so these are set up during static initialization, before namespace-scope objects
// defined later in a source file that includes this header.
inline const CommandID CommandID::help{"app.help"};
inline const CommandID CommandID::rename{"files.rename"};
inline const CommandID CommandID::view{"files.view"};
inline const CommandID CommandID::quickView{"files.quickView"};
inline const CommandID CommandID::edit{"files.edit"};
inline const CommandID CommandID::copy{"files.copy"};
inline const CommandID CommandID::move{"files.move"};
inline const CommandID CommandID::newDirectory{"files.newDirectory"};
inline const CommandID CommandID::trash{"files.trash"};
inline const CommandID CommandID::deletePermanently{"files.deletePermanently"};
inline const CommandID CommandID::userMenu{"app.userMenu"};
inline const CommandID CommandID::appMenu{"app.menu"};
inline const CommandID CommandID::open{"navigation.open"};
// The text drops the "Directory" of the constant's name, as the root one does, whereas
// "files.newDirectory" keeps it. Take the text from here rather than deriving it from the name.
inline const CommandID CommandID::parentDirectory{"navigation.parent"};
inline const CommandID CommandID::rootDirectory{"navigation.root"};
inline const CommandID CommandID::back{"navigation.back"};
inline const CommandID CommandID::forward{"navigation.forward"};
inline const CommandID CommandID::refresh{"navigation.refresh"};
inline const CommandID CommandID::switchPanel{"navigation.switchPanel"};
inline const CommandID CommandID::editPath{"navigation.editPath"};
// The side is a further dotted segment. Comparison takes the whole text, so this id equals neither
// "navigation.changeVolume" nor the right-hand one, and a handler bound to one does not serve the
// others.
inline const CommandID CommandID::changeVolumeLeft{"navigation.changeVolume.left"};
inline const CommandID CommandID::changeVolumeRight{"navigation.changeVolume.right"};
inline const CommandID CommandID::quickSearch{"navigation.quickSearch"};
inline const CommandID CommandID::commandPalette{"navigation.commandPalette"};
inline const CommandID CommandID::newTab{"navigation.newTab"};
inline const CommandID CommandID::closeTab{"navigation.closeTab"};
inline const CommandID CommandID::toggleMark{"marking.toggle"};
inline const CommandID CommandID::toggleMarkAndAdvance{"marking.toggleAndAdvance"};
inline const CommandID CommandID::markAll{"marking.all"};
// Paired with "marking.all"; a search for the constant's name will not find this text in stored
// data.
inline const CommandID CommandID::unmarkAll{"marking.none"};
inline const CommandID CommandID::invertMarking{"marking.invert"};
// The marking variant leaves out its verb and the unmarking one spells it out: "marking.byMask"
// against "marking.unmarkByMask". The same-extension pair follows the same pattern.
inline const CommandID CommandID::markByMask{"marking.byMask"};
inline const CommandID CommandID::unmarkByMask{"marking.unmarkByMask"};
inline const CommandID CommandID::markSameExtension{"marking.sameExtension"};
inline const CommandID CommandID::calculateSize{"files.calculateSize"};
inline const CommandID CommandID::copyPath{"files.copyPath"};
inline const CommandID CommandID::copyName{"files.copyName"};
inline const CommandID CommandID::revealInFinder{"files.revealInFinder"};
inline const CommandID CommandID::properties{"files.properties"};
inline const CommandID CommandID::contextMenu{"files.contextMenu"};
inline const CommandID CommandID::pack{"files.pack"};
inline const CommandID CommandID::unpack{"files.unpack"};
inline const CommandID CommandID::openTerminal{"files.openTerminal"};
// The sort commands share the "view.sort." prefix and differ in the last segment. The prefix is
// only a naming habit: nothing in this type parses the segments.
inline const CommandID CommandID::sortByName{"view.sort.name"};
inline const CommandID CommandID::sortByExt{"view.sort.ext"};
inline const CommandID CommandID::sortBySize{"view.sort.size"};
inline const CommandID CommandID::sortByDate{"view.sort.date"};
inline const CommandID CommandID::toggleHidden{"view.toggleHidden"};
inline const CommandID CommandID::filter{"view.filter"};
inline const CommandID CommandID::cancel{"app.cancel"};
inline const CommandID CommandID::preferences{"app.preferences"};
inline const CommandID CommandID::nextTheme{"app.nextTheme"};
inline const CommandID CommandID::swapPanels{"navigation.swapPanels"};
inline const CommandID CommandID::changeDirectory{"navigation.changeDirectory"};
inline const CommandID CommandID::hotPaths{"navigation.hotPaths"};
inline const CommandID CommandID::history{"navigation.history"};
inline const CommandID CommandID::goToOtherPanelDirectory{"navigation.goToOtherPanelDirectory"};
inline const CommandID CommandID::openOtherPanelHere{"navigation.openOtherPanelHere"};
inline const CommandID CommandID::openCursorInOtherPanel{"navigation.openCursorInOtherPanel"};
inline const CommandID CommandID::maximizePanel{"view.maximizePanel"};
inline const CommandID CommandID::alternateView{"files.alternateView"};
inline const CommandID CommandID::newFile{"files.newFile"};
inline const CommandID CommandID::changeCase{"files.changeCase"};
inline const CommandID CommandID::volumeInfo{"files.volumeInfo"};
inline const CommandID CommandID::calculateAllSizes{"files.calculateAllSizes"};
inline const CommandID CommandID::directoryContextMenu{"files.directoryContextMenu"};
// A different command from "files.copy", although both end in "copy". The last segment alone does
// not identify a command, so keep the full text when storing or comparing.
inline const CommandID CommandID::copyToClipboard{"edit.copy"};
inline const CommandID CommandID::cutToClipboard{"edit.cut"};
inline const CommandID CommandID::pasteFromClipboard{"edit.paste"};
// These three texts say "marking" where the constants say "Selection".
inline const CommandID CommandID::restoreSelection{"marking.restore"};
inline const CommandID CommandID::saveSelection{"marking.save"};
inline const CommandID CommandID::loadSelection{"marking.load"};
inline const CommandID CommandID::unmarkSameExtension{"marking.unmarkSameExtension"};
inline const CommandID CommandID::sortByKind{"view.sort.kind"};
inline const CommandID CommandID::toggleTree{"view.toggleTree"};
inline const CommandID CommandID::quit{"app.quit"};
inline const CommandID CommandID::minimize{"app.minimize"};
// This is the bare stem of the left and right volume ids, yet a separate command with its own
// registry entries.
inline const CommandID CommandID::selectVolume{"navigation.changeVolume"};
inline const CommandID CommandID::openWith{"files.openWith"};
inline const CommandID CommandID::duplicate{"files.duplicate"};
inline const CommandID CommandID::previousTab{"navigation.previousTab"};
inline const CommandID CommandID::nextTab{"navigation.nextTab"};
inline const CommandID CommandID::share{"files.share"};
inline const CommandID CommandID::toggleCommandLine{"app.toggleCommandLine"};
inline const CommandID CommandID::focusCommandLine{"app.focusCommandLine"};
inline const CommandID CommandID::toggleCommandLineMode{"app.toggleCommandLineMode"};
inline const CommandID CommandID::cancelScript{"app.cancelScript"};
inline const CommandID CommandID::runScript{"app.runScript"};
// There is no dot after "help", so this is a sibling of "app.help" and not a segment below it.
inline const CommandID CommandID::helpSearch{"app.helpSearch"};
inline const CommandID CommandID::helpShortcuts{"app.helpShortcuts"};
inline const CommandID CommandID::helpContext{"app.helpContext"};
inline const CommandID CommandID::aboutSorvex{"app.about"};
inline const CommandID CommandID::checkForUpdates{"app.checkForUpdates"};
inline const CommandID CommandID::reportProblem{"app.reportProblem"};

// JSON: the bare string; anything else (an object with "rawValue" too) fails to read.
void to_json(nlohmann::json& node, const CommandID& id);
// The json library finds both functions by argument-dependent lookup, so they must stay in the
// namespace of CommandID. Only the forward declarations of json are included above; a source file
// that converts ids needs the full json header itself.
void from_json(const nlohmann::json& node, CommandID& id);

}  // namespace sorvex

// Must be visible before an unordered container keyed by CommandID is first instantiated.
template <>
struct std::hash<sorvex::CommandID> {
  // Being noexcept, an exception that escapes the hashing ends the program through std::terminate.
  std::size_t operator()(const sorvex::CommandID& id) const noexcept;
};
