#include "SorvexCore/Scripting/ProcessTree.h"

#include <signal.h>

#include <unordered_map>
#include <unordered_set>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/RunningProcesses.h"

namespace sorvex {

namespace {

// The process table as lists of children, each in ascending id order.
struct ProcessTable {
  std::unordered_map<pid_t, ProcessListing> byId;
  std::unordered_map<pid_t, std::vector<pid_t>> childrenOf;

  static ProcessTable read() {
    ProcessTable table;
    for (const auto& listing : runningProcesses()) {
      table.byId.emplace(listing.pid, listing);
      table.childrenOf[listing.parent].push_back(listing.pid);
    }
    return table;
  }

  std::vector<pid_t> children(pid_t of) const {
    auto found = childrenOf.find(of);
    return found == childrenOf.end() ? std::vector<pid_t>{} : found->second;
  }
};

// Handles of the descendants of `of`, deepest first, each still a child of its listed parent.
std::vector<ProcessHandle> descendantHandles(pid_t of) {
  const auto table = ProcessTable::read();
  std::vector<ProcessHandle> handles;
  for (pid_t pid : ProcessTree::descendants(of, [&](pid_t parent) { return table.children(parent); })) {
    if (auto handle = ProcessHandle::open(table.byId.at(pid)); handle && handle->hasListedParent()) {
      handles.push_back(std::move(*handle));
    }
  }
  return handles;
}

}  // namespace

std::vector<pid_t> ProcessTree::children(pid_t of) {
  if (of <= 0) return {};
  return ProcessTable::read().children(of);
}

std::vector<pid_t> ProcessTree::descendants(pid_t of) {
  if (of <= 0) return {};
  const auto table = ProcessTable::read();
  return descendants(of, [&](pid_t parent) { return table.children(parent); });
}

std::vector<pid_t> ProcessTree::descendants(pid_t of, const ChildLister& children) {
  std::vector<pid_t> work = children(of);
  std::unordered_set<pid_t> seen{of};
  std::vector<pid_t> result;
  while (!work.empty()) {
    const pid_t pid = work.back();
    work.pop_back();
    if (pid <= 0 || !seen.insert(pid).second) continue;
    result.push_back(pid);
    auto next = children(pid);
    work.insert(work.end(), next.begin(), next.end());
  }
  return {result.rbegin(), result.rend()};
}

bool ProcessTree::stop(const std::shared_ptr<Process>& process, double killAfterSeconds) {
  if (!process || !process->isRunning()) return false;
  auto terminated = std::make_shared<std::vector<ProcessHandle>>();
  auto descendants = descendantHandles(process->pid());
  // The shell before its children, or it may see them die and exit as if it had ended by itself.
  process->signal(SIGTERM);
  for (auto& handle : descendants) {
    if (handle.signal(SIGTERM)) terminated->push_back(std::move(handle));
  }
  DispatchQueue::global().asyncAfter(killAfterSeconds, [process, terminated] {
    // Decided before anything is killed: a shell that sees its child die could otherwise exit
    // on its own in between.
    const bool shellRuns = process->isRunning();
    const auto relisted = shellRuns ? descendantHandles(process->pid()) : std::vector<ProcessHandle>{};
    // The shell first here too.
    if (shellRuns) process->signal(SIGKILL);
    // A descendant that ignored SIGTERM may have lost its parent meanwhile and no longer be
    // listed below the process; its pidfd still reaches it.
    for (const auto& handle : *terminated) {
      if (!handle.hasEnded()) handle.signal(SIGKILL);
    }
    for (const auto& handle : relisted) handle.signal(SIGKILL);
  });
  return true;
}

}  // namespace sorvex
