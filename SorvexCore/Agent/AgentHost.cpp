/*
 * Gives the agent-facing value types their hashes, fills in the defaults of a panel snapshot, and
 * implements the four host operations that need no window. Reading, searching and listing start on
 * a global queue, where files are opened or roots judged, and the shell line goes straight to
 * AgentShell. A search or listing then runs from the main queue, where its state lives. The
 * answers of all four are delivered on the main queue, and errors of other types are turned into
 * ScriptHostError text on the way.
 */
#include "SorvexCore/Agent/AgentHost.h"

#include "SorvexCore/Agent/AgentFileAccess.h"
#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Foundation/HashValues.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

// Hashes the fields that the defaulted == compares, so equal values hash equally. A field that ==
// ignored would break that if it were added here.
std::size_t AgentCommandInfo::hashValue() const { return hashFields(id, title, category, shortcuts, isAvailable); }

std::size_t AgentMarkedSummary::hashValue() const { return hashFields(files, directories, bytes, paths); }

std::size_t AgentTabInfo::hashValue() const { return hashFields(path, isActive); }

// `folder` takes part in == but not in the hash. Equal snapshots still hash equally; two that
// differ in `folder` alone collide and are told apart by ==.
std::size_t AgentPanelSnapshot::hashValue() const {
  return hashFields(side, cwd, displayPath, isActive, isVirtual, sortKey, sortAscending, filter, showHidden, tabs,
                    cursor, entries, totalEntries, truncated, marked, isLoading, error, viewMode, thumbnailSize);
}

std::size_t AgentOperationInfo::hashValue() const { return hashFields(title, detail, fraction, isPaused); }

std::size_t AgentAppState::hashValue() const { return hashFields(activeSide, left, right, operations, theme, overHeld); }

std::size_t AgentThemeInfo::hashValue() const { return hashFields(name, appearance, isActive, isBuiltIn); }

std::size_t AgentTextChunk::hashValue() const {
  return hashFields(path, offset, bytesRead, fileSize, text, looksBinary, eof);
}

std::size_t AgentSearchRequest::hashValue() const {
  return hashFields(root, mask, text, regex, caseSensitive, wholeWord, maxResults, timeout, scope, otherRoot,
                    maxBytesPerFile, maxHitsPerFile, maxHeldBytes);
}

std::size_t AgentSearchResult::hashValue() const {
  return hashFields(matches, truncated, overHeld, timedOut, scannedItems, elapsed, hits, moreHits, engine, note);
}

std::size_t AgentShellResult::hashValue() const { return hashFields(exitCode, output, truncated, timedOut, elapsed); }

std::size_t AgentDirectoryListing::hashValue() const { return hashFields(path, entries, totalEntries, truncated, overHeld); }

// Members are initialised in declaration order, so `cwd` is ready before `displayPath` and
// `entries` before `totalEntries`. The defaults read them through `this->` because the parameters
// of the same names have been moved from by then. With no total and 3 entries, `totalEntries`
// becomes 3; a given total is kept even if it is larger. `folder` is no parameter and starts
// empty, so a host that knows it sets it afterwards.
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
  // Keeps `tabs` from ever being empty: a panel at "/a" given no tabs gets one active tab "/a".
  if (this->tabs.empty()) this->tabs.push_back(AgentTabInfo{this->cwd, true});
}

// `left` and `right` are fixed, while `other` and `active` depend on `activeSide`: when that is
// "right", `other` gives the left panel. The reference points into this state and must not outlive
// it.
const AgentPanelSnapshot& AgentAppState::panel(ScriptPanelSide side) const {
  switch (side) {
    case ScriptPanelSide::left: return left;
    case ScriptPanelSide::right: return right;
    case ScriptPanelSide::other: return otherPanel();
    case ScriptPanelSide::active: break;
  }
  return activePanel();
}

// The read blocks its thread, so it runs on a global queue and just the finished chunk or error
// travels back to the main queue.
void AgentHost::readText(std::string path, std::int64_t offset, std::int64_t maxBytes, AgentFence fence,
                         Completion<AgentTextChunk> completion) {
  DispatchQueue::global(QualityOfService::userInitiated)
      .async([path = std::move(path), offset, maxBytes, fence = std::move(fence),
              completion = std::move(completion)]() mutable {
        auto chunk = AgentFileAccess::readText(path, offset, maxBytes, fence);
        DispatchQueue::main().async(
            [chunk = std::move(chunk), completion = std::move(completion)]() mutable { completion(std::move(chunk)); });
      });
}

void AgentHost::searchFiles(AgentSearchRequest request, AgentFence fence, Completion<AgentSearchResult> completion) {
  // The roots are judged off the main queue; the search itself keeps its state there.
  DispatchQueue::global(QualityOfService::userInitiated)
      .async([request = std::move(request), fence = std::move(fence), completion = std::move(completion)] {
        // A refused root is answered as such rather than as a search that found nothing; the walk
        // then judges every folder it opens, the roots included, whatever their names lead to by then.
        for (const auto* root : {&request.root, request.otherRoot ? &*request.otherRoot : nullptr}) {
          // Without a second root the list holds a null pointer, which is skipped.
          if (!root) continue;
          // Ends the request for a hidden root alone. A root that fails for another reason, such
          // as not existing, goes on to the search.
          if (auto place = fence.admit(*root); !place && place.error().hidden()) {
            // Returning here keeps the search from starting, so the completion is not called a
            // second time.
            return DispatchQueue::main().async([completion, refusal = AgentFence::refusal(*root)] {
              completion(std::unexpected(ScriptHostError(refusal)));
            });
          }
        }
        DispatchQueue::main().async([request, fence, completion] {
          AgentFileAccess::search(request, fence, [completion](auto result) {
            // A search stopped by its result limit or time-out arrives as a success with its flags
            // set, so this branch is for real failures.
            if (!result) return completion(std::unexpected(ScriptHostError(result.error().description())));
            completion(std::move(*result));
          });
        });
      });
}

void AgentHost::runShell(std::string command, std::string cwd, JudgedPlaces judged, double timeout,
                         Completion<AgentShellResult> completion) {
  AgentShell::run(std::move(command), std::move(cwd), judged, timeout, AgentShell::defaultShell(),
                  [completion = std::move(completion)](std::expected<AgentShellResult, ScriptHostError> result) {
                    // Brings the result to the main queue, whichever thread the shell run reports
                    // on.
                    DispatchQueue::main().async([completion, result = std::move(result)]() mutable {
                      completion(std::move(result));
                    });
                  });
}

// Works in four steps: open the folder on a global queue, list it from the main queue, check on a
// global queue that it still stands, and answer on the main queue.
void AgentHost::listDirectory(std::string path, std::int64_t maxEntries, bool showHidden, std::size_t maxHeldBytes,
                              AgentFence fence, Completion<AgentDirectoryListing> completion) {
  // The folder is judged and opened off the main queue; the listing keeps its state there.
  DispatchQueue::global(QualityOfService::userInitiated)
      .async([path = std::move(path), maxEntries, showHidden, maxHeldBytes, fence = std::move(fence),
              completion = std::move(completion)] {
        auto opened = fence.openDirectory(path);
        if (!opened) {
          const int error = opened.error().error;
          // A hidden folder gets the fence's refusal; other failures are described from their
          // error number.
          const std::string text = opened.error().hidden() ? AgentFence::refusal(path)
                                                           : DirectoryListerError::cannotOpen(path, error).description();
          return DispatchQueue::main().async([completion, text] { completion(std::unexpected(ScriptHostError(text))); });
        }
        // The listing reads the folder that was judged, whatever the name leads to by now, and is
        // given only if that folder stood where it was judged all the while.
        auto judged = std::make_shared<const AgentFence::Opened<OpenFolder>>(std::move(*opened));
        // Shares ownership with `judged` but points at the open folder inside it, so the folder
        // stays open as long as either pointer lives.
        std::shared_ptr<const OpenFolder> folder(judged, &judged->object);
        DispatchQueue::main().async([path, maxEntries, showHidden, maxHeldBytes, fence, completion, folder, judged] {
          AgentFileAccess::list(
              folder, path, maxEntries, showHidden,
              [path, fence, judged, completion](auto result) {
                // A listing's failure tells what the folder held as much as its entries do.
                DispatchQueue::global(QualityOfService::userInitiated)
                    .async(lasting([path, fence, judged, completion, result = std::move(result)]() mutable {
                      // Must come after the listing has ended, since an earlier check would not
                      // cover the time in which entries were read.
                      const bool stands = fence.stillStands(judged->place, judged->watch);
                      DispatchQueue::main().async([path, stands, completion, result = std::move(result)]() mutable {
                        // Tested before the result is looked at, so entries and listing errors
                        // alike are replaced by the stale-folder error when the folder has moved.
                        if (!stands) {
                          return completion(std::unexpected(ScriptHostError(AgentFence::unresolvable(path, ESTALE))));
                        }
                        if (!result) return completion(std::unexpected(ScriptHostError(result.error().description())));
                        // A listing that passed `maxHeldBytes` also ends here, as a success with
                        // `overHeld` set and no entries.
                        completion(std::move(*result));
                      });
                    }));
              },
              fence, maxHeldBytes);
        });
      });
}

}  // namespace sorvex
