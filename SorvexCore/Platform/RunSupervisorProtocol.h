#pragma once

#include <sys/types.h>

#include "SorvexCore/Platform/OwnedFD.h"

// What the owner of a contained run, its supervisor (the program "sorvex-supervisor") and the
// supervisor's keeper say to each other. See ContainedRun.h for the roles.
namespace sorvex::supervisor_protocol {

inline constexpr const char* programName = "sorvex-supervisor";
// How long the processes of a run whose owner went away get between SIGTERM and SIGKILL.
inline constexpr double ownerGoneGrace = 2;

// Raised whenever a message or the arguments change: a supervisor of another release refuses to run.
inline constexpr const char* version = "3";

// The supervisor's arguments: its name, `version`, the options (`Options` bits in decimal), the
// name of the run's cgroup ("" for none), the program's path, then the program's argv from its
// argument zero on. Its environment is the program's.
enum Options : unsigned {
  standardErrorToOutput = 1,
};
inline constexpr int firstProgramArgument = 4;

// Its descriptors: 0 to 2 are the program's streams; then the channel to the owner (a
// SOCK_SEQPACKET socket) and, with a cgroup, the run's cgroup folder and the folder that holds it.
inline constexpr int channelDescriptor = 3;
inline constexpr int cgroupDescriptor = 4;
inline constexpr int cgroupParentDescriptor = 5;

enum class Kind : int {
  // Supervisor to owner.
  started = 1,  // value: the program's pid, detail: whether the run is held in its cgroup; a pidfd attached
  failed = 2,   // value: the errno that kept the program from running
  exited = 3,   // value: the program's wait status, detail: whether the run's time ran out before it ended
  // Keeper to supervisor, then supervisor to owner and back to the keeper as its leave to start
  // the program: the owner knows the program before anything of the run can act.
  // value: the program's pid; to the owner, detail as in `started` and a pidfd attached.
  forked = 4,
  reaped = 5,  // value: the program's wait status (the program is left for the supervisor to reap)
};

struct Message {
  Kind kind{};
  int value = 0;
  int detail = 0;
};

// Owner to supervisor: stop the run `after` seconds from now (0: now), with `grace` seconds between
// SIGTERM and SIGKILL. The supervisor keeps the time itself: an owner that the run stops or freezes
// does not lengthen it. The owner's end of the channel closing stops the run too.
struct StopRequest {
  double grace = 0;
  double after = 0;
};

// Sends a message, with a descriptor when `attached` is one; never raises SIGPIPE.
void sendMessage(int socket, Message message, int attached = -1);

enum class Received { message, nothing, closed };
// Takes one message if one has come (the descriptor it carries into `attached`, or closed),
// without waiting.
Received receiveMessage(int socket, Message& message, OwnedFD* attached);

}  // namespace sorvex::supervisor_protocol
