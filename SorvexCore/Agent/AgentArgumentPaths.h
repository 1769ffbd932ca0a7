#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Agent/AgentFence.h"
#include "SorvexCore/Agent/MCPToolArguments.h"
#include "SorvexCore/Agent/MCPToolOutcome.h"

namespace sorvex {

// One path argument of an agent, in its two forms.
struct AgentArgumentPath {
  // As answers show it: absolute against the base, "~" expanded, "." and ".." applied to the text,
  // no trailing "/" (AgentArgumentPaths::lexicalPath).
  std::string shown;
  // As the kernel walks it: absolute against the base, "~" expanded, every name as written.
  std::string spelled;
};

// The agents' path arguments and their judging: every path a tool takes goes through `judged`.
struct AgentArgumentPaths {
  AgentArgumentPaths() = delete;

  // A path argument made absolute against `base` by its text alone: trimmed, "~" expanded, "." and
  // ".." applied to the text (links are not followed), no trailing "/". Nothing on disk is asked.
  static std::string lexicalPath(std::string_view path, std::string_view base);
  // Both forms of one argument.
  static AgentArgumentPath argument(std::string_view path, std::string_view base);

  // What to hand the host for `path`: the real path the fence judged, or, with no folder hidden,
  // the shown path (nothing to judge, so what the agent named is what is acted on). Otherwise the
  // failure the agent gets: the hidden-folder refusal for the shown path, or why the kernel would
  // not resolve it (the same with and without hidden folders), in the tool's words (`describe`).
  static std::expected<std::string, std::string> judged(const AgentArgumentPath& path, const AgentFence& fence,
                                                        AgentFence::Reach reach,
                                                        AgentFence::Unresolvable describe = &AgentFence::unresolvable);

  // The paths of one list argument: as answers show them and as the host receives them (judged).
  struct JudgedPaths {
    std::vector<std::string> shown;
    std::vector<std::string> real;
  };
  // The `key` list against `base`, every item judged as one that is carried along (it must neither
  // lie in nor hold a hidden folder); none after reporting its failure through `done`.
  static std::optional<JudgedPaths> requirePaths(std::string_view key, const MCPToolArguments& arguments,
                                                 const std::function<void(MCPToolOutcome)>& done,
                                                 std::string_view base, const AgentFence& fence);
};

}  // namespace sorvex
