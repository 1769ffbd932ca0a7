// The instructions and prompts of the MCP server.
#include <algorithm>
#include <cmath>

#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

using nlohmann::json;

// Builds the guidance text given to an AI agent and the ready-made prompts it can ask for by name.
// instructions() starts from the fixed base text and appends a paragraph for each policy limit in
// force, while prompt() picks a template, splices in the optional arguments and wraps the result
// as JSON. Both work only from their arguments and the constants here, so they can be called in
// any order. The wording names tools and their arguments, so renaming one of those means changing
// these texts too.
constexpr std::string_view kBaseInstructions =
    R"(Sorvex is a two-panel file manager for Linux that the user has open right now; everything you do is visible to them.

Model:
- There are two panels, left and right. One is ACTIVE (focused); the other is the OTHER panel. Tools take `side` = active | other | left | right (default active). Copy and Move default to the other panel's directory, like F5/F6 in the app.
- Each panel has a directory, tabs, a sort order, a filter and a list of entries.
- The CURSOR is the single focused row of a panel; MARKED items are the selection. They are independent: moving the cursor does not change marking. Commands run with run_command act on the marked items of the active panel, or on the cursor item when nothing is marked.
- Relative paths are resolved against the active panel's directory; ~ is your home folder.

Working style:
- Start with get_state (or the sorvex://state resource) to see where the user is. Use list_panel with `path` to look into folders without moving the user's panels, read_text to read file contents in bounded windows, and search_files to find files by name or content.
- Copy, move, trash and pack go through Sorvex's own dialogs and operation queue. The user is asked to confirm them and may cancel; a cancelled action returns an error, which is not a failure on your part. Do not retry a cancelled action unless the user asks. Prefer these tools over run_shell for changing files.
- resize_images and convert_images run Sorvex's image engine in the operations strip (with the same confirmation); results go next to the originals unless you pass `destination`.
- Use notify for short status messages and ask_user when you need a decision.
- screenshot shows you the window as the user sees it.)";

// Opens with a full stop because prompt() appends it straight to the goal: "sort by year" becomes
// "Goal: sort by year." followed by the numbered steps.
constexpr std::string_view kOrganizeSteps = R"(.

1. Call get_state to see the active panel's directory and its entries; use list_panel with `path` to look into subfolders and read_text to peek at files where the name is not enough.
2. Propose a concrete plan: which folders to create and which files go where. Show it to me as a short list.
3. Ask me to confirm with ask_user before changing anything.
4. Carry it out with create_directory and move_files. Sorvex shows me a dialog for each move; if I cancel one, skip it and continue.
5. Finish with a summary of what changed and use notify to tell me you are done.)";

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// wording must not contain that pair; lone quotes, as around the mask, are fine.
constexpr std::string_view kLargeFilesSteps =
    R"(. Use search_files (mask "*", a generous max_results) and sort the matches by size yourself; run_shell with `du -sh` may help for folder totals if it is allowed. Report the 20 largest files with their sizes and what they probably are. Then ask me with ask_user whether to move any of them to the Trash; only call trash_files for the ones I name (Sorvex will ask me to confirm).)";

// Spaces, tabs and the other space separators; line breaks are content.
bool isBlank(char32_t c) {
  switch (c) {
    // Must come before the general whitespace test: an argument of just "\n" counts as given,
    // while one of spaces does not.
    case U'\n': case U'\v': case U'\f': case U'\r': case U'\u0085': case U'\u2028': case U'\u2029': return false;
    default: return unicode::isWhitespace(c);
  }
}

// A prompt argument counts when it is text with something besides blanks; it is used untrimmed.
std::optional<std::string> promptArgument(const json& arguments, std::string_view key) {
  // Arguments that are null or an array are treated as not given, not as an error.
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  // The type is checked before get_ref, which throws on a mismatch; a number such as 42 is
  // ignored.
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  auto scalars = unicode::toUTF32(text);
  // all_of is true for an empty range, so "" is dropped as well and the caller falls back to its
  // default wording.
  if (std::all_of(scalars.begin(), scalars.end(), isBlank)) return std::nullopt;
  return text;
}

}  // namespace

// The two limits are independent, so neither, either or both paragraphs may follow the base text.
// The text only informs the agent; nothing is enforced here.
std::string MCPServer::instructions(const AgentPolicy& policy) {
  std::string text(kBaseInstructions);
  if (policy.readOnly) {
    text += "\n\nREAD-ONLY MODE is on: the user allows you to look but not to change anything. Copying, moving, "
            "trashing, renaming, creating folders, packing and run_shell are refused. Do not try to work around this.";
  }
  // Only the number of hidden folders is told, not their paths: 1 gives "1 folder", 3 gives "3
  // folders", and 0 adds no paragraph.
  if (std::size_t n = policy.excludedPaths.size(); n > 0) {
    text += "\n\nHIDDEN FOLDERS: the user has hidden " + std::to_string(n) + (n == 1 ? " folder" : " folders") +
            " from AI agents. Their contents never appear in listings or search results, and any request that reads, "
            "enters or changes them is refused. Respect this and do not try to reach them another way (for example "
            "through run_shell).";
  }
  return text;
}

// Names must match exactly. Unusable arguments do not make the call fail: the default wording
// takes their place.
std::optional<json> MCPServer::prompt(std::string_view name, const json& arguments) {
  std::string description;
  std::string text;
  if (name == "organize_folder") {
    description = "Organize the folder in the active panel";
    text = "Help me organize the folder that is open in Sorvex's active panel. Goal: " +
           promptArgument(arguments, "goal").value_or("a clear, tidy structure that makes the files easy to find") +
           std::string(kOrganizeSteps);
  } else if (name == "summarize_folder") {
    description = "Summarize a folder";
    auto path = promptArgument(arguments, "path");
    // The parentheses are needed because ?: binds more loosely than +. With the path "/data" the
    // text starts "Summarize the folder /data for me."
    text = "Summarize " + (path ? "the folder " + *path : "the folder open in Sorvex's active panel") +
           " for me. Use get_state or list_panel to see the entries (follow subfolders with list_panel and its `path` "
           "argument, at most two levels deep), and read_text for small text files whose purpose is not clear from "
           "the name. Tell me what kinds of files are there, the total size, the largest and newest items, and "
           "anything that looks out of place or duplicated. Do not change anything.";
  } else if (name == "find_large_files") {
    description = "Find large files";
    auto path = promptArgument(arguments, "path");
    text = "Find the largest files " + (path ? "under " + *path : "under the active panel's directory") +
           std::string(kLargeFilesSteps);
  } else {
    // An unknown name yields no value, which leaves the reply to the caller.
    return std::nullopt;
  }
  // nlohmann::json turns a braced list of pairs with string keys into an object, so json::array is
  // needed, with its own extra pair of braces, to keep "messages" a list holding one message
  // object.
  return json{{"description", std::move(description)},
              {"messages", json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}}})}};
}

}  // namespace sorvex
