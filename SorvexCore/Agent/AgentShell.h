#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Scripting/ScriptHostError.h"

namespace sorvex {

// Runs one command line for an agent and answers once: exit code, output of both streams (capped),
// and whether it was cut or stopped at its time-out. No input, no terminal, no pager.
struct AgentShell {
  static constexpr std::int64_t maxOutputBytes = 65536;
  static constexpr double defaultTimeout = 30;
  static constexpr double maxTimeout = 600;

  using Completion = std::function<void(std::expected<AgentShellResult, ScriptHostError>)>;

  // `shell -lc command` in `cwd`. A folder an agent's call judged (`judged` judging) is entered as
  // the object judged, through a descriptor, and only while it stands where it was judged: the
  // run fails with "Could not enter …" otherwise, and a run that started while the folder moved
  // is ended with that failure, its output dropped. A shell that cannot start completes before this returns, on the
  // caller's thread; otherwise the completion comes later on a background queue. At the time-out
  // (1 … 600 s) the command and everything it started get SIGTERM, and SIGKILL 2 s later.
  static void run(std::string command, std::string cwd, const JudgedPlaces& judged, double timeout, std::string shell,
                  Completion completion);

  // The user's login shell (loginShell()).
  static std::string defaultShell();
};

}  // namespace sorvex
