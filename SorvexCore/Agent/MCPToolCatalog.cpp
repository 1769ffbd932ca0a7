/*
 * Holds the fixed list of built-in agent tools: the texts, argument schemas and behaviour flags
 * that agents and the server go by, but none of the code that carries a tool out. Five group
 * functions write the entries with the small schema builders at the end, all() joins the groups in
 * order, and tools() builds that list on first use and keeps it. tool() and names() read the kept
 * list, so entries can be pointed to but are not changed. The ids of file-changing commands are
 * kept in a separate set, because commands are reached through one general tool.
 */
#include "SorvexCore/Agent/MCPToolCatalog.h"

namespace sorvex {

namespace {

// Integers and floating-point numbers differ only in their "type" and the kind of number stored.
template <class Number>
nlohmann::json numeric(std::string_view type, std::string_view description, std::optional<Number> min,
                       std::optional<Number> max, std::optional<Number> defaultValue) {
  // The type and description are written for every numeric argument; the three keys below appear
  // only when a value was passed, so an absent limit leaves no key rather than a null.
  nlohmann::json schema = {{"type", type}, {"description", description}};
  // The test asks whether a limit was given, not whether it is non-zero. The `offset` argument of
  // read_text passes 0, nullopt and 0, and so gets "minimum": 0 and "default": 0 but no "maximum".
  if (min) schema["minimum"] = *min;
  if (max) schema["maximum"] = *max;
  if (defaultValue) schema["default"] = *defaultValue;
  return schema;
}

// Built on the catalog's schema builders, which the tool entries name unqualified.
struct BuiltInTools : MCPToolCatalog {
  // What the panels show, and moving about in them without changing a file.
  static std::vector<MCPTool> panelTools() {
    // None of these entries is mutating, so they stay usable in read-only agent mode: they change
    // at most what a panel shows, not a file. Just get_state and list_panel are readOnly, as the
    // other four move a panel, its cursor or its marks. mark_files requires neither `paths` nor
    // `mask` and allows an empty list, because either one alone is enough. The limits and defaults
    // in a schema only inform the agent; the builders enforce nothing, so a number changed here
    // has to agree with what the tool's handler does.
    return {
        MCPTool("get_state", "Get Sorvex state",
                "Returns the complete state of the file manager: which panel is active, and for both panels the directory, tabs, sort order, filter, hidden-files flag, cursor (focused item), marked (selected) items with a size summary, the view mode (`view_mode`: detailed, brief or thumbnails, with `thumbnail_size` in points), and the listed entries (name, path, kind, size, modified time, marked flag; `cloud: online_only` for files not downloaded from iCloud Drive or OneDrive). Also lists running file operations and the current theme. Call this first to orient yourself, and again after actions to see their effect.",
                object({{"max_entries", integer("Maximum entries returned per panel (the rest is reported through `truncated` and `entry_count`).", 0, 2000, 200)}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
        MCPTool("list_panel", "List a panel or directory",
                "Lists the entries shown in one panel (with marked flags and the cursor). With `path`, lists that directory instead WITHOUT navigating the panel — use it to peek into folders. Results are sorted directories first, then by name, and capped by `max_entries`.",
                object({{"side", side()},
               {"path", string("Directory to list instead of the panel's current one. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)},
               {"max_entries", integer("Maximum entries to return.", 1, 2000, 500)},
               {"show_hidden", boolean("Include hidden (dot) files when listing `path`.", false)}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
        MCPTool("change_directory", "Change directory",
                "Navigates a panel to a directory (the user sees the panel change). Passing a file path opens its folder with the cursor on the file; an archive path (zip, tar, 7z, …) is entered like a folder. Returns the new panel state.",
                object({{"path", string("Directory to open. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)},
               {"side", side()}},
                       {"path"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("set_cursor", "Move the cursor",
                "Moves a panel's cursor (the focused row, distinct from marking) onto an item that is listed in that panel, given by name or absolute path. The Quick View pane follows the cursor.",
                object({{"name", string("File name in the panel's current directory, or an absolute path inside it.", std::nullopt, std::nullopt)},
               {"side", side()}},
                       {"name"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("mark_files", "Mark files",
                "Marks (selects) or unmarks items in a panel, by explicit paths and/or a wildcard mask such as \"*.jpg;*.png\". Marking is separate from the cursor; marked items are what the user's next Copy/Move/Trash applies to. Only items listed in the panel can be marked.",
                object({{"paths", strings("Paths or names of items in the panel.", 0)},
               {"mask", string("Wildcard mask matched against names, several separated by \";\" (e.g. \"*.txt;report*\").", std::nullopt, std::nullopt)},
               {"marked", boolean("true to mark, false to unmark.", true)},
               {"side", side()}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("unmark_all", "Unmark all",
                "Clears the marking (selection) of a panel.",
                object({{"side", side()}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
    };
  }

  // Changes to files, each confirmed by the user in the dialog it opens (or by the agent settings).
  static std::vector<MCPTool> fileOperationTools() {
    // Every entry but share_files is mutating and so refused in read-only agent mode; share_files
    // only opens a menu in which the user picks the target. Destructive is kept for move_files and
    // trash_files, which take items away from where they were, while copying, renaming, creating
    // and packing are listed without it. Where a tool takes `paths`, the list is required and
    // needs at least one item. An optional argument names its fallback in its description when
    // that depends on the panels, as `destination` does, and in "default" when it is a constant,
    // as "zip" is for `format`.
    return {
        MCPTool("copy_files", "Copy files",
                "Copies files or folders. Opens Sorvex's Copy dialog pre-filled with the destination so the USER confirms (and may change options); the call returns after the copy finishes, or with an error if the user cancels. The destination defaults to the other panel's directory.",
                object({{"paths", strings("Files or folders to copy. Absolute path, ~/path, or a path relative to the active panel's directory.", 1)},
               {"destination", string("Target directory (created if missing). Defaults to the other panel's directory.", std::nullopt, std::nullopt)}},
                       {"paths"}),
                /*mutating*/ true, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("move_files", "Move files",
                "Moves files or folders. Opens Sorvex's Move dialog so the USER confirms; returns after the move finishes, or an error if the user cancels. The destination defaults to the other panel's directory.",
                object({{"paths", strings("Files or folders to move. Absolute path, ~/path, or a path relative to the active panel's directory.", 1)},
               {"destination", string("Target directory (created if missing). Defaults to the other panel's directory.", std::nullopt, std::nullopt)}},
                       {"paths"}),
                /*mutating*/ true, /*destructive*/ true, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("trash_files", "Move to Trash",
                "Moves files or folders to the Trash of the Linux desktop (recoverable). The user is asked to confirm unless they turned agent confirmations off. Returns an error if the user declines.",
                object({{"paths", strings("Files or folders to move to the Trash. Absolute path, ~/path, or a path relative to the active panel's directory.", 1)}},
                       {"paths"}),
                /*mutating*/ true, /*destructive*/ true, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("rename_file", "Rename",
                "Renames one file or folder in place (new name only, no slashes). Fails if the name is taken. Returns the new path.",
                object({{"path", string("Item to rename. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)},
               {"new_name", string("The new file name, without any directory part.", std::nullopt, std::nullopt)}},
                       {"path", "new_name"}),
                /*mutating*/ true, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("create_directory", "Create directory",
                "Creates a new folder. Returns its path.",
                object({{"name", string("Folder name (may contain \"/\" to create nested folders).", std::nullopt, std::nullopt)},
               {"in", string("Parent directory. Defaults to the active panel's directory.", std::nullopt, std::nullopt)}},
                       {"name"}),
                /*mutating*/ true, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("pack_files", "Pack into archive",
                "Packs files or folders into a new archive. The user confirms unless agent confirmations are off. Returns the archive path.",
                object({{"paths", strings("Files or folders to pack. Absolute path, ~/path, or a path relative to the active panel's directory.", 1)},
               {"archive", string("Archive path or name; a relative name is created in the active panel's directory. The extension is added if missing.", std::nullopt, std::nullopt)},
               {"format", string("Archive format.", std::vector<std::string>{"zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz"}, "zip")}},
                       {"paths", "archive"}),
                /*mutating*/ true, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("share_files", "Share",
                "Opens Sorvex's Share menu for the given files (configured upload targets). The user picks the destination.",
                object({{"paths", strings("Files to share. Absolute path, ~/path, or a path relative to the active panel's directory.", 1)}},
                       {"paths"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
    };
  }

  // Opening, previewing, reading and searching file content.
  static std::vector<MCPTool> fileContentTools() {
    // Opening, viewing and previewing leave files alone but change what is on the screen, so they
    // are neither mutating nor readOnly; read_text and search_files are readOnly. The numbers must
    // match the prose beside them: 262144 is 256 * 1024, the "256 KB per call", and 65536 is 64 *
    // 1024, the default of 64 KB. search_files requires no argument, since `mask` falls back to
    // "*", `scope` to "subfolders" and `in` to the active panel's directory. The `scope` values
    // are listed in both the description and the enumeration, so a change has to be made in both.
    return {
        MCPTool("open_file", "Open with default app",
                "Opens a file with its default application on the Linux desktop (like double-clicking it in the desktop's file browser). Folders open in the desktop's file browser.",
                object({{"path", string("File to open. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)}},
                       {"path"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("view_file", "View in Sorvex",
                "Opens a file in Sorvex's own viewer window (text, hex, image, media) for the user to look at.",
                object({{"path", string("File to view. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)}},
                       {"path"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("quick_view", "Quick View",
                "Shows the Quick View preview pane in the other panel's place, previewing the item under the cursor. With `path`, the active panel first moves its cursor onto that item (navigating to its folder if needed).",
                object({{"path", string("Item to preview. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("read_text", "Read part of a file",
                "Reads a window of a file's content as text (up to 256 KB per call; default 64 KB), starting at a byte offset. Use `next_offset` from the result to continue; `eof` tells when the end is reached. Binary files are flagged with `binary: true` (their text is not meaningful). Never loads whole large files.",
                object({{"path", string("File to read. Absolute path, ~/path, or a path relative to the active panel's directory.", std::nullopt, std::nullopt)},
               {"offset", integer("Byte offset to start at.", 0, std::nullopt, 0)},
               {"max_bytes", integer("Maximum bytes to read.", 1, 262144, 65536)}},
                       {"path"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
        MCPTool("search_files", "Search files",
                "Searches for files whose names match a wildcard mask and, optionally, whose content contains text (or a regular expression). `scope` picks where: the folder only, the folder and its subfolders (default), its whole volume, every local mounted volume of this Linux computer, each once (network shares and kernel file systems such as proc, sysfs or cgroup are left out; there is no search index, so each is searched folder by folder), or both panels' folders. Content matches come with the matching lines (`hits`: line number, column, line text; up to `max_hits_per_file` per file). Binary files and hidden files are skipped; content is read in windows, at most `max_bytes_per_file` per file. Results are capped by `max_results`; `truncated` tells whether more exist.",
                object({{"mask", string("Name mask, several separated by \";\" (e.g. \"*.swift;*.md\").", std::nullopt, "*")},
               {"text", string("Text the file content must contain (optional).", std::nullopt, std::nullopt)},
               {"regex", boolean("Treat `text` as a regular expression (ICU syntax; ^ and $ match at line ends).", false)},
               {"whole_word", boolean("Content matches must be whole words.", false)},
               {"case_sensitive", boolean("Case-sensitive content match.", false)},
               {"scope", string("Where to search: \"folder\" (only `in`), \"subfolders\" (`in` and below), \"volume\" (the volume holding `in`), \"mac\" (every local mounted volume once, searched folder by folder), \"both\" (both panels' folders and below).", std::vector<std::string>{"folder", "subfolders", "volume", "mac", "both"}, "subfolders")},
               {"in", string("Folder to search (the starting point for every scope). Defaults to the active panel's directory.", std::nullopt, std::nullopt)},
               {"max_results", integer("Maximum matching files to return.", 1, 2000, 200)},
               {"max_hits_per_file", integer("Matching lines returned per file.", 1, 50, 5)},
               {"max_bytes_per_file", integer("Read at most this many bytes of each file for the content match.", 1, std::nullopt, 52428800)}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
    };
  }

  // Sorvex's own commands and the shell.
  static std::vector<MCPTool> commandTools() {
    // run_command is not marked mutating, although some of the commands it can start change files:
    // one flag cannot describe both kinds, and mutatingCommands() tells them apart by id.
    // run_shell is the opposite case, with a command line that can do anything, so it is mutating
    // and destructive, and it is the one built-in tool marked openWorld. Its `timeout` is built
    // with number() rather than integer(), so a fraction such as 2.5 seconds fits the schema,
    // between 1 and 600 with a default of 30.
    return {
        MCPTool("run_command", "Run a Sorvex command",
                "Runs any Sorvex command by id, exactly as if the user chose it from a menu or pressed its shortcut (e.g. \"view.toggleHidden\", \"navigation.switchPanel\", \"view.sort.size\", \"marking.invert\", \"files.calculateAllSizes\"). Commands act on the active panel, its cursor and its marked items. Use list_commands for ids. Returns an error if the command is unavailable in the current state.",
                object({{"id", string("Command id from list_commands.", std::nullopt, std::nullopt)}},
                       {"id"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("list_commands", "List commands",
                "Lists Sorvex's commands with id, title, category, keyboard shortcuts in the current profile, and whether each is available right now.",
                object({{"category", string("Only this category (Navigation, Files, Marking, View, Edit, Application).", std::nullopt, std::nullopt)}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
        MCPTool("run_shell", "Run a shell command",
                "Runs a command line with the user's login shell in a directory, without a terminal and with no input. Returns exit code and combined stdout+stderr (capped at 64 KB). Killed after `timeout` seconds. Prefer the file tools for copying, moving and deleting so the user stays in control.",
                object({{"command", string("The command line, e.g. \"du -sh *\".", std::nullopt, std::nullopt)},
               {"cwd", string("Working directory. Defaults to the active panel's directory.", std::nullopt, std::nullopt)},
               {"timeout", number("Seconds before the command is killed.", 1.0, 600.0, 30.0)}},
                       {"command"}),
                /*mutating*/ true, /*destructive*/ true, /*readOnly*/ false, /*openWorld*/ true),
    };
  }

  // The window: themes, messages, questions, a picture of it and its help.
  static std::vector<MCPTool> windowTools() {
    // list_themes and screenshot only report and are readOnly; the others show something or change
    // the look of the window, yet touch no files, so none is mutating. The empty braces passed as
    // properties by the two tools without arguments make a null JSON value, not an empty object;
    // object() turns it into one. ask_user waits for a person, so its call lasts as long as the
    // dialog stays open.
    return {
        MCPTool("set_theme", "Set theme",
                "Switches Sorvex to a theme by name (see list_themes).",
                object({{"name", string("Theme name, e.g. \"Maravel Blue\".", std::nullopt, std::nullopt)}},
                       {"name"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("list_themes", "List themes",
                "Lists the available themes with their appearance (light/dark) and which one is active.",
                object({},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
        MCPTool("notify", "Show a message",
                "Shows a short non-blocking message (toast) in the Sorvex window, e.g. to tell the user what you are doing.",
                object({{"text", string("Message to show.", std::nullopt, std::nullopt)}},
                       {"text"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("ask_user", "Ask the user",
                "Asks the user a question in a Sorvex dialog with a text field and waits for the answer. Returns `answer` (null if the user cancelled).",
                object({{"prompt", string("The question.", std::nullopt, std::nullopt)},
               {"default", string("Pre-filled answer.", std::nullopt, std::nullopt)}},
                       {"prompt"}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
        MCPTool("screenshot", "Screenshot of the window",
                "Returns a PNG image of Sorvex's main window as the user sees it (dialogs attached as sheets are not included).",
                object({},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ true, /*openWorld*/ false),
        MCPTool("open_help", "Open help",
                "Opens Sorvex's help (keyboard shortcuts and features) for the user.",
                object({{"topic", string("Optional topic to open.", std::nullopt, std::nullopt)}},
                       {}),
                /*mutating*/ false, /*destructive*/ false, /*readOnly*/ false, /*openWorld*/ false),
    };
  }

  // The order of the groups, and of the entries within them, becomes the order of tools() and
  // names(). Nothing here checks for duplicate names, and tool() would find just the first of two.
  static std::vector<MCPTool> all() {
    std::vector<MCPTool> tools;
    // The braces form a list of function pointers, which works because the groups share one
    // signature. A new group function has to be added here, or its tools never reach the catalog.
    for (auto group : {panelTools, fileOperationTools, fileContentTools, commandTools, windowTools}) {
      // The result needs a name because both iterators must come from the same vector. The move
      // iterators then hand over each entry's strings and schema instead of copying them.
      auto part = group();
      tools.insert(tools.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return tools;
  }
};

}  // namespace

const std::vector<MCPTool>& MCPToolCatalog::tools() {
  // Built on the first call, which the language makes safe when several threads arrive at once,
  // and constant afterwards, so references and pointers into it stay good while the program runs.
  // The group functions must not call tools(), tool() or names(): that would enter this
  // initialization again before it has finished.
  static const std::vector<MCPTool> tools = BuiltInTools::all();
  return tools;
}

// Compares the exact name, letter case included, one entry after another, and gives null for a
// name that is not built in. Tools contributed by modules are not in this list, so null does not
// mean that no such tool exists.
const MCPTool* MCPToolCatalog::tool(std::string_view name) {
  for (const auto& tool : tools()) {
    // The loop variable has to stay a reference: the address returned is that of the entry in the
    // static list, while that of a copy would dangle as soon as the loop moved on.
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// The names are copies in catalog order, so the caller may sort or change them without touching
// the catalog.
std::vector<std::string> MCPToolCatalog::names() {
  std::vector<std::string> names;
  for (const auto& tool : tools()) names.push_back(tool.name);
  return names;
}

// Lists the commands that change files or can start something that does, such as a script or the
// user menu. A command missing from the set counts as harmless to whoever asks, so a new command
// that writes, moves or deletes must be added with its exact id.
const std::set<std::string, std::less<>>& MCPToolCatalog::mutatingCommands() {
  // The transparent comparison std::less<> lets a caller look up a string_view without first
  // building a std::string.
  static const std::set<std::string, std::less<>> commands = {
      "files.rename", "files.copy",    "files.move",      "files.newDirectory", "files.trash",  "files.deletePermanently",
      "files.pack",   "files.unpack",  "files.newFile",   "files.duplicate",    "files.changeCase", "files.edit",
      "edit.cut",     "edit.paste",    "app.runScript",   "app.userMenu"};
  return commands;
}

// The argument is the same for every tool that takes a panel, so it is built once and copied into
// each schema. Its four values are lower case, which fits MCPToolArguments::side(), where the
// given text is lowercased before it is matched.
const nlohmann::json& MCPToolCatalog::side() {
  static const nlohmann::json side = string(
      "Which panel: \"active\" (the focused one, default), \"other\" (the opposite panel), \"left\" or \"right\".",
      std::vector<std::string>{"active", "other", "left", "right"}, "active");
  return side;
}

nlohmann::json MCPToolCatalog::object(nlohmann::json properties, const std::vector<std::string>& required) {
  // A null value stands for "no arguments" and becomes an empty object, so that "properties" is an
  // object in every schema: a tool without arguments gets {"type": "object", "properties": {}}.
  // Without this step the key would hold null, which is not a valid schema.
  nlohmann::json schema = {{"type", "object"}, {"properties", properties.is_null() ? nlohmann::json::object() : std::move(properties)}};
  // Left out when nothing is required, as older JSON Schema drafts do not accept an empty list.
  // The names are not compared with the properties, so a misspelt one would demand an argument
  // that the schema does not describe.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// The enumeration and the default are independent. `format` has both, the `mask` of search_files
// has only the default "*", and most plain texts have neither. A default is not checked against
// the enumeration, so the two must be kept in step by hand.
nlohmann::json MCPToolCatalog::string(std::string_view description,
                                      const std::optional<std::vector<std::string>>& enumeration,
                                      const std::optional<std::string>& defaultValue) {
  nlohmann::json schema = {{"type", "string"}, {"description", description}};
  if (enumeration) schema["enum"] = *enumeration;
  if (defaultValue) schema["default"] = *defaultValue;
  return schema;
}

nlohmann::json MCPToolCatalog::integer(std::string_view description, std::optional<std::int64_t> min,
                                       std::optional<std::int64_t> max, std::optional<std::int64_t> defaultValue) {
  // The template's number type is deduced from the three optionals, here 64-bit integers, so the
  // limits are stored and written as JSON integers: 2000, not 2000.0.
  return numeric("integer", description, min, max, defaultValue);
}

nlohmann::json MCPToolCatalog::number(std::string_view description, std::optional<double> min,
                                      std::optional<double> max, std::optional<double> defaultValue) {
  // The same builder with doubles: limits such as 1.0 and 600.0 are stored as floating-point
  // numbers, and the type "number" admits fractions as well as whole values.
  return numeric("number", description, min, max, defaultValue);
}

nlohmann::json MCPToolCatalog::boolean(std::string_view description, std::optional<bool> defaultValue) {
  nlohmann::json schema = {{"type", "boolean"}, {"description", description}};
  // Asks whether a default was given, not what it is: passing false, as `regex` does, still writes
  // "default": false, and only nullopt leaves the key out.
  if (defaultValue) schema["default"] = *defaultValue;
  return schema;
}

nlohmann::json MCPToolCatalog::strings(std::string_view description, std::int64_t minItems) {
  // The doubled braces around "type" matter: they make the object {"type": "string"}, where a
  // single pair would make an array of two texts. "minItems" is written even when it is 0, as for
  // mark_files, where it allows an empty list.
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", minItems}, {"description", description}};
}

}  // namespace sorvex
