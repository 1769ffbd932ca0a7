#include "SorvexCore/Agent/AgentHost.h"

#include "SorvexCore/Agent/AgentFileAccess.h"
#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Platform/Dispatch.h"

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

void AgentHost::readText(std::string path, std::int64_t offset, std::int64_t maxBytes,
                         Completion<AgentTextChunk> completion) {
  DispatchQueue::global(QualityOfService::userInitiated)
      .async([path = std::move(path), offset, maxBytes, completion = std::move(completion)]() mutable {
        auto chunk = AgentFileAccess::readText(path, offset, maxBytes);
        DispatchQueue::main().async(
            [chunk = std::move(chunk), completion = std::move(completion)]() mutable { completion(std::move(chunk)); });
      });
}

void AgentHost::searchFiles(AgentSearchRequest request, Completion<AgentSearchResult> completion) {
  AgentFileAccess::search(request, [completion = std::move(completion)](auto result) {
    if (!result) return completion(std::unexpected(ScriptHostError(result.error().description())));
    completion(std::move(*result));
  });
}

void AgentHost::runShell(std::string command, std::string cwd, double timeout,
                         Completion<AgentShellResult> completion) {
  AgentShell::run(std::move(command), std::move(cwd), timeout, AgentShell::defaultShell(),
                  [completion = std::move(completion)](std::expected<AgentShellResult, ScriptHostError> result) {
                    DispatchQueue::main().async([completion, result = std::move(result)]() mutable {
                      completion(std::move(result));
                    });
                  });
}

void AgentHost::listDirectory(std::string path, std::int64_t maxEntries, bool showHidden,
                              Completion<AgentDirectoryListing> completion) {
  AgentFileAccess::list(path, maxEntries, showHidden, [completion = std::move(completion)](auto result) {
    if (!result) return completion(std::unexpected(ScriptHostError(result.error().description())));
    completion(std::move(*result));
  });
}

}  // namespace sorvex
