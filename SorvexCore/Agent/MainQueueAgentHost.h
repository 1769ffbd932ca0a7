#pragma once

#include <memory>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Agent/AgentHostOverrides.h"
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

  SORVEX_AGENT_HOST_OVERRIDES

  void readText(std::string path, std::int64_t offset, std::int64_t maxBytes, AgentFence fence,
                Completion<AgentTextChunk> completion) override;
  void searchFiles(AgentSearchRequest request, AgentFence fence, Completion<AgentSearchResult> completion) override;
  void runShell(std::string command, std::string cwd, JudgedPlaces judged, double timeout,
                Completion<AgentShellResult> completion) override;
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
