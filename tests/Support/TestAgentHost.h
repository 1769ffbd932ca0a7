#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Agent/AgentHostOverrides.h"
#include "SorvexCore/Operations/TransferQueue.h"

namespace sorvex::testing {

// The application side for tests: two panels over real folders, dialogs answered from presets, and
// every call recorded in `calls`. It acts as the application acts for an agent: copying, moving,
// trashing (into `trash`), renaming and creating folders run as the core's own operations with no
// link followed on any path (FileOperationRequest::refusesLinks), and completions come on the main
// queue once they are done; the other completions run at once, on the caller's (main) thread.
class TestAgentHost : public AgentHost {
 public:
  struct OpenedFolder {
    OpenedFolder(std::filesystem::path path, int fd) : path(std::move(path)), fd(fd) {}
    OpenedFolder(const OpenedFolder&) = delete;
    OpenedFolder& operator=(const OpenedFolder&) = delete;
    ~OpenedFolder();
    std::filesystem::path path;
    int fd;
  };
  struct Panel {
    std::filesystem::path cwd;
    std::optional<std::string> cursor;  // a path
    std::set<std::string> marked;
    bool showHidden = false;
    bool isVirtual = false;
    // The folder changeDirectory opened (with no link followed), listed through while `cwd` is
    // still the path it was opened as: a panel keeps showing the folder it went to.
    std::shared_ptr<const OpenedFolder> opened;
  };

  TestAgentHost(std::filesystem::path left, std::filesystem::path right, std::filesystem::path trash);

  Panel left;
  Panel right;
  std::string activeSide = "left";
  std::filesystem::path trash;  // trashed items land here

  // Whether its acts follow no link, as an application's do while folders are hidden from agents
  // (the paths it receives are then real paths the fence judged); with none hidden the paths are
  // the agent's own, links and all.
  bool refusesLinks = true;

  // Presets for what the user would answer.
  bool userConfirms = true;                     // copy, move and trash dialogs
  std::optional<std::string> answer = "yes";    // ui.ask; none cancels
  std::optional<std::string> screenshotPNG;     // none: no image
  bool helpAvailable = true;
  std::vector<AgentCommandInfo> commandList;
  std::vector<AgentThemeInfo> themeList;
  std::vector<std::string> performedCommands;
  std::vector<std::string> notifications;

  // "method arg, arg": one line per call, in order.
  std::vector<std::string> calls;
  // What the files it opened, viewed, quick-viewed, shared or packed held, read as the application
  // reads them for an agent (no link followed): "" for one it could not read.
  std::vector<std::string> seen;

  Panel& panelFor(ScriptPanelSide side);
  // Its copies, moves and folders made, kept once done as an application's transfer list keeps them.
  TransferQueue& transfers() { return queue_; }

  SORVEX_AGENT_HOST_OVERRIDES

 private:
  std::vector<ScriptEntry> list(const Panel& panel) const;
  // `room`: what the entries made may still hold (none: no bound); `overHeld` set once they would
  // pass it.
  AgentPanelSnapshot snapshot(const Panel& panel, std::string side, std::int64_t maxEntries,
                              std::optional<std::size_t>& room, bool& overHeld) const;
  void transfer(const char* method, std::vector<std::string> paths, std::optional<std::string> to, bool removeSource,
                JudgedPlaces judged, Done completion);
  // Runs the operation on what the call judged; `done` gets none when it succeeded, else the first
  // failure's text.
  void run(FileOperationRequest request, JudgedPlaces judged, std::function<void(std::optional<std::string>)> done);
  // The contents of the file at `path`, read with no link followed as `judged` allows; "" when it
  // cannot be read.
  static std::string readWithoutLinks(const std::string& path, const JudgedPlaces& judged);

  TransferQueue queue_;
};

}  // namespace sorvex::testing
