#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "Support/MainQueue.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"
#include "Support/TempDir.h"

namespace sorvex::agent_shell_containment {
namespace {

using testing::Escape;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCommandsVariable = "SORVEX_CONTAINED_COMMANDS";
constexpr const char* kTimeoutVariable = "SORVEX_CONTAINED_TIMEOUT";
constexpr const char* kWithoutCgroupsVariable = "SORVEX_CONTAINED_WITHOUT_CGROUPS";
constexpr const char* kDelegatedVariable = "SORVEX_CONTAINED_DELEGATED";
// Between SIGTERM and SIGKILL, at the time-out and after the answer (AgentShell.cpp).
constexpr double kKillDelay = 2;
constexpr double kTimeout = 2;

enum class Ending { endsInTime, timedOut, ownerKilled };

std::vector<Escape> escapes(int chainDepth, bool ownerKilled) {
  std::vector<Escape> all = {
      {"orphan of a grandchild", "(sh -c 'sleep @ &' &)", 1},
      {"trap that starts a new session and exits", "trap '(setsid sleep @ &); exit' TERM", 0},
      {"SIGTERM ignored", "trap '' TERM; sleep @ &", 1},
  };
  for (auto& escape : testing::runnerShellEscapes(chainDepth, ownerKilled)) all.push_back(std::move(escape));
  return all;
}

struct Answer {
  SteadyClock::time_point asked;  // a run's time-out counts from its own request
  std::atomic<bool> arrived{false};
  std::optional<std::expected<AgentShellResult, ScriptHostError>> result;
  SteadyClock::time_point at;
};

// Each row's command runs at once, and every command ends the same way: the owner lives and is
// never signalled, a time-out is answered at its time, and nothing a command started outlives its
// answer by more than the grace and the bound.
TEST(AgentShellContainmentTest, NothingACommandStartedSurvivesItsAnswerAndItsOwnerIsNeverHarmed) {
  int caseNumber = 0;
  for (Ending ending : {Ending::endsInTime, Ending::timedOut, Ending::ownerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    testing::SignalWitness witness({SIGTERM, SIGINT, SIGHUP});
    auto table = testing::escapeRows(escapes(ending == Ending::ownerKilled ? testing::kRunnerChainDepth : 0, ending == Ending::ownerKilled), caseNumber);
    const char* tail = ending == Ending::endsInTime ? testing::kEndsLeaving : testing::kGoesOn;
    std::vector<std::string> commands;
    for (const auto& row : table) commands.push_back(row.script(tail));
    std::vector<std::shared_ptr<Answer>> answers;
    std::shared_ptr<Process> owner;
    if (ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("AgentShellContainmentHost.DISABLED_RunsCommands",
                                      {{kCommandsVariable, testing::joinScripts(commands)},
                                       {testing::kClosedStreamsVariable, "1"}});
      ASSERT_TRUE(owner);
    } else {
      for (const auto& command : commands) {
        auto answer = answers.emplace_back(std::make_shared<Answer>());
        answer->asked = SteadyClock::now();
        AgentShell::run(command, "/", JudgedPlaces(), ending == Ending::timedOut ? kTimeout : 600, "/bin/sh", [answer](auto result) {
          answer->result = std::move(result);
          answer->at = SteadyClock::now();
          answer->arrived = true;
        });
      }
    }
    // A time-out may come before a command is under way on a busy machine, and what a command
    // that ends in time left is stopped soon after (its status shows it ran): neither is waited for.
    if (ending == Ending::ownerKilled) {
      for (auto& row : table) ASSERT_TRUE(testing::waitUntilUnderWay(row));
    }
    double grace = kKillDelay;
    if (ending == Ending::ownerKilled) {
      testing::openGates(table, owner->pid());
      grace = testing::killOwner(*owner);
    } else {
      const double limit = ending == Ending::timedOut ? kTimeout + kKillDelay + testing::kAnswerBound : 60;
      ASSERT_TRUE(runMainUntil(
          [&] { return std::all_of(answers.begin(), answers.end(), [](auto& a) { return a->arrived.load(); }); },
          limit))
          << "a command was not answered at its time";
      for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(table[i].escape.name);
        ASSERT_TRUE(answers[i]->result->has_value());
        // A command that kills its supervisor is ended at once, and one that hunts it may lose its
        // status: both are answered all the same.
        const Escape& escape = table[i].escape;
        if (!escape.endedByOwner) {
          EXPECT_EQ(answers[i]->result->value().timedOut, ending == Ending::timedOut);
        }
        if (ending == Ending::endsInTime && !escape.huntsSupervisor) {
          EXPECT_EQ(answers[i]->result->value().exitCode, 3);
        }
        if (ending == Ending::timedOut) {
          EXPECT_LT(std::chrono::duration<double>(answers[i]->at - answers[i]->asked).count(),
                    kTimeout + kKillDelay + testing::kAnswerBound);
        }
      }
    }
    testing::expectAllGone(table, SteadyClock::now(), grace);
    EXPECT_EQ(witness.received(), 0) << "the owner was signalled";
  }
}

// A command's own word on its life: the command opens the write end of a FIFO of the test's as its
// first step, and everything it starts inherits it, so the reader gets a byte once the command is
// under way and the end of the file once the last of its processes is gone, however short-lived.
class CommandWitness {
 public:
  CommandWitness() : fifo_(folder_ / "witness") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    reader_.reset(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(reader_);
  }
  // The command, made to tell.
  std::string told(const std::string& command) const { return "exec 9>'" + fifo_.native() + "'; echo >&9; " + command; }
  // Whether the command said it is under way within the suite's patience.
  bool waitUnderWay() { return waitFor(1); }
  // When the last of the command's processes was seen gone; none within the suite's patience.
  std::optional<SteadyClock::time_point> waitGone() {
    if (!waitFor(0)) return std::nullopt;
    return SteadyClock::now();
  }

 private:
  // Reads until `wanted` is what a read gives: 1 for a byte, 0 for the end of the file.
  bool waitFor(ssize_t wanted) {
    return runMainUntil(
        [&] {
          pollfd ready{reader_.get(), POLLIN, 0};
          if (::poll(&ready, 1, 0) != 1) return false;
          char byte;
          ssize_t length;
          while ((length = ::read(reader_.get(), &byte, 1)) == 1 && wanted != 1) {
          }
          return length == wanted;
        },
        testing::kPatience);
  }

  testing::TempDir folder_;
  std::filesystem::path fifo_;
  OwnedFD reader_;
};

// Whether `pid` has `signalNumber` pending for the whole process (/proc's ShdPnd).
bool pendingForProcess(pid_t pid, int signalNumber) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signalNumber - 1)) & 1;
  }
  return false;
}

// Keeps a process from running while signals come to it, a SIGCONT included: frozen through a
// cgroup where one can be written, else in its tracer's stop where we may trace it. Let go when
// destroyed.
class HeldStill {
 public:
  static std::unique_ptr<HeldStill> hold(pid_t pid) {
    std::unique_ptr<HeldStill> held(new HeldStill(pid));
    held->frozen_ = testing::FrozenProcess::freeze(pid);
    if (held->frozen_) return held;
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return nullptr;
    held->traced_ = true;
    if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return nullptr;
    // Judged by its state: a watch of our children may take the stop's report.
    const bool stopped = runMainUntil(
        [&] {
          const auto listing = runningProcess(pid);
          return listing && stopOf(*listing) == ProcessStop::traced;
        },
        testing::kPatience);
    return stopped ? std::move(held) : nullptr;
  }
  ~HeldStill() {
    frozen_.reset();
    if (traced_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;

 private:
  explicit HeldStill(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::unique_ptr<testing::FrozenProcess> frozen_;
  bool traced_ = false;
};

// A command whose owner is held, stopped by the command over and over or frozen through its
// cgroup (as a run may where its user owns the owner's cgroup), and its supervisor stopped as
// well: its time-out holds all the same, since the supervisor keeps it and the kernel resumes it
// at each step, and nothing of it is left within the grace and the bound.
TEST(AgentShellContainmentTest, ACommandWhoseOwnerIsHeldEndsAtItsTime) {
  constexpr double kHeldTimeout = 10;
  enum class Held { byCommand, frozen, wakeUpDropped };
  struct Hold {
    const char* name;
    std::string command;
    Held held;
  };
  const std::vector<Hold> holds = {
      {"stopped in a loop",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat; "
       "(trap '' TERM; while kill -STOP $o 2>/dev/null; do sleep 0.01; done) & sleep @ & wait",
       Held::byCommand},
      {"frozen", "sleep @ & wait", Held::frozen},
      // Nothing of ours is left to act but the supervisor's own timer.
      {"stopped with its supervisor",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat; "
       "(trap '' TERM; kill -STOP $o; kill -STOP $s; sleep @) & sleep @ & wait",
       Held::byCommand},
      {"stopped with its supervisor in a loop",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat; "
       "(trap '' TERM; while kill -STOP $o 2>/dev/null && kill -STOP $s 2>/dev/null; do sleep 0.01; done) & "
       "sleep @ & wait",
       Held::byCommand},
      // What the loop above does when its stop lands between the supervisor's wake-up and its
      // taking of it, made certain: the supervisor held still while its time comes, then stopped,
      // which drops the pending wake-up, then let go; the owner stopped.
      {"stopped with its supervisor, its wake-up dropped", "sleep @ & wait", Held::wakeUpDropped},
  };
  for (int i = 0; i < static_cast<int>(holds.size()); ++i) {
    SCOPED_TRACE(holds[i].name);
    const std::string marker = testing::runMarker(90 + i);
    CommandWitness witness;
    auto owner = testing::startOwnerHost(
        "AgentShellContainmentHost.DISABLED_RunsCommands",
        {{kCommandsVariable, testing::joinScripts({witness.told(testing::withMarker(holds[i].command, marker))})},
         {kTimeoutVariable, std::to_string(kHeldTimeout)},
         {testing::kClosedStreamsVariable, "1"}});
    ASSERT_TRUE(owner);
    const bool underWay = witness.waitUnderWay();
    const auto started = SteadyClock::now();
    std::unique_ptr<testing::FrozenProcess> frozen;
    bool held = underWay;
    if (!underWay) {
      ADD_FAILURE() << "the command never said it was under way";
    } else if (holds[i].held == Held::frozen) {
      frozen = testing::FrozenProcess::freeze(owner->pid());
      // Where no cgroup can be written, only a stop holds the owner; a delegated one always can.
      if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) {
        EXPECT_EQ(frozen != nullptr, std::getenv(kDelegatedVariable) != nullptr) << "frozen or not, in the wrong mode";
      }
      held = frozen != nullptr;
    } else if (holds[i].held == Held::wakeUpDropped) {
      const auto supervisors = testing::supervisorsOf(owner->pid());
      EXPECT_EQ(supervisors.size(), 1U);
      const pid_t supervisor = supervisors.empty() ? 0 : supervisors.front().pid;
      // Only a hold that a SIGCONT does not end makes the drop certain.
      std::unique_ptr<HeldStill> still = supervisor > 0 ? HeldStill::hold(supervisor) : nullptr;
      held = still != nullptr;
      if (held) {
        owner->signal(SIGSTOP);
        EXPECT_TRUE(runMainUntil([&] { return pendingForProcess(supervisor, SIGCONT); }, testing::kPatience))
            << "the supervisor was never woken at its time";
        // Drops every wake-up pending now; a later one (a waker's end) may come before it is let go.
        ::kill(supervisor, SIGSTOP);
        still.reset();
      }
    }
    if (held) {
      const auto goneAt = witness.waitGone();
      EXPECT_TRUE(goneAt) << "the command outlived its time";
      if (goneAt) {
        EXPECT_LT(std::chrono::duration<double>(*goneAt - started).count(), kHeldTimeout + kKillDelay + testing::kEndBound);
      }
    }
    // The held owner would outlive the test, stopped, with the run's cgroup.
    owner->signal(SIGKILL);
    owner->wait();
    frozen.reset();
    EXPECT_TRUE(testing::noneLeft({}, marker));
    testing::expectNoCgroupLeft(owner->pid());
  }
}

// A command whose line forks a copy of itself and exits, as fast as it can, in the command's process
// group, and that kills its supervisor or is timed out: it is answered within its bound, and
// nothing of it is left within the grace and the bound, not even a zombie of ours. Without a
// cgroup only the process group holds such a line.
TEST(AgentShellContainmentTest, AForkAndExitLineEndsWithItsCommand) {
  for (const bool killSupervisor : {false, true}) {
    SCOPED_TRACE(killSupervisor ? "supervisor killed" : "timed out");
    const std::string marker = testing::runMarker(97 + (killSupervisor ? 1 : 0));
    const std::string command = testing::withMarker(
        std::string("export SORVEX_RUN_MARK=@; /usr/bin/python3 -I -S -c 'import os, signal\n"
                    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "while True:\n"
                    "  if os.fork(): os._exit(0)' & ") +
            (killSupervisor ? "read -r _ _ _ s _ < /proc/$PPID/stat; kill -9 $s; " : "") + "sleep @ & wait",
        marker);
    auto answer = std::make_shared<Answer>();
    answer->asked = SteadyClock::now();
    AgentShell::run(command, "/", JudgedPlaces(), kTimeout, "/bin/sh", [answer](auto result) {
      answer->result = std::move(result);
      answer->at = SteadyClock::now();
      answer->arrived = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return answer->arrived.load(); }, kTimeout + kKillDelay + testing::kAnswerBound))
        << "not answered at its time";
    SteadyClock::time_point goneAt;
    EXPECT_TRUE(testing::markersLeft({}, {marker}, goneAt).empty()) << "the line outlived its answer";
    EXPECT_LT(std::chrono::duration<double>(goneAt - answer->at).count(), kKillDelay + testing::kEndBound);
    std::size_t zombies = 0;
    EXPECT_TRUE(runMainUntil(
        [&] {
          zombies = 0;
          for (const auto& listing : runningProcesses()) {
            if (listing.parent == ::getpid() && listing.state == 'Z') ++zombies;
          }
          return zombies == 0;
        },
        testing::kPatience))
        << zombies << " zombies left";
  }
}

// The held owners and the fork-and-exit lines again where no cgroup can be had, and owned by an
// unprivileged user in a delegated cgroup.
TEST(AgentShellContainmentTest, TheHostileCommandsInEveryContainmentMode) {
  if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) GTEST_SKIP() << "this is a repeat";
  constexpr const char* kRepeated =
      "AgentShellContainmentTest.ACommandWhoseOwnerIsHeld*:AgentShellContainmentTest.AForkAndExitLine*";
  {
    SCOPED_TRACE("without cgroups");
    testing::runWithoutCgroups(kRepeated, kWithoutCgroupsVariable);
  }
  SCOPED_TRACE("delegated");
  testing::runDelegated(kRepeated, kDelegatedVariable);
}

// Started again by the tests above as the owner, with its standard streams closed.
TEST(AgentShellContainmentHost, DISABLED_RunsCommands) {
  testing::closeStandardStreamsIfAsked();
  const char* commands = std::getenv(kCommandsVariable);
  ASSERT_TRUE(commands);
  const char* timeout = std::getenv(kTimeoutVariable);
  for (const auto& command : testing::splitScripts(commands)) {
    AgentShell::run(command, "/", JudgedPlaces(), timeout ? std::stod(timeout) : 600, "/bin/sh", [](auto) {});
  }
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::agent_shell_containment
