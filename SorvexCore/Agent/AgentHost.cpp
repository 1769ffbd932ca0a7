#include "SorvexCore/Agent/AgentHost.h"

namespace sorvex {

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
