#pragma once

#include <memory>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

// The host as a tool sees it while it judges off the main queue: callable from any thread, each
// call reaches the wrapped host on the main queue (where hosts are called), the ones that answer
// at once waiting for it there, and each completion comes back on `completions`, so that what a
// tool does next, judging included, runs there too. Called on the main thread it calls through.
class MainQueueAgentHost final : public AgentHost {
 public:
  MainQueueAgentHost(std::shared_ptr<AgentHost> host, DispatchQueue& completions)
      : host_(std::move(host)), completions_(&completions) {}

  const std::shared_ptr<AgentHost>& wrapped() const { return host_; }

  void panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) override;
  void changeDirectory(ScriptPanelSide side, std::string path, JudgedPlaces judged, Done completion) override;
  void mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) override;
  void refreshPanel(ScriptPanelSide side, Done completion) override;
  void copyFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                 Done completion) override;
  void moveFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                 Done completion) override;
  void trashFiles(std::vector<std::string> paths, JudgedPlaces judged, Done completion) override;
  void renameFile(std::string path, std::string newName, JudgedPlaces judged,
                  Completion<std::string> completion) override;
  void openFile(std::string path, JudgedPlaces judged, Done completion) override;
  void viewFile(std::string path, JudgedPlaces judged, Done completion) override;
  void packArchive(std::vector<std::string> paths, std::string archive, std::string format, JudgedPlaces judged,
                   Completion<std::string> completion) override;
  void share(std::vector<std::string> paths, JudgedPlaces judged, Done completion) override;
  void ask(std::string prompt, std::string defaultValue, Completion<std::optional<std::string>> completion) override;
  void notify(std::string text, Done completion) override;

  void setCursor(ScriptPanelSide side, std::string name, Done completion) override;
  std::vector<AgentCommandInfo> commands() override;
  bool runCommand(const std::string& id) override;
  AgentAppState appState(std::int64_t maxEntries, std::size_t maxHeldBytes = 0) override;
  std::optional<std::string> screenshot() override;
  void quickView(std::optional<std::string> path, JudgedPlaces judged, Done completion) override;
  bool openHelp(std::optional<std::string> topic) override;
  std::vector<AgentThemeInfo> themes() override;
  bool setTheme(const std::string& name) override;
  void createDirectory(std::string name, std::string in, JudgedPlaces judged,
                       Completion<std::string> completion) override;

  void readText(std::string path, std::int64_t offset, std::int64_t maxBytes, AgentFence fence,
                Completion<AgentTextChunk> completion) override;
  void searchFiles(AgentSearchRequest request, AgentFence fence, Completion<AgentSearchResult> completion) override;
  void runShell(std::string command, std::string cwd, double timeout, Completion<AgentShellResult> completion) override;
  void listDirectory(std::string path, std::int64_t maxEntries, bool showHidden, std::size_t maxHeldBytes,
                     AgentFence fence, Completion<AgentDirectoryListing> completion) override;

 private:
  // `completion`, called wherever the host calls it, run on the completions' queue.
  template <class T>
  Completion<T> back(Completion<T> completion) const;
  // `call` on the main queue, later; its completion already sent back.
  void onMain(std::function<void()> call) const;
  // `query`'s answer, asked on the main queue.
  template <class Query>
  auto answered(Query&& query) const;

  std::shared_ptr<AgentHost> host_;
  DispatchQueue* completions_;
};

}  // namespace sorvex
