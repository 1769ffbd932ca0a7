// The tools through which agents look at the panels and act on them and on files.
#include <algorithm>
#include <numeric>
#include <set>

#include "SorvexCore/Agent/AgentPanelFolder.h"
#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "SorvexCore/Agent/MCPToolContext.h"
#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/FileSystem/MaskMatcher.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

namespace {

using nlohmann::json;
using Context = std::shared_ptr<const MCPToolContext>;

// The answer's object with a list of paths at `key`, the paths made into it as the answer is
// written: a panel's every item may be marked, each path a few kilobytes.
MCPAnswer::Value withPaths(json object, const std::string& key, std::vector<std::string> paths) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(paths));
  std::size_t held = JSONGraphBytes::chunk(shared->capacity() * sizeof(std::string));
  for (const auto& path : *shared) held += JSONGraphBytes::heap(path);
  object[key] = nullptr;
  MCPToolOutcome::List list{json::json_pointer("/" + key), shared->size(),
                            [shared](std::size_t index) { return json((*shared)[index]); }, held};
  return {std::move(object), {std::move(list)}};
}

// The last component of a resolved path.
std::string pathName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A name taken as it is, below a folder.
std::string childPath(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string parentPath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The formats the catalogue offers for pack_files.
std::vector<std::string> archiveFormats() {
  std::vector<std::string> formats;
  if (const MCPTool* tool = MCPToolCatalog::tool("pack_files")) {
    const json schema = tool->inputSchema();
    for (const auto& format : schema["properties"]["format"]["enum"]) formats.push_back(format.get<std::string>());
  }
  return formats;
}

// A panel's folder judged as the call's snapshot shows it, before the host is asked what it holds.
AgentPanelFolder judgedFolder(const Context& c, ScriptPanelSide side) {
  return AgentPanelFolder(c->state().panel(side), c->policy());
}

// The snapshot of both panels with at most `limit` entries each, their entries kept within the
// figure the request was counted for; none, the call failed, when they would pass it.
std::shared_ptr<const AgentAppState> countedState(const Context& c, std::int64_t limit, std::string_view tool) {
  const std::size_t share = MCPServer::workBytes(tool, c->arguments());
  auto state = std::make_shared<const AgentAppState>(c->host().appState(limit, share));
  if (!state->overHeld) return state;
  c->fail(MCPServer::overHeldRefusal("The panels' entries and marked paths", share, "answer",
                                     tool == "change_directory" ? "The panel went there: ask for its entries with "
                                                                  "list_panel and a smaller max_entries."
                                                                : "Ask for fewer with max_entries, or mark fewer items."));
  return nullptr;
}

void getState(const Context& c) {
  const std::int64_t limit = std::clamp<std::int64_t>(c->arguments().int64("max_entries").value_or(200), 0, 2000);
  const AgentPanelFolder left = judgedFolder(c, ScriptPanelSide::left);
  const AgentPanelFolder right = judgedFolder(c, ScriptPanelSide::right);
  auto state = countedState(c, limit, "get_state");
  if (!state) return;
  c->reportValue(AgentPanelViews::stateValue(std::move(state), c->policy(), left, right, limit));
}

void listPanel(const Context& c) {
  const std::int64_t limit = std::clamp<std::int64_t>(c->arguments().int64("max_entries").value_or(500), 1, 2000);
  std::optional<std::string> given;
  if (!c->optionalText("path", given)) return;
  if (!given) {
    const AgentPanelFolder folder = judgedFolder(c, c->side);
    auto state = countedState(c, limit, "list_panel");
    if (!state) return;
    return c->reportValue(AgentPanelViews::panelValue(std::move(state), c->side, folder, limit));
  }
  const auto path = c->call.argument(*given);
  // A path that cannot be listed gets the lister's own words.
  auto unlisted = [](std::string_view folder, int error) {
    return DirectoryListerError::cannotOpen(std::filesystem::path(folder), error).description();
  };
  if (auto judged = c->call.judged(path, AgentFence::Reach::place, unlisted); !judged) {
    return c->fail(std::move(judged.error()));
  }
  const bool showHidden = c->arguments().boolean("show_hidden").value_or(false);
  // The listing opens the folder through the fence again, judging it where it is then, and keeps
  // no more than its request was counted for.
  const std::size_t share = MCPServer::workBytes("list_panel", c->arguments());
  c->host().listDirectory(path.shown, limit, showHidden, share, c->call.fence,
                          [c, share](std::expected<AgentDirectoryListing, ScriptHostError> result) {
    if (!result) return c->onHost(result, [](const AgentDirectoryListing&) {});
    if (result->overHeld) {
      return c->fail(MCPServer::overHeldRefusal("The folder's entries", share, "listing",
                                                "List a folder with fewer entries or a shorter path."));
    }
    auto listing = std::make_shared<AgentDirectoryListing>(std::move(*result));
    listing->entries = AgentPanelViews::withoutHiddenEntries(std::move(listing->entries), c->policy());
    std::vector<std::size_t> shown(listing->entries.size());
    std::iota(shown.begin(), shown.end(), std::size_t{0});
    json object = {{"path", listing->path},
                   {"entries", nullptr},
                   {"entry_count", listing->totalEntries},
                   {"truncated", listing->truncated},
                   {"listed_without_navigating", true}};
    auto entries = AgentPanelViews::entryList(json::json_pointer("/entries"), listing, listing->entries, std::move(shown));
    c->reportValue(MCPAnswer::Value{std::move(object), {std::move(entries)}});
  });
}

void changeDirectory(const Context& c) {
  auto given = c->require("path");
  if (!given) return;
  auto real = c->call.judged(c->call.argument(*given));
  if (!real) return c->fail(std::move(real.error()));
  c->host().changeDirectory(c->side, *real, c->call.fence.pinned(), [c](std::expected<void, ScriptHostError> result) {
    if (c->server.expired()) return;
    c->onHost(result, [&] {
      // The folder it went to, judged before the host tells what it holds.
      const AgentPanelFolder folder(c->host().appState(0, MCPServer::snapshotBytes).panel(c->side), c->policy());
      auto state = countedState(c, 200, "change_directory");
      if (!state) return;
      c->reportValue(AgentPanelViews::panelValue(std::move(state), c->side, folder, 200));
    });
  });
}

// The panel tools that act on a panel's entries ask the fence for the panel's folder first, act on
// what it judged, and check after the host acted that the folder still stood where it was judged,
// unmoved: else the answer (names, counts, even whether a name was there) could tell what a hidden
// folder holds, and the refusal is given instead, the same whatever the folder holds.
struct PanelAct {
  Context c;
  std::shared_ptr<const AgentPanelFolder> folder;

  // The folder judged, or none after refusing a panel that shows a hidden one.
  static std::optional<PanelAct> judge(const Context& c) {
    auto folder = std::make_shared<const AgentPanelFolder>(judgedFolder(c, c->side));
    if (folder->showsHidden()) {
      c->refuseHidden(folder->cwd());
      return std::nullopt;
    }
    return PanelAct{c, std::move(folder)};
  }
  // True after refusing, when the folder did not stand where it was judged all the while, or the
  // panel lists another by now.
  bool refused(const std::string& cwd, const std::optional<FileIdentity>& identity = std::nullopt) const {
    if (folder->lists(cwd, identity) && folder->stillStands()) return false;
    refuse();
    return true;
  }
  bool refused(const AgentPanelSnapshot& panel) const { return refused(panel.cwd, panel.folder); }
  void refuse() const { c->refuseHidden(folder->cwd()); }
};

void setCursor(const Context& c) {
  auto name = c->require("name");
  if (!name) return;
  std::string target = *name;
  // A bare name is looked up among the panel's own entries, and so is a path: it only ever names
  // an entry the panel lists, never anything the host opens.
  if (name->find('/') != std::string::npos) {
    target = c->call.lexicalPath(*name);
    if (c->policy().isExcluded(target, false)) return c->refuseHidden(*name);
  }
  // Whether a name is there would tell what a hidden folder holds.
  auto act = PanelAct::judge(c);
  if (!act) return;
  c->host().setCursor(c->side, target, [act = *act](std::expected<void, ScriptHostError> result) {
    const AgentAppState state = act.c->host().appState(0, MCPServer::snapshotBytes);
    const AgentPanelSnapshot& panel = state.panel(act.c->side);
    const nlohmann::json cursor = AgentPanelViews::cursorJSON(panel, *act.folder);
    // Whether the name was found, and where the cursor went, hold only for a folder that stood.
    if (act.refused(panel)) return;
    act.c->onHost(result, [&] { act.c->report({{"cursor", cursor}}); });
  });
}

void markFiles(const Context& c) {
  std::vector<std::string> paths;
  if (auto given = c->arguments().strings("paths")) {
    for (const auto& path : *given) {
      if (path.find('\0') != std::string::npos) return c->fail("`paths` must not contain a NUL character.");
    }
    paths = std::move(*given);
  }
  auto mask = c->arguments().string("mask");
  if (!mask && paths.empty()) return c->fail("Give `paths`, `mask`, or both.");
  const bool flag = c->arguments().boolean("marked").value_or(true);
  auto act = PanelAct::judge(c);
  if (!act) return;
  c->host().panelState(c->side, [act = *act, paths = std::move(paths), mask, flag](
                                    std::expected<ScriptPanelState, ScriptHostError> result) {
    const Context& c = act.c;
    if (!result && act.refused(act.folder->cwd())) return;
    c->onHost(result, [&](const ScriptPanelState& panel) {
      // Only what is there in the folder judged can be marked: the host's list may be older.
      auto now = act.folder->entriesAsTheyAre(panel.entries, false);
      if (!now) return act.refuse();
      const auto listed = AgentPanelViews::withoutHiddenEntries(std::move(*now), c->policy());
      std::set<std::string> listedPaths;
      for (const auto& entry : listed) listedPaths.insert(entry.path);
      std::set<std::string> targets;
      for (const auto& q : paths) {
        std::string path;
        if (q.find('/') != std::string::npos || q.starts_with('~')) {
          path = AgentArgumentPaths::lexicalPath(q, panel.cwd);
        } else {
          path = panel.cwd.ends_with('/') ? panel.cwd + q : panel.cwd + "/" + q;
        }
        if (listedPaths.contains(path)) targets.insert(std::move(path));
      }
      if (mask) {
        MaskMatcher matcher(*mask);
        for (const auto& entry : listed) {
          if (matcher.matchesAllNames() || matcher.matches(entry.name)) targets.insert(entry.path);
        }
      }
      if (act.refused(panel.cwd)) return;
      if (targets.empty()) {
        return c->fail("Nothing in the " + panel.side + " panel (" + panel.cwd +
                       ") matches; only listed items can be marked.");
      }
      std::vector<std::string> sorted(targets.begin(), targets.end());
      c->host().mark(c->side, sorted, flag, [act, sorted, flag](std::expected<void, ScriptHostError> marked) {
        const AgentAppState state = act.c->host().appState(0, MCPServer::snapshotBytes);
        const auto& snapshot = state.panel(act.c->side);
        const AgentMarkedSummary summary = AgentPanelViews::markedAsTheyAre(snapshot, *act.folder);
        if (act.refused(snapshot)) return;
        act.c->onHost(marked, [&] {
          act.c->reportValue(withPaths({{"panel_marked_count", summary.files + summary.directories}},
                                       flag ? "marked" : "unmarked", sorted));
        });
      });
    });
  });
}

void unmarkAll(const Context& c) {
  auto act = PanelAct::judge(c);
  if (!act) return;
  c->host().panelState(c->side, [act = *act](std::expected<ScriptPanelState, ScriptHostError> result) {
    const Context& c = act.c;
    if (!result && act.refused(act.folder->cwd())) return;
    c->onHost(result, [&](const ScriptPanelState& panel) {
      // The marks on what is there in the folder judged: the host's list may be older.
      auto now = act.folder->entriesAsTheyAre(panel.entries, false);
      if (!now) return act.refuse();
      std::vector<std::string> marked;
      for (const auto& entry : *now) {
        if (entry.isMarked) marked.push_back(entry.path);
      }
      if (act.refused(panel.cwd)) return;
      if (marked.empty()) return c->report({{"unmarked", 0}});
      const auto count = static_cast<std::int64_t>(marked.size());
      c->host().mark(c->side, std::move(marked), false, [act, count](std::expected<void, ScriptHostError> done) {
        if (act.refused(act.folder->cwd())) return;
        act.c->onHost(done, [&] { act.c->report({{"unmarked", count}}); });
      });
    });
  });
}

void transfer(const Context& c, bool move) {
  auto paths = c->requirePaths();
  if (!paths) return;
  std::optional<std::string> given;
  if (!c->optionalText("destination", given)) return;
  // What the host falls back to: the other panel's folder, unless that is inside an archive.
  const auto& other = c->state().otherPanel();
  const std::string fallback = other.isVirtual ? c->state().activePanel().cwd : other.cwd;
  const AgentArgumentPath target = given ? c->call.argument(*given) : AgentArgumentPath{fallback, fallback};
  const std::string& reported = target.shown;
  auto real = c->call.judged(target);
  if (!real) return c->fail(std::move(real.error()));
  std::optional<std::string> destination;
  if (given) destination = std::move(*real);
  // Where each item lands is judged as the item itself is.
  for (const auto& path : paths->shown) {
    std::string landing = childPath(reported, pathName(path));
    if (c->call.isHidden(landing, AgentFence::Reach::carried)) return c->refuseHidden(landing);
  }
  auto finished = [c, shown = paths->shown, reported, move](std::expected<void, ScriptHostError> result) {
    c->onHost(result, [&] { c->reportValue(withPaths({{"destination", reported}}, move ? "moved" : "copied", shown)); });
  };
  if (move) {
    c->host().moveFiles(paths->real, destination, c->call.fence.pinned(), std::move(finished));
  } else {
    c->host().copyFiles(paths->real, destination, c->call.fence.pinned(), std::move(finished));
  }
}

void trashOrShare(const Context& c, bool trash) {
  auto paths = c->requirePaths();
  if (!paths) return;
  auto finished = [c, shown = paths->shown, trash](std::expected<void, ScriptHostError> result) {
    c->onHost(result, [&] { c->reportValue(withPaths(json::object(), trash ? "trashed" : "shared", shown)); });
  };
  if (trash) {
    c->host().trashFiles(paths->real, c->call.fence.pinned(), std::move(finished));
  } else {
    c->host().share(paths->real, c->call.fence.pinned(), std::move(finished));
  }
}

void renameFile(const Context& c) {
  auto given = c->require("path");
  if (!given) return;
  auto newName = c->require("new_name");
  if (!newName) return;
  const auto path = c->call.argument(*given);
  auto real = c->call.judged(path, AgentFence::Reach::carried);
  if (!real) return c->fail(std::move(real.error()));
  if (newName->find('/') != std::string::npos || *newName == "." || *newName == "..") {
    return c->fail("`new_name` must be a plain file name without \"/\".");
  }
  std::string renamed = childPath(parentPath(path.shown), *newName);
  if (c->call.isHidden(renamed, AgentFence::Reach::carried)) return c->refuseHidden(renamed);
  c->host().renameFile(*real, *newName, c->call.fence.pinned(), [c](std::expected<std::string, ScriptHostError> result) {
    c->onHost(result, [&](const std::string& renamed) { c->report({{"path", renamed}}); });
  });
}

void createDirectory(const Context& c) {
  auto name = c->require("name");
  if (!name) return;
  std::optional<std::string> in;
  if (!c->optionalText("in", in)) return;
  AgentArgumentPath parent;
  if (in) {
    parent = c->call.argument(*in);
  } else if (!c->state().activePanel().isVirtual) {
    parent = {c->state().activePanel().cwd, c->state().activePanel().cwd};
  }
  if (parent.shown.empty()) return c->fail("The active panel shows an archive; pass `in` with a real folder.");
  std::string folder = AgentArgumentPaths::lexicalPath(*name, parent.shown);
  const std::string prefix = parent.shown == "/" ? "/" : parent.shown + "/";
  if (!folder.starts_with(prefix) || folder.size() == prefix.size()) {
    return c->fail("`name` must stay inside `in` (no \"..\").");
  }
  // The kernel reads "link/.." as the link target's parent, which the tidied text does not show:
  // the folder is judged where the kernel puts it, and, where folders are hidden, the host is
  // handed that place, as the deepest folder that exists and the new names below it. Every answer
  // names the folder as the text does: one about a hidden folder is the same whatever is in it.
  auto place = c->call.fence.admit(AgentArgumentPaths::argument(*name, parent.spelled).spelled);
  if (!place) {
    if (place.error().hidden()) return c->refuseHidden(folder);
    return c->fail(AgentFence::unresolvable(folder, place.error().error));
  }
  if (auto inside = c->call.judged(parent); !inside) return c->fail(std::move(inside.error()));
  std::string hostParent = parent.shown;
  std::string hostName = *name;
  if (c->call.fence.judgesAnything()) {
    // An existing folder is reported as such by the host: at least the last name goes to it.
    const std::string& real = place->path();
    const std::size_t cut = place->exists() ? real.rfind('/') : place->existingPath().size();
    hostParent = cut == 0 ? "/" : real.substr(0, cut);
    hostName = real.substr(cut + 1);
    c->call.fence.pin(*place);
  }
  c->host().createDirectory(hostName, hostParent, c->call.fence.pinned(), [c](std::expected<std::string, ScriptHostError> result) {
    c->onHost(result, [&](const std::string& created) { c->report({{"path", created}}); });
  });
}

void packFiles(const Context& c) {
  auto paths = c->requirePaths();
  if (!paths) return;
  auto given = c->require("archive");
  if (!given) return;
  const auto argument = c->call.argument(*given);
  const std::string& archive = argument.shown;
  auto real = c->call.judged(argument, AgentFence::Reach::carried);
  if (!real) return c->fail(std::move(real.error()));
  std::string format = c->arguments().string("format").value_or("zip");
  const auto formats = archiveFormats();
  if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
    std::string listed;
    for (std::size_t i = 0; i < formats.size(); ++i) {
      listed += (i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ") + formats[i];
    }
    return c->fail("Unknown format \"" + format + "\". Use " + listed + ".");
  }
  // The host adds the extension when it is missing; the archive it writes is judged.
  const std::string written = archive.ends_with("." + format) ? archive : archive + "." + format;
  if (c->call.isHidden(written, AgentFence::Reach::carried)) return c->refuseHidden(written);
  c->host().packArchive(paths->real, *real, format, c->call.fence.pinned(),
                        [c, shown = paths->shown](std::expected<std::string, ScriptHostError> result) {
                          c->onHost(result, [&](const std::string& packed) {
                            c->reportValue(withPaths({{"archive", packed}}, "packed", shown));
                          });
                        });
}

void openOrView(const Context& c, bool open) {
  auto given = c->require("path");
  if (!given) return;
  const auto argument = c->call.argument(*given);
  const std::string& path = argument.shown;
  auto place = c->call.fence.admit(argument.spelled);
  if (!place && place.error().hidden()) return c->refuseHidden(path);
  if (!place) return c->fail(MCPToolCall::noSuchFile(path, place.error().error));
  if (!place->exists()) return c->fail("No such file: " + path);
  auto finished = [c, path, open](std::expected<void, ScriptHostError> result) {
    c->onHost(result, [&] { c->report({{open ? "opened" : "viewing", path}}); });
  };
  std::string real = path;
  if (c->call.fence.judgesAnything()) {
    real = place->path();
    c->call.fence.pin(*place);
  }
  if (open) {
    c->host().openFile(real, c->call.fence.pinned(), std::move(finished));
  } else {
    c->host().viewFile(real, c->call.fence.pinned(), std::move(finished));
  }
}

void quickView(const Context& c) {
  std::optional<std::string> given;
  if (!c->optionalText("path", given)) return;
  std::optional<std::string> path;
  if (given) {
    auto real = c->call.judged(c->call.argument(*given));
    if (!real) return c->fail(std::move(real.error()));
    path = std::move(*real);
  }
  // The cursor shown, and the one told, are judged as the folder the active panel lists was judged
  // before the act.
  auto folder = std::make_shared<const AgentPanelFolder>(judgedFolder(c, ScriptPanelSide::active));
  const auto& active = c->state().activePanel();
  if (!given && active.cursor && (folder->showsHidden() || folder->hides(*active.cursor))) {
    return c->refuseHidden(active.cwd);
  }
  c->host().quickView(path, c->call.fence.pinned(), [c, folder](std::expected<void, ScriptHostError> result) {
    c->onHost(result, [&] {
      AgentAppState state = c->host().appState(0, MCPServer::snapshotBytes);
      nlohmann::json cursor = AgentPanelViews::cursorJSON(state.activePanel(), *folder);
      if (!folder->stillStands()) cursor = nullptr;
      c->report({{"quick_view", true}, {"cursor", std::move(cursor)}});
    });
  });
}

}  // namespace

bool runPanelTool(const std::string& name, const Context& c) {
  if (name == "get_state") {
    getState(c);
  } else if (name == "list_panel") {
    listPanel(c);
  } else if (name == "change_directory") {
    changeDirectory(c);
  } else if (name == "set_cursor") {
    setCursor(c);
  } else if (name == "mark_files") {
    markFiles(c);
  } else if (name == "unmark_all") {
    unmarkAll(c);
  } else if (name == "copy_files" || name == "move_files") {
    transfer(c, name == "move_files");
  } else if (name == "trash_files" || name == "share_files") {
    trashOrShare(c, name == "trash_files");
  } else if (name == "rename_file") {
    renameFile(c);
  } else if (name == "create_directory") {
    createDirectory(c);
  } else if (name == "pack_files") {
    packFiles(c);
  } else if (name == "open_file" || name == "view_file") {
    openOrView(c, name == "open_file");
  } else if (name == "quick_view") {
    quickView(c);
  } else {
    return false;
  }
  return true;
}

}  // namespace sorvex
