#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

namespace sorvex {

class Process;

// Which processes descend from a process, so that a command can be stopped together with
// everything it started. Stateless; any thread may call it.
class ProcessTree {
 public:
  using ChildLister = std::function<std::vector<pid_t>(pid_t)>;

  // The direct children of a process, in ascending id order; empty for a process without
  // children or one that does not exist.
  static std::vector<pid_t> children(pid_t of);

  // Every process descending from `of` (not `of` itself), each once, every process before its
  // parent. One pass over the process table answers the whole walk.
  static std::vector<pid_t> descendants(pid_t of);
  // The same walk over child lists that the caller supplies; ids of 0 or below, and `of`
  // itself, are dropped.
  static std::vector<pid_t> descendants(pid_t of, const ChildLister& children);

  // Stops a running process together with its descendants: SIGTERM to every descendant
  // (deepest first), then to the process. After `killAfterSeconds`, SIGKILL goes to every
  // process that got SIGTERM and still lives, then, while the process still runs, to its
  // descendants listed again and to the process itself. The delayed kill keeps its own hold on
  // all of them, so it happens even when the caller has let go. A descendant is signalled only
  // while it still has the parent it was listed with, so a reused process id is never hit.
  // False, and nothing is sent, when the process has already ended.
  static bool stop(const std::shared_ptr<Process>& process, double killAfterSeconds);
};

}  // namespace sorvex
