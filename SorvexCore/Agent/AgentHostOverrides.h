#pragma once

#include "SorvexCore/Agent/AgentHost.h"

// The operations of AgentHost (its own and those of ScriptHost) that have no default, declared as
// overrides: the one list for every class that implements them all, inside its declaration.
#define SORVEX_AGENT_HOST_OVERRIDES                                                                              \
  void panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) override;                       \
  void changeDirectory(ScriptPanelSide side, std::string path, JudgedPlaces judged, Done completion) override;   \
  void mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) override;          \
  void refreshPanel(ScriptPanelSide side, Done completion) override;                                             \
  void copyFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,             \
                 Done completion) override;                                                                      \
  void moveFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,             \
                 Done completion) override;                                                                      \
  void trashFiles(std::vector<std::string> paths, JudgedPlaces judged, Done completion) override;                \
  void renameFile(std::string path, std::string newName, JudgedPlaces judged,                                    \
                  Completion<std::string> completion) override;                                                  \
  void openFile(std::string path, JudgedPlaces judged, Done completion) override;                                \
  void viewFile(std::string path, JudgedPlaces judged, Done completion) override;                                \
  void packArchive(std::vector<std::string> paths, std::string archive, std::string format, JudgedPlaces judged, \
                   Completion<std::string> completion) override;                                                 \
  void share(std::vector<std::string> paths, JudgedPlaces judged, Done completion) override;                     \
  void ask(std::string prompt, std::string defaultValue, Completion<std::optional<std::string>> completion)      \
      override;                                                                                                  \
  void notify(std::string text, Done completion) override;                                                       \
                                                                                                                 \
  void setCursor(ScriptPanelSide side, std::string name, Done completion) override;                              \
  std::vector<AgentCommandInfo> commands() override;                                                             \
  bool runCommand(const std::string& id) override;                                                               \
  AgentAppState appState(std::int64_t maxEntries, std::size_t maxHeldBytes = 0) override;                        \
  std::optional<std::string> screenshot() override;                                                              \
  void quickView(std::optional<std::string> path, JudgedPlaces judged, Done completion) override;                \
  bool openHelp(std::optional<std::string> topic) override;                                                      \
  std::vector<AgentThemeInfo> themes() override;                                                                 \
  bool setTheme(const std::string& name) override;                                                               \
  void createDirectory(std::string name, std::string in, JudgedPlaces judged,                                    \
                       Completion<std::string> completion) override;
