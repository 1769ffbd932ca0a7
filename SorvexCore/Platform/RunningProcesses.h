#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// The executable path of every process whose /proc/<pid>/exe link this process may read, in
// process-id order, as raw bytes. Processes that end meanwhile or hide their
// link are left out.
std::vector<std::string> runningExecutablePaths();

// One process as /proc/<pid>/stat showed it. A process id with its start time names one process
// for good: an id handed out again comes with a later start time.
struct ProcessListing {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';             // 'R', 'S', 'Z' and so on
  std::uint64_t startTime = 0;  // clock ticks after boot
  pid_t group = 0;              // its process group
  friend bool operator==(const ProcessListing&, const ProcessListing&) = default;
};

// What keeps a process from acting while it lives: a stop signal (state "T") or a tracer that
// has it stopped (state "t"). Either way nothing it was asked to do happens until another acts.
enum class ProcessStop { none, stopped, traced };
ProcessStop stopOf(const ProcessListing& listing);

// Every process, in ascending id order, read in one pass over /proc. Processes that end during
// the pass are left out.
std::vector<ProcessListing> runningProcesses();

// One process's listing; none when it is gone (a zombie is still listed).
std::optional<ProcessListing> runningProcess(pid_t pid);

// One process's /proc/<pid>/stat, opened once and read as often as asked: each look is one read.
// The open file stays the process's, whatever is mounted over its /proc entry later.
class ProcessStatFile {
 public:
  // None when the process is gone or the file cannot be opened (errno says why).
  static std::optional<ProcessStatFile> open(pid_t pid);
  // The listing as it is now; none when it cannot be read (errno says why).
  std::optional<ProcessListing> read() const;

 private:
  ProcessStatFile(pid_t pid, OwnedFD file) : pid_(pid), file_(std::move(file)) {}
  pid_t pid_;
  OwnedFD file_;
};

// The processor time a process has used, its own and that of the children it has reaped; none
// when it is gone. The pid must be known to be the process's (an unreaped child, a pidfd checked
// after the read).
std::optional<double> processorSeconds(pid_t pid);

// A pidfd of any process, opened for a listed one and kept to it: signals reach that process
// or nothing, never another that got its id later.
class ProcessHandle {
 public:
  // None when the listed process is gone or its pidfd cannot be opened.
  static std::optional<ProcessHandle> open(const ProcessListing& listing);

  pid_t pid() const { return listing_.pid; }
  const ProcessListing& listing() const { return listing_; }

  // True once the process has ended (reaped or a zombie).
  bool hasEnded() const;
  // Whether the process still has the parent it was listed with (a process whose parent ended
  // has been handed to another).
  bool hasListedParent() const;
  // False when the process has been reaped or the system refused.
  bool signal(int signalNumber) const;
  // To the process group it leads or led (signalProcessGroup).
  bool signalGroup(int signalNumber) const;

 private:
  ProcessHandle(ProcessListing listing, OwnedFD pidfd) : listing_(listing), pidfd_(std::move(pidfd)) {}
  ProcessListing listing_;
  OwnedFD pidfd_;
};

// Sends a signal to every process of the group that the process of `pidfd` leads, or led until
// it was reaped, at once: the kernel checks each fork of the group against it, so no member forked
// meanwhile is missed, and the group is the one the pidfd names (a group id handed out again is
// another group, never reached). False when no process of the group is left, or on a kernel before
// 6.9, which cannot.
bool signalProcessGroup(int pidfd, int signalNumber);

// Sends a signal to every living descendant of `root` as one listing of /proc showed them: `first`
// (when it is one) before the rest, then level by level, each through a pidfd checked to hold the
// listed process, so that no pid handed out again is hit. Returns how many were signalled; a
// process started after the listing is left to the next call.
std::size_t signalDescendants(pid_t root, int signalNumber, pid_t first = 0);

}  // namespace sorvex
