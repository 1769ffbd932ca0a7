// The tools through which agents read files, search, run commands and talk to the user.
#include <algorithm>
#include <cmath>

#include "SorvexCore/Agent/AgentFileAccess.h"
#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "SorvexCore/Agent/MCPToolContext.h"
#include "SorvexCore/Commands/CommandOrigin.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Search/FileSearchQuery.h"

namespace sorvex {

namespace {

using nlohmann::json;
using Context = std::shared_ptr<const MCPToolContext>;

// Carries out the agent tools that read, search, run and ask, one free function per tool, chosen
// by name in runReadingTool. A function takes its arguments from the shared call context, checks
// paths against the call's fence or the panels against the policy where the tool needs it, then
// asks the host. Quick host calls are answered on the spot. Slower ones take a callback that holds
// a copy of the context, which keeps the call alive until the host replies. A call ends in one
// report, failure or refusal through that context, so an early return must come after the answer
// has been given.
constexpr std::size_t kHitCharacters = 400;

// Judges the path first and reads second, and the host is given the path as shown together with
// the fence, not a resolved path. The answer comes in two forms, a text with a header line and a
// structured object, both built from the one chunk.
void readText(const Context& c) {
  auto given = c->require("path");
  if (!given) return;
  const auto path = c->call.argument(*given);
  if (auto judged = c->call.judged(path, AgentFence::Reach::place, &MCPToolCall::noSuchFile); !judged) {
    return c->fail(std::move(judged.error()));
  }
  // A missing or negative offset becomes 0, so the host is not asked to start before the file's
  // first byte.
  const std::int64_t offset = std::max<std::int64_t>(c->arguments().int64("offset").value_or(0), 0);
  // The window holds at least one byte and at most maxReadBytes: a max_bytes of 0 or -5 becomes 1,
  // so a caller that follows next_offset moves on while the file lasts.
  const std::int64_t maxBytes = std::clamp<std::int64_t>(
      c->arguments().int64("max_bytes").value_or(AgentFileAccess::defaultReadBytes), 1, AgentFileAccess::maxReadBytes);
  // The read opens the file through the fence again, judging it where it is then.
  c->host().readText(path.shown, offset, maxBytes, c->call.fence, [c](std::expected<AgentTextChunk, ScriptHostError> result) {
    if (!result) return c->done(MCPToolCall::failure(result.error()));
    AgentTextChunk& chunk = *result;
    // The next offset follows from what was really read, not from what was asked for. A chunk at
    // offset 100 with 50 bytes read gives 150, and the header then says "bytes 100–150" and,
    // before the end of the file, "continue at offset 150".
    const std::int64_t next = chunk.offset + chunk.bytesRead;
    std::string header = chunk.path + " bytes " + std::to_string(chunk.offset) + "\u2013" + std::to_string(next) +
                         " of " + std::to_string(chunk.fileSize);
    header += chunk.eof ? " (end of file)" : ", continue at offset " + std::to_string(next);
    if (chunk.looksBinary) header += ", looks BINARY";
    // The window's text is large: copied once into the text content, moved into the object.
    std::string content;
    // The 2 is for the blank line's two line feeds. With the exact size reserved, the large text
    // is appended without growing the string again.
    content.reserve(header.size() + 2 + chunk.text.size());
    content.append(header).append("\n\n").append(chunk.text);
    // The content was filled above because chunk.text is moved away in this call; after it the
    // chunk holds no usable text.
    c->report({{"path", chunk.path},
               {"offset", chunk.offset},
               {"bytes_read", chunk.bytesRead},
               {"next_offset", next},
               {"file_size", chunk.fileSize},
               {"eof", chunk.eof},
               {"binary", chunk.looksBinary},
               {"text", std::move(chunk.text)}},
              std::move(content));
  });
}

// The first 400 characters and "…" when the line is longer.
std::string hitText(const std::string& text) {
  // A character takes at least one byte, so a text of at most 400 bytes can't have more than 400
  // characters. Short lines therefore skip the costly split into grapheme clusters.
  if (text.size() <= kHitCharacters) return text;
  auto characters = unicode::graphemeClusters(text);
  if (characters.size() <= kHitCharacters) return text;
  std::string cut;
  // Whole grapheme clusters are joined, so the cut never falls inside a multi-byte character or
  // between a letter and its combining mark.
  for (std::size_t i = 0; i < kHitCharacters; ++i) cut += characters[i];
  return cut + "\u2026";
}

// The matches made one at a time as the answer is written, each with its hits.
MCPToolOutcome::List matchList(std::shared_ptr<const AgentSearchResult> found) {
  // Adds up what the matches and their hits hold in memory, so the list can state its size before
  // any of its JSON is made.
  std::size_t held = 0;
  for (const auto& entry : found->matches) {
    const auto hits = found->hits.find(entry.path);
    held += AgentFileAccess::matchBytes(entry, hits == found->hits.end() ? nullptr : &hits->second,
                                        found->moreHits.contains(entry.path));
  }
  // Taken before the lambda below moves the shared pointer away; reading the size from found
  // inside the return statement could meet a null pointer.
  const std::size_t count = found->matches.size();
  return {json::json_pointer("/matches"), count,
          [found = std::move(found)](std::size_t index) {
            const ScriptEntry& entry = found->matches[index];
            json match = AgentPanelViews::entryJSON(entry);
            // A match without recorded hits, as when only names were searched, gets neither "hits"
            // nor "more_hits", rather than an empty list.
            if (auto hits = found->hits.find(entry.path); hits != found->hits.end()) {
              json list = json::array();
              for (const auto& hit : hits->second) {
                list.push_back({{"line", hit.line}, {"column", hit.column}, {"text", hitText(hit.text)}});
              }
              match["hits"] = std::move(list);
              match["more_hits"] = found->moreHits.contains(entry.path);
            }
            return match;
          },
          held};
}

// Collects and bounds the arguments, judges the root, and lets the host search in the background
// under the same fence. The result is checked for size first, then stripped of hidden entries, and
// only then counted and reported.
void searchFiles(const Context& c) {
  std::optional<std::string> in;
  if (!c->optionalText("in", in)) return;
  // Without "in" the search starts at the call's base folder, which still passes through the same
  // judgement below as a given path does.
  const AgentArgumentPath argument = in ? c->call.argument(*in) : AgentArgumentPath{c->call.base, c->call.base};
  const std::string& root = argument.shown;
  // A root that leads to no folder is the search's own failure.
  auto notFound = [](std::string_view folder, int error) {
    // Only a missing item, a non-folder on the way or a loop of links means that the root was not
    // found. Other errors, such as a denied permission, are told as a path that could not be
    // resolved.
    if (error != ENOENT && error != ENOTDIR && error != ELOOP) return AgentFence::unresolvable(folder, error);
    return FileSearchError::rootNotFound(std::filesystem::path(folder)).description();
  };
  if (auto judged = c->call.judged(argument, AgentFence::Reach::place, notFound); !judged) {
    return c->fail(std::move(judged.error()));
  }
  // Defaults to 200 and stays within 1 to 2000: a request for 0 gives 1, one for 5000 gives 2000.
  const std::int64_t maxResults = std::clamp<std::int64_t>(c->arguments().int64("max_results").value_or(200), 1, 2000);
  const std::string scopeText = c->arguments().string("scope").value_or("subfolders");
  auto scope = parseSearchScope(scopeText);
  if (!scope) {
    return c->fail("Unknown scope \"" + scopeText + "\". Use folder, subfolders, volume, mac or both.");
  }
  std::optional<std::string> otherRoot;
  // Only this scope brings in a second root. A virtual panel has no folder to search and is left
  // out, while a hidden one refuses the whole call instead of being dropped silently from the
  // results.
  if (*scope == SearchScope::bothPanels) {
    const auto& other = c->state().otherPanel();
    if (!other.isVirtual) {
      if (c->call.isHidden(other.cwd)) return c->refuseHidden(other.cwd);
      otherRoot = other.cwd;
    }
  }
  std::optional<std::int64_t> maxBytesPerFile;
  // Left unset when the agent gives no figure, which differs from a small one; a given 0 or
  // negative number is raised to 1.
  if (auto given = c->arguments().int64("max_bytes_per_file")) maxBytesPerFile = std::max<std::int64_t>(*given, 1);
  AgentSearchRequest request{
      .root = root,
      .mask = c->arguments().string("mask").value_or("*"),
      .text = c->arguments().string("text"),
      .regex = c->arguments().boolean("regex").value_or(false),
      .caseSensitive = c->arguments().boolean("case_sensitive").value_or(false),
      .wholeWord = c->arguments().boolean("whole_word").value_or(false),
      .maxResults = maxResults,
      .timeout = 60,
      .scope = *scope,
      .otherRoot = std::move(otherRoot),
      .maxBytesPerFile = maxBytesPerFile,
      .maxHitsPerFile = c->arguments().int64("max_hits_per_file").value_or(AgentFileAccess::defaultHitsPerFile),
      // The search keeps no more than its request was counted for.
      .maxHeldBytes = MCPServer::workBytes("search_files", c->arguments()),
  };
  c->host().searchFiles(std::move(request), c->call.fence, [c, root, scope = *scope](
                                                std::expected<AgentSearchResult, ScriptHostError> result) {
    // Only an error gets here, so the callback for a successful result is empty and onHost is left
    // to deal with the error.
    if (!result) return c->onHost(result, [](const AgentSearchResult&) {});
    auto found = std::make_shared<AgentSearchResult>(std::move(*result));
    // Checked before the matches are used, so a search that outgrew its share ends in advice to
    // narrow it and not in a partial list.
    if (found->overHeld) {
      return c->fail(MCPServer::overHeldRefusal("The matches", MCPServer::workBytes("search_files", c->arguments()),
                                                "search",
                                                "Ask for fewer with max_results, or search a narrower folder."));
    }
    // Hidden entries go before the count is taken, so "count" equals the length of the "matches"
    // list and gives no hint of what was removed.
    found->matches = AgentPanelViews::withoutHiddenEntries(std::move(found->matches), c->policy());
    const auto count = found->matches.size();
    // "matches" is null only as a placeholder: matchList names the pointer "/matches" and supplies
    // the entries as the answer is written. The fields are copied out here because the last step
    // moves found away.
    json object = {{"root", root},
                   {"scope", rawValue(scope)},
                   {"engine", found->engine},
                   {"count", count},
                   {"matches", nullptr},
                   {"truncated", found->truncated},
                   {"timed_out", found->timedOut},
                   {"scanned_items", found->scannedItems},
                   {"elapsed_ms", static_cast<std::int64_t>(found->elapsed * 1000)}};
    if (found->note) object["note"] = *found->note;
    c->reportValue(MCPAnswer::Value{std::move(object), {matchList(std::move(found))}});
  });
}

// Works out on the calling queue whether a panel shows a hidden folder, then does the rest in one
// synchronous block on the main queue, so looking the command up and running it are not split by
// other main queue work. The function must not itself be called on the main queue, where sync
// would wait for itself.
void runCommand(const Context& c) {
  auto id = c->require("id");
  if (!id) return;
  // The panels are judged here; the command is looked up and run where commands run.
  const bool showsHidden =
      !c->policy().excludedPaths.empty() && AgentPanelViews::showsHiddenFolder(c->state(), c->policy());
  DispatchQueue::main().sync([&] {
    if (c->policy().readOnly) {
      // Built-in commands are looked up first, and the modules are asked only if the id is not
      // among those. An id found in either set is refused under a read-only policy before it is
      // even looked up among the host's commands.
      bool mutating = MCPToolCatalog::mutatingCommands().contains(*id);
      if (!mutating && c->modules) mutating = c->modules->mutatingCommands().contains(*id);
      if (mutating) return c->fail(MCPServer::readOnlyRefusal("the command " + *id));
    }
    auto commands = c->host().commands();
    auto command = std::find_if(commands.begin(), commands.end(), [&](const auto& each) { return each.id == *id; });
    if (command == commands.end()) {
      return c->fail("Unknown command id \"" + *id + "\". Call list_commands for the ids.");
    }
    // Comes after the id check, so an unknown id is reported as unknown even while a hidden folder
    // is on show.
    if (showsHidden) {
      return c->fail("A panel shows a folder hidden from AI agents; commands are disabled until it navigates elsewhere.");
    }
    // The command runs inside asAgent with the call's policy, so code that it reaches can tell an
    // agent's command from a user's. A false result is told as "not available right now", which is
    // apart from an unknown id.
    const bool performed = CommandOrigin::asAgent(c->policy(), [&] { return c->host().runCommand(*id); });
    if (!performed) {
      return c->fail("\"" + command->title + "\" (" + *id +
                     ") is not available right now (for example nothing is marked or under the cursor).");
    }
    c->report({{"performed", *id}, {"title", command->title}});
  });
}

void listCommands(const Context& c) {
  json list = json::array();
  for (const auto& command : MCPServer::commandList(c->host().commands(), c->arguments().string("category"))) {
    list.push_back({{"id", command.id},
                    {"title", command.title},
                    {"category", command.category},
                    {"shortcuts", command.shortcuts},
                    {"available", command.isAvailable}});
  }
  c->report({{"commands", std::move(list)}});
}

// Runs the command in the judged, real folder but reports the shown one as "cwd", so the agent
// sees the path in the form it knows. The fence's pins travel with the call to the host.
void runShell(const Context& c) {
  auto command = c->require("command");
  if (!command) return;
  std::optional<std::string> given;
  if (!c->optionalText("cwd", given)) return;
  const AgentArgumentPath argument = given ? c->call.argument(*given) : AgentArgumentPath{c->call.base, c->call.base};
  const std::string& cwd = argument.shown;
  auto real = c->call.judged(argument);
  if (!real) return c->fail(std::move(real.error()));
  double timeout = c->arguments().number("timeout").value_or(AgentShell::defaultTimeout);
  // NaN is caught first because clamp compares and would hand it back unchanged, and turning NaN
  // into an integer below is undefined. Otherwise 0.2 becomes 1 and anything above maxTimeout
  // becomes maxTimeout.
  timeout = std::isnan(timeout) ? 1.0 : std::clamp(timeout, 1.0, AgentShell::maxTimeout);
  c->host().runShell(*command, *real, c->call.fence.pinned(), timeout, [c, cwd, timeout](std::expected<AgentShellResult, ScriptHostError> result) {
    // A nonzero exit code is still a successful tool call: it is reported as data, with the
    // output, and not as a failure.
    c->onHost(result, [&](const AgentShellResult& shell) {
      std::string text = "exit code " + std::to_string(shell.exitCode);
      if (shell.timedOut) text += " (killed after " + std::to_string(static_cast<std::int64_t>(timeout)) + " s timeout)";
      if (shell.truncated) text += ", output truncated to 64 KB";
      c->report({{"exit_code", shell.exitCode},
                 {"output", shell.output},
                 {"truncated", shell.truncated},
                 {"timed_out", shell.timedOut},
                 {"elapsed_ms", static_cast<std::int64_t>(shell.elapsed * 1000)},
                 {"cwd", cwd}},
                text + "\n\n" + shell.output);
    });
  });
}

void setTheme(const Context& c) {
  auto name = c->require("name");
  if (!name) return;
  auto themes = c->host().themes();
  // Both sides are lowercased, so "DARK" finds "Dark". If two names differ only in case, the first
  // in the host's list wins, and from here on the theme's own spelling is used.
  const std::string wanted = unicode::lowercased(*name);
  auto theme = std::find_if(themes.begin(), themes.end(),
                            [&](const AgentThemeInfo& each) { return unicode::lowercased(each.name) == wanted; });
  if (theme == themes.end()) {
    std::string names;
    for (const auto& each : themes) names += (names.empty() ? "" : ", ") + each.name;
    return c->fail("No theme named \"" + *name + "\". Available: " + names);
  }
  if (!c->host().setTheme(theme->name)) return c->fail("Could not switch to " + theme->name + ".");
  c->report({{"theme", theme->name}});
}

void listThemes(const Context& c) {
  json list = json::array();
  for (const auto& theme : c->host().themes()) {
    list.push_back({{"name", theme.name},
                    {"appearance", theme.appearance},
                    {"active", theme.isActive},
                    {"built_in", theme.isBuiltIn}});
  }
  c->report({{"themes", std::move(list)}});
}

void notify(const Context& c) {
  auto text = c->require("text");
  if (!text) return;
  // The text is copied into the callback because the answer may come after this function has
  // returned and its local is gone.
  c->host().notify(*text, [c, shown = *text](std::expected<void, ScriptHostError> result) {
    c->onHost(result, [&] { c->report({{"shown", shown}}); });
  });
}

void askUser(const Context& c) {
  auto prompt = c->require("prompt");
  if (!prompt) return;
  std::string defaultValue;
  // A default that is missing or not a string, such as 5, is treated as empty text and does not
  // fail the call.
  if (auto found = c->arguments().d().find("default"); found != c->arguments().d().end() && found->is_string()) {
    defaultValue = found->get<std::string>();
  }
  c->host().ask(*prompt, defaultValue, [c](std::expected<std::optional<std::string>, ScriptHostError> result) {
    c->onHost(result, [&](const std::optional<std::string>& answer) {
      // Dismissing the prompt and answering with nothing are kept apart: the first gives a null
      // answer with "cancelled" true, the second an empty string with "cancelled" false.
      if (!answer) return c->report({{"answer", nullptr}, {"cancelled", true}});
      c->report({{"answer", *answer}, {"cancelled", false}});
    });
  });
}

void screenshot(const Context& c) {
  // The panels are checked before the window is captured, since a picture can't be filtered entry
  // by entry as a search result can.
  if (AgentPanelViews::showsHiddenFolder(c->state(), c->policy())) {
    return c->fail("A panel shows a folder hidden from AI agents, so no screenshot is taken.");
  }
  auto png = c->host().screenshot();
  if (!png || png->empty()) return c->fail("Could not capture the Sorvex window.");
  // The size is taken first because the next statement moves the image away.
  const auto bytes = static_cast<std::int64_t>(png->size());
  c->done(MCPToolOutcome::image(std::move(*png), {{"bytes", bytes}, {"active_side", c->state().activeSide}}));
}

void openHelp(const Context& c) {
  if (!c->host().openHelp(c->arguments().string("topic"))) return c->fail("Help is not available.");
  c->report({{"opened", true}});
}

}  // namespace

// Returns whether the name belongs to this group, not whether the tool succeeded. After true the
// answer has been given or will come from a callback, so the caller must not answer again; after
// false nothing was started and the caller has to.
bool runReadingTool(const std::string& name, const Context& c) {
  if (name == "read_text") {
    readText(c);
  } else if (name == "search_files") {
    searchFiles(c);
  } else if (name == "run_command") {
    runCommand(c);
  } else if (name == "list_commands") {
    listCommands(c);
  } else if (name == "run_shell") {
    runShell(c);
  } else if (name == "set_theme") {
    setTheme(c);
  } else if (name == "list_themes") {
    listThemes(c);
  } else if (name == "notify") {
    notify(c);
  } else if (name == "ask_user") {
    askUser(c);
  } else if (name == "screenshot") {
    screenshot(c);
  } else if (name == "open_help") {
    openHelp(c);
  } else {
    return false;
  }
  return true;
}

}  // namespace sorvex
