#include "SorvexCore/Commands/CommandOrigin.h"

#include <mutex>

namespace sorvex {
namespace {

// Read and written on the main thread; the lock only keeps a stray reader elsewhere from
// seeing a half-copied policy.
std::mutex& policyLock() {
  static std::mutex lock;
  return lock;
}

std::optional<AgentPolicy>& currentPolicy() {
  static std::optional<AgentPolicy> policy;
  return policy;
}

std::optional<AgentPolicy> exchange(std::optional<AgentPolicy> policy) {
  std::lock_guard guard(policyLock());
  std::swap(currentPolicy(), policy);
  return policy;
}

}  // namespace

std::optional<AgentPolicy> CommandOrigin::agentPolicy() {
  std::lock_guard guard(policyLock());
  return currentPolicy();
}

void CommandOrigin::setAgentPolicy(std::optional<AgentPolicy> policy) {
  // The old value is destroyed here, after the lock is released.
  auto previous = exchange(std::move(policy));
}

CommandOrigin::Restorer::Restorer(AgentPolicy policy) : previous_(exchange(std::move(policy))) {}

CommandOrigin::Restorer::~Restorer() { exchange(std::move(previous_)); }

}  // namespace sorvex
