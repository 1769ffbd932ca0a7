// What agents see of the panels and the application's state.
#include "SorvexCore/Agent/AgentPanelViews.h"

#include <algorithm>
#include <cmath>

#include "SorvexCore/Agent/AgentFence.h"
#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"

namespace sorvex {

namespace {

using nlohmann::json;

json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A panel's paths judged where its folder really is: a panel whose folder is a link lists what
// lies in the link's target, so a link to a hidden folder, or to a folder holding one, hides as
// that folder does; so does a mount of one, and so does a folder moved into one.
class PanelPaths {
 public:
  PanelPaths(const AgentPanelSnapshot& panel, const AgentPolicy& policy) : policy_(policy) {
    if (policy.variants().empty()) return;
    cwd_ = AgentPolicy::normalize(panel.cwd);
    if (cwd_.empty()) return;
    fence_.emplace(policy);
    auto place = fence_->admit(cwd_);
    // A panel lists the folder it went to: one whose path leads elsewhere by now (moved, perhaps
    // into a hidden folder) cannot be told to lie outside.
    showsHidden_ = !place || (panel.folder && place->identity() != panel.folder);
    if (showsHidden_) return;
    real_ = place->path();
    place_ = std::move(*place);
  }

  bool showsHidden() const { return showsHidden_; }

  // The panel's entries as they are now, read through the fence from the folder judged, as a
  // listing for an agent reads them: the host listed them at a time no one can tell, perhaps while
  // the folder lay in a hidden one. A name gone since is left out, and so is a mount the fence
  // refuses (a hidden file bound over a visible name); the kind, size and date shown are the ones
  // read now (a link's are the host's: it tells where the link leads). None when the folder did not
  // stand where it was judged all the while: the panel then shows nothing.
  std::optional<std::vector<ScriptEntry>> entriesAsTheyAre(const AgentPanelSnapshot& panel) const {
    if (!place_ || panel.isVirtual) return panel.entries;
    auto folder = place_->openDirectory();
    if (!folder) return std::nullopt;
    const MoveWatch watch = place_->watchMoves();
    auto reader = fence_->reader(*folder);
    std::vector<ScriptEntry> entries;
    entries.reserve(panel.entries.size());
    for (const auto& entry : panel.entries) {
      auto status = statusNow(entry, *reader);
      if (!status && status.error() != ENOENT) return std::nullopt;
      if (!status) continue;
      ScriptEntry& shown = entries.emplace_back(entry);
      if (status->isSymlink()) continue;
      shown.isDirectory = status->isDirectory();
      if (shown.size && !status->isDirectory()) shown.size = status->size;
      if (shown.modified && status->modified) shown.modified = secondsSince1970(*status->modified);
    }
    if (!fence_->stillStands(*place_, watch)) return std::nullopt;
    return entries;
  }

  // An entry of the folder read through its reader; one that lies elsewhere (a panel may list
  // items of other folders) read from where the fence finds it, judged there.
  std::expected<FileStatus, int> statusNow(const ScriptEntry& entry, DirectoryReader& reader) const {
    const std::string normalized = AgentPolicy::normalize(entry.path);
    const bool inFolder = normalized.size() > cwd_.size() && normalized.starts_with(cwd_) &&
                          (cwd_ == "/" || normalized[cwd_.size()] == '/') &&
                          normalized.find('/', cwd_.size() + 1) == std::string::npos;
    if (inFolder) return reader.status(normalized.substr(normalized.rfind('/') + 1).c_str());
    auto place = fence_->admit(entry.path, AgentFence::Reach::place);
    if (!place || !place->exists()) return std::unexpected(ENOENT);
    return place->status();
  }

  bool hides(const std::string& path) const {
    if (policy_.isExcluded(path, false)) return true;
    if (real_.empty() || real_ == cwd_) return false;
    const std::string normalized = AgentPolicy::normalize(path);
    if (!normalized.starts_with(cwd_) || normalized.size() <= cwd_.size() || normalized[cwd_.size()] != '/') {
      return false;
    }
    return policy_.isExcluded(real_ + normalized.substr(cwd_.size()), false);
  }

  json cursor(const AgentPanelSnapshot& panel) const {
    if (!panel.cursor || showsHidden_ || hides(*panel.cursor)) return nullptr;
    return *panel.cursor;
  }

 private:
  const AgentPolicy& policy_;
  bool showsHidden_ = false;
  std::string cwd_;
  std::string real_;
  // Where folders are hidden: the fence, and the panel's folder as it judged it.
  std::optional<AgentFence> fence_;
  std::optional<ResolvedPath> place_;
};

}  // namespace

bool AgentPanelViews::showsHiddenFolder(const AgentPanelSnapshot& panel, const AgentPolicy& policy) {
  return PanelPaths(panel, policy).showsHidden();
}

json AgentPanelViews::entryJSON(const ScriptEntry& entry) {
  json object = {{"name", entry.name},
                 {"path", entry.path},
                 {"type", entry.isDirectory ? "directory" : "file"},
                 {"kind", entry.kind},
                 {"marked", entry.isMarked}};
  if (entry.size) object["size"] = *entry.size;
  if (entry.modified) object["modified"] = iso8601String(dateFromSecondsSince1970(*entry.modified));
  if (entry.cloud) object["cloud"] = *entry.cloud;
  return object;
}

json AgentPanelViews::cursorJSON(const AgentPanelSnapshot& panel, const AgentPolicy& policy) {
  if (!panel.cursor) return nullptr;
  return PanelPaths(panel, policy).cursor(panel);
}

namespace {

// A panel's object with null for its entries; its entries as they are now (`listed`), and which of
// them it shows, in order.
json panelObject(const AgentPanelSnapshot& panel, const AgentPolicy& policy, std::int64_t maxEntries,
                 std::vector<ScriptEntry>& listed, std::vector<std::size_t>& shown) {
  const PanelPaths paths(panel, policy);
  auto asTheyAre = paths.showsHidden() ? std::nullopt : paths.entriesAsTheyAre(panel);
  const bool hidden = !asTheyAre;
  if (asTheyAre) listed = std::move(*asTheyAre);
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxEntries, 0));
  std::size_t visible = 0;
  if (!hidden) {
    for (std::size_t index = 0; index < listed.size(); ++index) {
      if (paths.hides(listed[index].path)) continue;
      if (visible++ < limit) shown.push_back(index);
    }
  }
  std::int64_t entryCount = 0;
  if (!hidden) {
    auto dropped = static_cast<std::int64_t>(panel.entries.size() - visible);
    entryCount = std::max<std::int64_t>(panel.totalEntries - dropped, 0);
  }
  json marked = {{"count", 0}, {"files", 0}, {"directories", 0}, {"bytes", 0}, {"paths", json::array()}};
  if (!hidden) {
    marked["count"] = panel.marked.files + panel.marked.directories;
    marked["files"] = panel.marked.files;
    marked["directories"] = panel.marked.directories;
    marked["bytes"] = panel.marked.bytes;
    for (const auto& path : panel.marked.paths) {
      if (!paths.hides(path)) marked["paths"].push_back(path);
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
                 {"cursor", paths.cursor(panel)},
                 {"entries", nullptr},
                 {"entry_count", entryCount},
                 {"truncated", visible > limit || panel.truncated},
                 {"marked", std::move(marked)},
                 {"loading", panel.isLoading},
                 {"view_mode", panel.viewMode},
                 {"thumbnail_size", panel.thumbnailSize}};
  if (panel.error) object["error"] = *panel.error;
  if (hidden) object["hidden_from_agents"] = true;
  return object;
}

json stateObject(const AgentAppState& state, const AgentPolicy& policy, json left, json right) {
  json operations = json::array();
  for (const auto& operation : state.operations) {
    operations.push_back({{"title", operation.title},
                          {"detail", operation.detail},
                          {"fraction", std::isfinite(operation.fraction) ? operation.fraction : 0.0},
                          {"paused", operation.isPaused}});
  }
  return {{"active_side", state.activeSide},
          {"left", std::move(left)},
          {"right", std::move(right)},
          {"operations", std::move(operations)},
          {"theme", state.theme},
          {"agent_mode", {{"read_only", policy.readOnly}, {"hidden_folders", policy.excludedPaths.size()}}}};
}

std::size_t textBytes(const std::string& text) {
  // Short texts live in the string itself.
  return text.capacity() <= 15 ? 0 : JSONGraphBytes::chunk(text.capacity() + 1);
}

}  // namespace

std::size_t AgentPanelViews::heldBytes(const ScriptEntry& entry) {
  return sizeof(ScriptEntry) + textBytes(entry.path) + textBytes(entry.name) + textBytes(entry.kind) +
         textBytes(entry.ext) + (entry.cloud ? textBytes(*entry.cloud) : 0);
}

MCPToolOutcome::List AgentPanelViews::entryList(json::json_pointer at, std::shared_ptr<const void> owner,
                                                const std::vector<ScriptEntry>& entries,
                                                std::vector<std::size_t> shown) {
  std::size_t held = shown.capacity() * sizeof(std::size_t);
  for (const auto& entry : entries) held += heldBytes(entry);
  const std::size_t count = shown.size();
  return {std::move(at), count,
          [owner = std::move(owner), entries = &entries, shown = std::move(shown)](std::size_t index) {
            return entryJSON((*entries)[shown[index]]);
          },
          held};
}

json AgentPanelViews::panelJSON(const AgentPanelSnapshot& panel, const AgentPolicy& policy, std::int64_t maxEntries) {
  std::vector<ScriptEntry> listed;
  std::vector<std::size_t> shown;
  json object = panelObject(panel, policy, maxEntries, listed, shown);
  json entries = json::array();
  for (std::size_t index : shown) entries.push_back(entryJSON(listed[index]));
  object["entries"] = std::move(entries);
  return object;
}

json AgentPanelViews::stateJSON(const AgentAppState& state, const AgentPolicy& policy, std::int64_t maxEntries) {
  return stateObject(state, policy, panelJSON(state.left, policy, maxEntries),
                     panelJSON(state.right, policy, maxEntries));
}

MCPAnswer::Value AgentPanelViews::panelValue(std::shared_ptr<const AgentAppState> state, ScriptPanelSide side,
                                             const AgentPolicy& policy, std::int64_t maxEntries) {
  auto listed = std::make_shared<std::vector<ScriptEntry>>();
  std::vector<std::size_t> shown;
  MCPAnswer::Value value{panelObject(state->panel(side), policy, maxEntries, *listed, shown), {}};
  value.lists.push_back(entryList(json::json_pointer("/entries"), listed, *listed, std::move(shown)));
  return value;
}

MCPAnswer::Value AgentPanelViews::stateValue(std::shared_ptr<const AgentAppState> state, const AgentPolicy& policy,
                                             std::int64_t maxEntries) {
  auto left = std::make_shared<std::vector<ScriptEntry>>();
  auto right = std::make_shared<std::vector<ScriptEntry>>();
  std::vector<std::size_t> leftShown;
  std::vector<std::size_t> rightShown;
  MCPAnswer::Value value{stateObject(*state, policy, panelObject(state->left, policy, maxEntries, *left, leftShown),
                                     panelObject(state->right, policy, maxEntries, *right, rightShown)),
                         {}};
  value.lists.push_back(entryList(json::json_pointer("/left/entries"), left, *left, std::move(leftShown)));
  value.lists.push_back(entryList(json::json_pointer("/right/entries"), right, *right, std::move(rightShown)));
  return value;
}

bool AgentPanelViews::showsHiddenFolder(const AgentAppState& state, const AgentPolicy& policy) {
  return showsHiddenFolder(state.left, policy) || showsHiddenFolder(state.right, policy);
}

std::vector<ScriptEntry> AgentPanelViews::withoutHiddenEntries(std::vector<ScriptEntry> entries,
                                                               const AgentPolicy& policy) {
  const auto& variants = policy.variants();
  if (variants.empty()) return entries;
  std::erase_if(entries, [&](const ScriptEntry& entry) {
    if (entry.path.empty()) return false;
    std::string path = AgentPolicy::normalize(entry.path);
    return std::any_of(variants.begin(), variants.end(), [&](const std::string& folder) {
      return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
    });
  });
  return entries;
}

}  // namespace sorvex
