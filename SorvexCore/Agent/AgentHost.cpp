#include "SorvexCore/Agent/AgentHost.h"

#include "SorvexCore/Foundation/HashValues.h"

namespace sorvex {

std::size_t AgentCommandInfo::hashValue() const { return hashFields(id, title, category, shortcuts, isAvailable); }

std::size_t AgentMarkedSummary::hashValue() const { return hashFields(files, directories, bytes, paths); }

std::size_t AgentTabInfo::hashValue() const { return hashFields(path, isActive); }

std::size_t AgentPanelSnapshot::hashValue() const {
  return hashFields(side, cwd, displayPath, isActive, isVirtual, sortKey, sortAscending, filter, showHidden, tabs,
                    cursor, entries, totalEntries, truncated, marked, isLoading, error, viewMode, thumbnailSize);
}

std::size_t AgentOperationInfo::hashValue() const { return hashFields(title, detail, fraction, isPaused); }

std::size_t AgentAppState::hashValue() const { return hashFields(activeSide, left, right, operations, theme); }

std::size_t AgentThemeInfo::hashValue() const { return hashFields(name, appearance, isActive, isBuiltIn); }

AgentPanelSnapshot::AgentPanelSnapshot(std::string side, std::string cwd, std::optional<std::string> displayPath,
                                       bool isActive, bool isVirtual, std::string sortKey, bool sortAscending,
                                       std::optional<std::string> filter, bool showHidden,
                                       std::vector<AgentTabInfo> tabs, std::optional<std::string> cursor,
                                       std::vector<ScriptEntry> entries, std::optional<std::int64_t> totalEntries,
                                       bool truncated, AgentMarkedSummary marked, bool isLoading,
                                       std::optional<std::string> error, std::string viewMode,
                                       std::int64_t thumbnailSize)
    : side(std::move(side)),
      cwd(std::move(cwd)),
      displayPath(displayPath ? std::move(*displayPath) : this->cwd),
      isActive(isActive),
      isVirtual(isVirtual),
      sortKey(std::move(sortKey)),
      sortAscending(sortAscending),
      filter(std::move(filter)),
      showHidden(showHidden),
      tabs(std::move(tabs)),
      cursor(std::move(cursor)),
      entries(std::move(entries)),
      totalEntries(totalEntries ? *totalEntries : static_cast<std::int64_t>(this->entries.size())),
      truncated(truncated),
      marked(std::move(marked)),
      isLoading(isLoading),
      error(std::move(error)),
      viewMode(std::move(viewMode)),
      thumbnailSize(thumbnailSize) {
  if (this->tabs.empty()) this->tabs.push_back(AgentTabInfo{this->cwd, true});
}

const AgentPanelSnapshot& AgentAppState::panel(ScriptPanelSide side) const {
  switch (side) {
    case ScriptPanelSide::left: return left;
    case ScriptPanelSide::right: return right;
    case ScriptPanelSide::other: return otherPanel();
    case ScriptPanelSide::active: break;
  }
  return activePanel();
}

}  // namespace sorvex
