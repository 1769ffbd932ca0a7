#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// Tells code run by a command whether an agent asked for it, and under which policy. Set around
// each agent-requested command on the main thread, where commands run; process-wide, so that work
// a command hands to another queue synchronously still sees it.
class CommandOrigin {
 public:
  CommandOrigin() = delete;

  // None when a user or the system runs the command.
  static std::optional<AgentPolicy> agentPolicy();
  static void setAgentPolicy(std::optional<AgentPolicy> policy);

  // Runs `body` with `policy` as the agent policy and puts the previous one back afterwards (also
  // when `body` throws), so nested calls restore the outer policy. Returns the body's result.
  template <class Body>
  static std::invoke_result_t<Body> asAgent(AgentPolicy policy, Body&& body) {
    Restorer restorer(std::move(policy));
    return std::forward<Body>(body)();
  }

 private:
  class Restorer {
   public:
    explicit Restorer(AgentPolicy policy);
    ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

   private:
    std::optional<AgentPolicy> previous_;
  };
};

}  // namespace sorvex
