#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SorvexCore/Agent/AgentHost.h"

namespace sorvex::testing {

// The application side for tests: two panels over real folders, file operations acting on real
// files, dialogs answered from presets, and every call recorded in `calls`. Completions run at
// once, on the caller's (main) thread.
class TestAgentHost : public AgentHost {
 public:
  struct Panel {
    std::filesystem::path cwd;
    std::optional<std::string> cursor;  // a path
    std::set<std::string> marked;
    bool showHidden = false;
    bool isVirtual = false;
  };

  TestAgentHost(std::filesystem::path left, std::filesystem::path right, std::filesystem::path trash);

  Panel left;
  Panel right;
  std::string activeSide = "left";
  std::filesystem::path trash;  // trashed items land here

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

  Panel& panelFor(ScriptPanelSide side);

  void panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) override;
  void changeDirectory(ScriptPanelSide side, std::string path, Done completion) override;
  void mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) override;
  void refreshPanel(ScriptPanelSide side, Done completion) override;
  void copyFiles(std::vector<std::string> paths, std::optional<std::string> to, Done completion) override;
  void moveFiles(std::vector<std::string> paths, std::optional<std::string> to, Done completion) override;
  void trashFiles(std::vector<std::string> paths, Done completion) override;
  void renameFile(std::string path, std::string newName, Completion<std::string> completion) override;
  void openFile(std::string path, Done completion) override;
  void viewFile(std::string path, Done completion) override;
  void packArchive(std::vector<std::string> paths, std::string archive, std::string format,
                   Completion<std::string> completion) override;
  void share(std::vector<std::string> paths, Done completion) override;
  void ask(std::string prompt, std::string defaultValue, Completion<std::optional<std::string>> completion) override;
  void notify(std::string text, Done completion) override;

  void setCursor(ScriptPanelSide side, std::string name, Done completion) override;
  std::vector<AgentCommandInfo> commands() override;
  bool runCommand(const std::string& id) override;
  AgentAppState appState(std::int64_t maxEntries) override;
  std::optional<std::string> screenshot() override;
  void quickView(std::optional<std::string> path, Done completion) override;
  bool openHelp(std::optional<std::string> topic) override;
  std::vector<AgentThemeInfo> themes() override;
  bool setTheme(const std::string& name) override;
  void createDirectory(std::string name, std::string in, Completion<std::string> completion) override;

 private:
  std::vector<ScriptEntry> list(const Panel& panel) const;
  AgentPanelSnapshot snapshot(const Panel& panel, std::string side, std::int64_t maxEntries) const;
  void transfer(const char* method, std::vector<std::string> paths, std::optional<std::string> to, bool removeSource,
                Done completion);
};

}  // namespace sorvex::testing
