#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SorvexCore/Agent/AgentFence.h"
#include "SorvexCore/Scripting/ScriptEntry.h"
#include "SorvexCore/Scripting/ScriptHost.h"
#include "SorvexCore/Scripting/ScriptPanelSide.h"
#include "SorvexCore/Search/FileSearchQuery.h"
#include "SorvexCore/Search/SearchScope.h"

namespace sorvex {

// One command as agents see it.
struct AgentCommandInfo {
  std::string id;
  std::string title;
  std::string category;
  std::vector<std::string> shortcuts;  // in the current keyboard profile
  bool isAvailable = false;
  std::size_t hashValue() const;
  friend bool operator==(const AgentCommandInfo&, const AgentCommandInfo&) = default;
};

// The marked items of one panel.
struct AgentMarkedSummary {
  std::int64_t files = 0;
  std::int64_t directories = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> paths;
  std::size_t hashValue() const;
  friend bool operator==(const AgentMarkedSummary&, const AgentMarkedSummary&) = default;
};

struct AgentTabInfo {
  std::string path;
  bool isActive = false;
  std::size_t hashValue() const;
  friend bool operator==(const AgentTabInfo&, const AgentTabInfo&) = default;
};

// One panel as agents see it.
struct AgentPanelSnapshot {
  std::string side;  // "left" or "right"
  std::string cwd;
  std::string displayPath;
  bool isActive;
  bool isVirtual;  // inside an archive or another location that is no real folder
  std::string sortKey;
  bool sortAscending;
  std::optional<std::string> filter;
  bool showHidden;
  std::vector<AgentTabInfo> tabs;  // never empty
  // The path of the focused item: a name could not be tested against the folders hidden from agents.
  std::optional<std::string> cursor;
  std::vector<ScriptEntry> entries;  // at most what appState was asked for
  std::int64_t totalEntries;
  bool truncated;
  AgentMarkedSummary marked;
  bool isLoading;
  std::optional<std::string> error;
  std::string viewMode;  // "detailed", "brief" or "thumbnails"
  std::int64_t thumbnailSize;
  // The folder the panel lists, when the host knows it (the descriptor it lists through): while
  // `cwd` no longer leads to it, the panel cannot be told to lie outside the hidden folders.
  std::optional<FileIdentity> folder;

  // No display path shows `cwd`; no tabs become one active tab of `cwd`; no total counts `entries`.
  AgentPanelSnapshot(std::string side, std::string cwd, std::optional<std::string> displayPath, bool isActive,
                     bool isVirtual, std::string sortKey, bool sortAscending, std::optional<std::string> filter,
                     bool showHidden, std::vector<AgentTabInfo> tabs, std::optional<std::string> cursor,
                     std::vector<ScriptEntry> entries, std::optional<std::int64_t> totalEntries, bool truncated,
                     AgentMarkedSummary marked, bool isLoading, std::optional<std::string> error, std::string viewMode,
                     std::int64_t thumbnailSize);

  std::size_t hashValue() const;
  friend bool operator==(const AgentPanelSnapshot&, const AgentPanelSnapshot&) = default;
};

// One running file operation.
struct AgentOperationInfo {
  std::string title;
  std::string detail;
  double fraction = 0;  // 0 to 1
  bool isPaused = false;
  std::size_t hashValue() const;
  friend bool operator==(const AgentOperationInfo&, const AgentOperationInfo&) = default;
};

// The whole application as agents see it.
struct AgentAppState {
  std::string activeSide;  // "right" makes the right panel active; anything else the left
  AgentPanelSnapshot left;
  AgentPanelSnapshot right;
  std::vector<AgentOperationInfo> operations;
  std::string theme;
  // The host stopped making entries or marked paths at the byte figure it was given: the panels
  // are not whole.
  bool overHeld = false;

  const AgentPanelSnapshot& activePanel() const { return activeSide == "right" ? right : left; }
  const AgentPanelSnapshot& otherPanel() const { return activeSide == "right" ? left : right; }
  const AgentPanelSnapshot& panel(ScriptPanelSide side) const;

  std::size_t hashValue() const;
  friend bool operator==(const AgentAppState&, const AgentAppState&) = default;
};

struct AgentThemeInfo {
  std::string name;
  std::string appearance;  // "light" or "dark"
  bool isActive = false;
  bool isBuiltIn = false;
  std::size_t hashValue() const;
  friend bool operator==(const AgentThemeInfo&, const AgentThemeInfo&) = default;
};

// One window of a file read as text; the next window starts at `offset + bytesRead`.
struct AgentTextChunk {
  std::string path;
  std::int64_t offset = 0;
  std::int64_t bytesRead = 0;
  std::int64_t fileSize = 0;
  std::string text;
  bool looksBinary = false;  // `text` is then not meaningful
  bool eof = false;
  std::size_t hashValue() const;
  friend bool operator==(const AgentTextChunk&, const AgentTextChunk&) = default;
};

// One search for an agent.
struct AgentSearchRequest {
  std::string root;
  std::string mask;  // empty: every name
  std::optional<std::string> text;  // none or empty: no content criterion
  bool regex = false;
  bool caseSensitive = false;
  bool wholeWord = false;
  std::int64_t maxResults = 0;
  double timeout = 0;  // seconds
  SearchScope scope = SearchScope::subfolders;
  std::optional<std::string> otherRoot;  // for the both-panels scope
  std::optional<std::int64_t> maxBytesPerFile;  // none: the default
  std::int64_t maxHitsPerFile = 0;
  std::size_t maxHeldBytes = 0;  // what the matches collected may hold (AgentFileAccess::matchBytes); 0: no bound
  std::size_t hashValue() const;
  friend bool operator==(const AgentSearchRequest&, const AgentSearchRequest&) = default;
};

struct AgentSearchResult {
  std::vector<ScriptEntry> matches;  // in the order found
  bool truncated = false;            // stopped at maxResults
  bool overHeld = false;             // stopped: the next match would have held more than maxHeldBytes
  bool timedOut = false;
  std::int64_t scannedItems = 0;
  double elapsed = 0;
  std::map<std::string, std::vector<ContentHit>> hits;  // by the entry's path; files with hits only
  std::set<std::string> moreHits;  // paths with more hits than reported
  std::string engine;
  std::optional<std::string> note;
  std::size_t hashValue() const;
  friend bool operator==(const AgentSearchResult&, const AgentSearchResult&) = default;
};

struct AgentShellResult {
  std::int32_t exitCode = 0;  // the exit status, or the number of the signal that ended it
  std::string output;         // standard output and error, interleaved
  bool truncated = false;
  bool timedOut = false;
  double elapsed = 0;
  std::size_t hashValue() const;
  friend bool operator==(const AgentShellResult&, const AgentShellResult&) = default;
};

// One folder listed for an agent, without moving a panel.
struct AgentDirectoryListing {
  std::string path;
  std::vector<ScriptEntry> entries;
  std::int64_t totalEntries = 0;  // entries counted
  bool truncated = false;         // fewer entries than counted
  bool overHeld = false;          // refused: its records would have held more than maxHeldBytes; no entries
  std::size_t hashValue() const;
  friend bool operator==(const AgentDirectoryListing&, const AgentDirectoryListing&) = default;
};

// How the MCP server acts on the running file manager for an agent: everything a script can do,
// and these. Called on the main queue; completions come there too, exactly once.
//
// While folders are hidden from agents, every path the server hands an operation, the ScriptHost
// ones included, is a real path that the agents' fence judged: no link, "." or ".." in it (an item
// that is a link is named as the link). The objects judged are pinned by the agent's call, and
// handed with the paths (`judged`) until its answer is sent; no other call's pins play a part.
// The application then acts on them with no link followed anywhere along them, as those pins
// allow: the core's operations do so for a request that `refusesLinks` and carries them (and enter
// no folder mounted since the judgement, nor read a file bound over a name), and
// DescriptorFacts::openWithoutLinks opens so (and reaches the object judged or fails). A link swapped in or a mount made after the judgement makes the act fail instead of
// turning it into a hidden folder. With no folder hidden there is nothing to judge: the paths are
// the agent's own as its text resolves them, links and all.
class AgentHost : public ScriptHost {
 public:
  // Onto an entry listed in the panel, by name or by absolute path inside the panel's folder.
  virtual void setCursor(ScriptPanelSide side, std::string name, Done completion) = 0;
  // Every command, availability evaluated now.
  virtual std::vector<AgentCommandInfo> commands() = 0;
  // Performs the command at once, as if the user chose it; false when it is unavailable.
  virtual bool runCommand(const std::string& id) = 0;
  // Both panels with at most `maxEntries` entries each (none for 0), and the running operations.
  // The host counts each entry and each marked path at what it holds (AgentPanelViews::heldBytes)
  // as it makes it; once both panels' entries and marked paths together would pass `maxHeldBytes`
  // (0: no bound) it makes no more of either and sets `overHeld`. The marked counts stay whole: a
  // panel may have every one of a million names marked.
  virtual AgentAppState appState(std::int64_t maxEntries, std::size_t maxHeldBytes = 0) = 0;
  // The main window as a PNG; none when no image can be taken.
  virtual std::optional<std::string> screenshot() = 0;
  // With a path, the active panel's cursor moves onto it first; then Quick View shows it.
  virtual void quickView(std::optional<std::string> path, JudgedPlaces judged, Done completion) = 0;
  // False when help is not available.
  virtual bool openHelp(std::optional<std::string> topic) = 0;
  virtual std::vector<AgentThemeInfo> themes() = 0;
  virtual bool setTheme(const std::string& name) = 0;
  // The name may hold "/" for nested folders; completes with the new folder's path.
  virtual void createDirectory(std::string name, std::string in, JudgedPlaces judged,
                               Completion<std::string> completion) = 0;

  // These four need no window; the core's own versions serve unless the application has better.
  // The reading three open only what `fence` judged (AgentFence::openFile, openDirectory), never a
  // path checked earlier: a refused file or folder completes with `AgentFence::refusal(path)`, and
  // a search judges every folder it opens (AgentFence::admits) and leaves a refused one unread.
  // Reads, and judges, off the main queue.
  virtual void readText(std::string path, std::int64_t offset, std::int64_t maxBytes, AgentFence fence,
                        Completion<AgentTextChunk> completion);
  virtual void searchFiles(AgentSearchRequest request, AgentFence fence, Completion<AgentSearchResult> completion);
  // Runs the line in the fixed agent shell, not the user's login shell, in `cwd` as `judged` pins
  // it (AgentShell::run).
  virtual void runShell(std::string command, std::string cwd, JudgedPlaces judged, double timeout,
                        Completion<AgentShellResult> completion);
  // The listing keeps no more than `maxHeldBytes` of records (AgentFileAccess::list); 0: no bound.
  virtual void listDirectory(std::string path, std::int64_t maxEntries, bool showHidden, std::size_t maxHeldBytes,
                             AgentFence fence, Completion<AgentDirectoryListing> completion);
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::AgentCommandInfo> {
  std::size_t operator()(const sorvex::AgentCommandInfo& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentMarkedSummary> {
  std::size_t operator()(const sorvex::AgentMarkedSummary& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentTabInfo> {
  std::size_t operator()(const sorvex::AgentTabInfo& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentPanelSnapshot> {
  std::size_t operator()(const sorvex::AgentPanelSnapshot& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentOperationInfo> {
  std::size_t operator()(const sorvex::AgentOperationInfo& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentAppState> {
  std::size_t operator()(const sorvex::AgentAppState& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentThemeInfo> {
  std::size_t operator()(const sorvex::AgentThemeInfo& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentTextChunk> {
  std::size_t operator()(const sorvex::AgentTextChunk& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentSearchRequest> {
  std::size_t operator()(const sorvex::AgentSearchRequest& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentSearchResult> {
  std::size_t operator()(const sorvex::AgentSearchResult& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentShellResult> {
  std::size_t operator()(const sorvex::AgentShellResult& value) const { return value.hashValue(); }
};
template <>
struct std::hash<sorvex::AgentDirectoryListing> {
  std::size_t operator()(const sorvex::AgentDirectoryListing& value) const { return value.hashValue(); }
};
