// What agents see of the panels and the application's state.
#include "SorvexCore/Agent/AgentPanelViews.h"

#include <algorithm>
#include <cmath>

#include "SorvexCore/Agent/AgentFence.h"
#include "SorvexCore/Agent/AgentPanelFolder.h"
#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"

namespace sorvex {

namespace {

using nlohmann::json;

json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

bool AgentPanelViews::showsHiddenFolder(const AgentPanelSnapshot& panel, const AgentPolicy& policy) {
  // The folder is judged afresh and dropped at once, so the answer holds for this moment only and
  // nothing stays watched.
  return AgentPanelFolder(panel, policy).showsHidden();
}

json AgentPanelViews::entryJSON(const ScriptEntry& entry) {
  json object = {{"name", entry.name},
                 {"path", entry.path},
                 {"type", entry.isDirectory ? "directory" : "file"},
                 {"kind", entry.kind},
                 {"marked", entry.isMarked}};
  // Size, modified and cloud are left out when the host gave none, not set to null, so a reader
  // must test for the key.
  if (entry.size) object["size"] = *entry.size;
  if (entry.modified) object["modified"] = iso8601String(dateFromSecondsSince1970(*entry.modified));
  if (entry.cloud) object["cloud"] = *entry.cloud;
  return object;
}

json AgentPanelViews::cursorJSON(const AgentPanelSnapshot& panel, const AgentPanelFolder& folder) {
  // The tests on text come before the disk is read, and hides comes before isThereNow so that a
  // cursor in a hidden folder is never looked up.
  if (!panel.cursor || folder.showsHidden() || !folder.lists(panel) || folder.hides(*panel.cursor)) return nullptr;
  // The host may keep a cursor on a name from earlier: it is told only while the name is there.
  if (!folder.isThereNow(*panel.cursor)) return nullptr;
  return *panel.cursor;
}

// Works in two steps: the first keeps the paths that may stay and notes whether the host's totals
// still hold, the second counts again only if they do not. Hidden paths stay in the result, so a
// caller must strip them before telling the paths, as panelObject does.
AgentMarkedSummary AgentPanelViews::markedAsTheyAre(const AgentPanelSnapshot& panel, const AgentPanelFolder& folder) {
  AgentMarkedSummary now;
  bool whole = true;
  for (const auto& path : panel.marked.paths) {
    // One in a hidden folder is not looked at: it counts as the host counts it, its name untold.
    if (folder.hides(path) || folder.isThereNow(path)) {
      now.paths.push_back(path);
    } else {
      whole = false;
    }
    // The host counts a link as what it leads to, which may lie in a hidden folder.
    if (!folder.hides(path) && !folder.leadsToShownTarget(path)) whole = false;
  }
  // The host's counts stand for the names that are there; once a name it kept is gone, they are
  // counted again from what is there now.
  if (whole) {
    now.files = panel.marked.files;
    now.directories = panel.marked.directories;
    now.bytes = panel.marked.bytes;
    return now;
  }
  // With three marked files, of 10 and 20 bytes and one now gone, this gives files 2 and bytes 30,
  // whatever the host had counted.
  for (const auto& path : now.paths) {
    if (folder.hides(path)) continue;
    // A link to an admitted folder counts as a directory here, while one whose target may not be
    // shown counts as a file with the link's own size.
    auto status = folder.shownStatus(path);
    if (!status) continue;
    ++(status->isDirectory() ? now.directories : now.files);
    // Directories add nothing to the bytes in a recount.
    if (!status->isDirectory()) now.bytes += status->size;
  }
  return now;
}

namespace {

// A panel's object with null for its entries and its marked paths; its entries as they are now
// (`listed`), which of them it shows, in order, and the marked paths it shows (`markedPaths`).
json panelObject(const AgentPanelSnapshot& panel, const AgentPanelFolder& folder, std::int64_t maxEntries,
                 std::vector<ScriptEntry>& listed, std::vector<std::size_t>& shown,
                 std::vector<std::string>& markedPaths) {
  std::optional<std::vector<ScriptEntry>> asTheyAre;
  if (!folder.showsHidden() && folder.lists(panel)) asTheyAre = folder.entriesAsTheyAre(panel.entries, panel.isVirtual);
  // No list means one of three things: the folder was refused, the panel has moved on to another
  // one, or it could not be read. All are told alike as hidden.
  bool hidden = !asTheyAre;
  if (asTheyAre) listed = std::move(*asTheyAre);
  // A negative maximum is raised to 0 before the cast; -1 would otherwise turn into a huge
  // unsigned limit and let everything through.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxEntries, 0));
  std::size_t visible = 0;
  json cursor = nullptr;
  json marked = {{"count", 0}, {"files", 0}, {"directories", 0}, {"bytes", 0}, {"paths", nullptr}};
  std::int64_t entryCount = 0;
  if (!hidden) {
    for (std::size_t index = 0; index < listed.size(); ++index) {
      if (folder.hides(listed[index].path)) continue;
      // visible goes on counting past the limit while shown stops there. With a limit of 2 and
      // five visible entries, shown holds 2 indexes, visible is 5, and the panel is told as
      // truncated.
      if (visible++ < limit) shown.push_back(index);
    }
    // Both the names now gone and the hidden ones count as dropped. For 100 entries in the
    // snapshot, 97 of them visible, and a total of 500, dropped is 3 and the count told is 497.
    // The subtraction cannot wrap, as listed never holds more than the snapshot.
    auto dropped = static_cast<std::int64_t>(panel.entries.size() - visible);
    entryCount = std::max<std::int64_t>(panel.totalEntries - dropped, 0);
    cursor = AgentPanelViews::cursorJSON(panel, folder);
    AgentMarkedSummary summary = AgentPanelViews::markedAsTheyAre(panel, folder);
    marked["count"] = summary.files + summary.directories;
    marked["files"] = summary.files;
    marked["directories"] = summary.directories;
    marked["bytes"] = summary.bytes;
    // Taken out only after the counts are set, so count may be larger than the number of paths
    // told.
    std::erase_if(summary.paths, [&folder](const std::string& path) { return folder.hides(path); });
    markedPaths = std::move(summary.paths);
    // Everything above was read of the folder, by the host or here, while it was watched: unless
    // it stood where it was judged all the while, none of it is told.
    if (!folder.stillStands()) {
      // Everything gathered from the folder must be reset here, the output parameters too, since
      // callers build their lists from listed, shown and markedPaths without asking whether the
      // panel was hidden. A new value read from the folder above needs its reset here as well.
      hidden = true;
      listed.clear();
      shown.clear();
      visible = 0;
      entryCount = 0;
      cursor = nullptr;
      markedPaths.clear();
      marked = {{"count", 0}, {"files", 0}, {"directories", 0}, {"bytes", 0}, {"paths", nullptr}};
    }
  }
  json tabs = json::array();
  for (const auto& tab : panel.tabs) tabs.push_back({{"path", tab.path}, {"active", tab.isActive}});

  json object = {{"side", panel.side},
                 {"cwd", panel.cwd},
                 {"display_path", panel.displayPath},
                 {"is_active", panel.isActive},
                 {"in_archive", panel.isVirtual},
                 {"sort", {{"key", panel.sortKey}, {"ascending", panel.sortAscending}}},
                 {"filter", optionalText(panel.filter)},
                 {"show_hidden", panel.showHidden},
                 {"tabs", std::move(tabs)},
                 {"cursor", std::move(cursor)},
                 {"entries", nullptr},
                 {"entry_count", entryCount},
                 {"truncated", visible > limit || panel.truncated},
                 {"marked", std::move(marked)},
                 {"loading", panel.isLoading},
                 {"view_mode", panel.viewMode},
                 {"thumbnail_size", panel.thumbnailSize}};
  if (panel.error) object["error"] = *panel.error;
  // The key is there only when it is true; a panel that may be shown does not carry it.
  if (hidden) object["hidden_from_agents"] = true;
  return object;
}

json stateObject(const AgentAppState& state, const AgentPolicy& policy, json left, json right) {
  json operations = json::array();
  for (const auto& operation : state.operations) {
    // JSON has no NaN or infinity, so a fraction that is not finite is told as 0.
    operations.push_back({{"title", operation.title},
                          {"detail", operation.detail},
                          {"fraction", std::isfinite(operation.fraction) ? operation.fraction : 0.0},
                          {"paused", operation.isPaused}});
  }
  // Agents learn how many folders are excluded, not which ones.
  return {{"active_side", state.activeSide},
          {"left", std::move(left)},
          {"right", std::move(right)},
          {"operations", std::move(operations)},
          {"theme", state.theme},
          {"agent_mode", {{"read_only", policy.readOnly}, {"hidden_folders", policy.excludedPaths.size()}}}};
}

}  // namespace

std::size_t AgentPanelViews::heldBytes(const ScriptEntry& entry) {
  using Bytes = JSONGraphBytes;
  return sizeof(ScriptEntry) + Bytes::heap(entry.path) + Bytes::heap(entry.name) + Bytes::heap(entry.kind) +
         Bytes::heap(entry.ext) + (entry.cloud ? Bytes::heap(*entry.cloud) : 0);
}

std::size_t AgentPanelViews::markedBytes(const std::string& path) {
  return sizeof(std::string) + JSONGraphBytes::heap(path);
}

MCPToolOutcome::List AgentPanelViews::textList(json::json_pointer at, std::vector<std::string> texts) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(texts));
  // Capacity is counted, not size, because the slots reserved but unused take up memory too.
  std::size_t held = JSONGraphBytes::chunk(shared->capacity() * sizeof(std::string));
  for (const auto& text : *shared) held += JSONGraphBytes::heap(text);
  const std::size_t count = shared->size();
  // The function shares ownership of the texts, so they live as long as any copy of it and copying
  // it does not copy them.
  return {std::move(at), count, [shared](std::size_t index) { return json((*shared)[index]); }, held};
}

// Only the address of entries is kept, so owner must keep that very vector alive, and it must be
// neither changed nor moved while the list is in use. Every entry is counted as held, even those
// not in shown, since the owner holds them all.
MCPToolOutcome::List AgentPanelViews::entryList(json::json_pointer at, std::shared_ptr<const void> owner,
                                                const std::vector<ScriptEntry>& entries,
                                                std::vector<std::size_t> shown) {
  std::size_t held = shown.capacity() * sizeof(std::size_t);
  for (const auto& entry : entries) held += heldBytes(entry);
  // Taken before shown is moved into the function below, as is its capacity above; the order in
  // which the returned fields are read then does not matter.
  const std::size_t count = shown.size();
  return {std::move(at), count,
          [owner = std::move(owner), entries = &entries, shown = std::move(shown)](std::size_t index) {
            // The list's index goes through shown first: with shown {0, 2, 5}, index 1 gives entry
            // 2.
            return entryJSON((*entries)[shown[index]]);
          },
          held};
}

json AgentPanelViews::panelJSON(const AgentPanelSnapshot& panel, const AgentPolicy& policy, std::int64_t maxEntries) {
  std::vector<ScriptEntry> listed;
  std::vector<std::size_t> shown;
  std::vector<std::string> markedPaths;
  // The folder is judged here, after the snapshot was taken, so the watch covers only the reading
  // done in this call. It lives until panelObject returns, which is as long as stillStands needs
  // it.
  json object = panelObject(panel, AgentPanelFolder(panel, policy), maxEntries, listed, shown, markedPaths);
  json entries = json::array();
  for (std::size_t index : shown) entries.push_back(entryJSON(listed[index]));
  object["entries"] = std::move(entries);
  object["marked"]["paths"] = std::move(markedPaths);
  return object;
}

json AgentPanelViews::stateJSON(const AgentAppState& state, const AgentPolicy& policy, std::int64_t maxEntries) {
  return stateObject(state, policy, panelJSON(state.left, policy, maxEntries),
                     panelJSON(state.right, policy, maxEntries));
}

MCPAnswer::Value AgentPanelViews::panelValue(std::shared_ptr<const AgentAppState> state, ScriptPanelSide side,
                                             const AgentPolicy& policy, std::int64_t maxEntries) {
  // state is copied, not moved: the order in which arguments are made is not fixed, and a move
  // could empty it before state->panel(side) is read.
  return panelValue(state, side, AgentPanelFolder(state->panel(side), policy), maxEntries);
}

MCPAnswer::Value AgentPanelViews::panelValue(std::shared_ptr<const AgentAppState> state, ScriptPanelSide side,
                                             const AgentPanelFolder& folder, std::int64_t maxEntries) {
  // Held by a shared pointer because the entry list outlives this call and reads the entries only
  // when asked for each one.
  auto listed = std::make_shared<std::vector<ScriptEntry>>();
  std::vector<std::size_t> shown;
  std::vector<std::string> markedPaths;
  MCPAnswer::Value value{panelObject(state->panel(side), folder, maxEntries, *listed, shown, markedPaths), {}};
  // panelObject has filled listed, shown and markedPaths by now, so the lists must not be made any
  // earlier. Each pointer names a place that panelObject left null.
  value.lists.push_back(entryList(json::json_pointer("/entries"), listed, *listed, std::move(shown)));
  value.lists.push_back(textList(json::json_pointer("/marked/paths"), std::move(markedPaths)));
  return value;
}

MCPAnswer::Value AgentPanelViews::stateValue(std::shared_ptr<const AgentAppState> state, const AgentPolicy& policy,
                                             std::int64_t maxEntries) {
  return stateValue(state, policy, AgentPanelFolder(state->left, policy), AgentPanelFolder(state->right, policy),
                    maxEntries);
}

MCPAnswer::Value AgentPanelViews::stateValue(std::shared_ptr<const AgentAppState> state, const AgentPolicy& policy,
                                             const AgentPanelFolder& left, const AgentPanelFolder& right,
                                             std::int64_t maxEntries) {
  // Each panel has its own set of vectors, so it makes no difference which panelObject call below
  // runs first.
  auto leftListed = std::make_shared<std::vector<ScriptEntry>>();
  auto rightListed = std::make_shared<std::vector<ScriptEntry>>();
  std::vector<std::size_t> leftShown;
  std::vector<std::size_t> rightShown;
  std::vector<std::string> leftMarked;
  std::vector<std::string> rightMarked;
  MCPAnswer::Value value{
      stateObject(*state, policy, panelObject(state->left, left, maxEntries, *leftListed, leftShown, leftMarked),
                  panelObject(state->right, right, maxEntries, *rightListed, rightShown, rightMarked)),
      {}};
  // The panels sit under "left" and "right" in the state, so the pointers carry that prefix; they
  // must change along with the keys in stateObject.
  value.lists.push_back(entryList(json::json_pointer("/left/entries"), leftListed, *leftListed, std::move(leftShown)));
  value.lists.push_back(
      entryList(json::json_pointer("/right/entries"), rightListed, *rightListed, std::move(rightShown)));
  value.lists.push_back(textList(json::json_pointer("/left/marked/paths"), std::move(leftMarked)));
  value.lists.push_back(textList(json::json_pointer("/right/marked/paths"), std::move(rightMarked)));
  return value;
}

bool AgentPanelViews::showsHiddenFolder(const AgentAppState& state, const AgentPolicy& policy) {
  // Stops at the first hidden panel, so the right folder is not judged when the left one already
  // answers.
  return showsHiddenFolder(state.left, policy) || showsHiddenFolder(state.right, policy);
}

// Compares normalized text alone against the policy's variants: nothing is read from disk and
// links are not followed here.
std::vector<ScriptEntry> AgentPanelViews::withoutHiddenEntries(std::vector<ScriptEntry> entries,
                                                               const AgentPolicy& policy) {
  const auto& variants = policy.variants();
  if (variants.empty()) return entries;
  std::erase_if(entries, [&](const ScriptEntry& entry) {
    // An entry without a path has nothing to compare and is kept.
    if (entry.path.empty()) return false;
    std::string path = AgentPolicy::normalize(entry.path);
    return std::any_of(variants.begin(), variants.end(), [&](const std::string& folder) {
      // The slash test keeps siblings that merely share a prefix: with "/a/b" hidden, "/a/b" and
      // "/a/b/c" are dropped while "/a/bc" stays.
      return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
    });
  });
  return entries;
}

}  // namespace sorvex
