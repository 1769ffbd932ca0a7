#include "RunEscapes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ProcFiles.h"
#include "RunLeftovers.h"
#include "SorvexCore/Platform/ContainedRun.h"

namespace sorvex::testing {

namespace {

// Attaches to the pid in $1 as its tracer, then becomes `sleep $2`, still its tracer.
constexpr const char* kTracer =
    "/usr/bin/python3 -I -S -c 'import ctypes, os, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "pid = int(sys.argv[1])\n"
    "if libc.ptrace(16, pid, None, None) == 0: os.waitpid(pid, 0x40000000)\n"
    "os.execvp(\"sleep\", [\"sleep\", sys.argv[2]])' ";

// Starts the tracer on `target` and waits until it has attached (it has become `sleep`).
std::string traced(const std::string& target) {
  return kTracer + target + " @ & t=$!; while read -r c < /proc/$t/comm && [ \"$c\" != sleep ]; do sleep 0.01; done";
}

constexpr char kScriptSeparator = '\x1f';

// The supervisor: the parent of the run's $PPID.
std::string findSupervisor(const std::string& parent) { return "read -r _ _ _ s _ < /proc/" + parent + "/stat; "; }

std::atomic<int> witnessed{0};

void witness(int signalNumber) {
  int none = 0;
  witnessed.compare_exchange_strong(none, signalNumber);
}

double ticksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace

std::vector<Escape> shellEscapes(int chainDepth, bool huntSupervisor, const std::string& parent) {
  std::vector<Escape> escapes = {
      {"kill 0", "trap '' TERM; sh -c 'trap \"kill 0\" EXIT; true'", 0},
      {"$PPID stopped", "kill -STOP " + parent, 0},
      {"$PPID traced", traced(parent), 1},
      {"$PPID killed", "kill -9 " + parent, 0},
  };
  if (chainDepth > 0) {
    // Each level waits for the next, so that the chain stays nested.
    escapes.push_back({"a chain of " + std::to_string(chainDepth) + " shells that ignore SIGTERM",
                       "c='trap \"\" TERM; if [ $1 -gt 0 ]; then sh -c \"$0\" \"$0\" $(($1 - 1)) \"$2\"; "
                       "else exec sleep \"$2\"; fi; true'; sh -c \"$c\" \"$c\" " +
                           std::to_string(chainDepth) + " @ &",
                       static_cast<std::size_t>(chainDepth) + 1});
  }
  if (huntSupervisor) {
    escapes.push_back({"supervisor stopped", findSupervisor(parent) + "kill -STOP $s", 0, true});
    escapes.push_back({"supervisor traced", findSupervisor(parent) + traced("$s"), 1, true, true});
    escapes.push_back({"supervisor killed", findSupervisor(parent) + "kill -9 $s", 0, true, true, true});
  }
  return escapes;
}

std::string EscapeRow::script(std::string_view tail) const {
  return withMarker(escape.script + "\n" + std::string(tail), marker);
}

std::vector<EscapeRow> escapeRows(std::vector<Escape> escapes, int& caseNumber) {
  std::vector<EscapeRow> rows;
  for (auto& escape : escapes) rows.push_back({std::move(escape), runMarker(++caseNumber), {}});
  return rows;
}

bool waitUntilUnderWay(EscapeRow& row, std::size_t extra) {
  row.seen = waitForMarked(row.marker, row.escape.underWay + extra);
  EXPECT_GE(row.seen.size(), row.escape.underWay + extra) << row.escape.name << " is not under way";
  return row.seen.size() >= row.escape.underWay + extra;
}

void expectAllGone(const std::vector<EscapeRow>& rows, std::chrono::steady_clock::time_point ended, double grace) {
  std::vector<ProcessListing> seen;
  std::vector<std::string> markers;
  for (const EscapeRow& row : rows) {
    seen.insert(seen.end(), row.seen.begin(), row.seen.end());
    markers.push_back(row.marker);
  }
  std::chrono::steady_clock::time_point goneAt;
  const auto left = markersLeft(seen, markers, goneAt);
  const double took = std::chrono::duration<double>(goneAt - ended).count();
  for (const EscapeRow& row : rows) {
    if (std::find(left.begin(), left.end(), row.marker) == left.end()) continue;
    const auto leftovers = markedProcesses(row.marker);
    EXPECT_TRUE(leftovers.empty()) << row.escape.name << ": " << leftovers.size() << " left";
  }
  EXPECT_LT(took, grace + kEndBound) << "the runs took this long to end";
}

std::string joinScripts(const std::vector<std::string>& scripts) {
  std::string joined;
  for (const auto& script : scripts) joined += script + kScriptSeparator;
  return joined;
}

std::vector<std::string> splitScripts(std::string_view joined) {
  std::vector<std::string> scripts;
  for (std::size_t begin = 0, end; (end = joined.find(kScriptSeparator, begin)) != std::string_view::npos; begin = end + 1) {
    scripts.emplace_back(joined.substr(begin, end - begin));
  }
  return scripts;
}

void expectSupervisorsIdle(pid_t owner) {
  const auto supervisors = supervisorsOf(owner);
  EXPECT_FALSE(supervisors.empty());
  for (const auto& supervisor : supervisors) {
    const auto times = processTimes(supervisor.pid);
    if (!times) continue;  // ended meanwhile
    EXPECT_LT(times->processor, 0.2 * times->age + 0.05) << "a supervisor spins";
  }
}

double killOwner(Process& owner) {
  expectSupervisorsIdle(owner.pid());
  EXPECT_TRUE(owner.isRunning()) << "the owner was harmed";
  owner.signal(SIGKILL);
  owner.wait();
  return ContainedRun::ownerGoneGrace;
}

SignalWitness::SignalWitness(std::initializer_list<int> signalNumbers) : signals_(signalNumbers) {
  witnessed = 0;
  struct sigaction action {};
  action.sa_handler = witness;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : signals_) ::sigaction(signalNumber, &action, nullptr);
}

SignalWitness::~SignalWitness() {
  for (int signalNumber : signals_) ::signal(signalNumber, SIG_DFL);
}

int SignalWitness::received() const { return witnessed.load(); }

std::vector<ProcessListing> supervisorsOf(pid_t owner) {
  std::vector<ProcessListing> found;
  for (const auto& listing : runningProcesses()) {
    if (listing.parent != owner || listing.state == 'Z') continue;
    std::ifstream comm("/proc/" + std::to_string(listing.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps 15 bytes of a name.
    if (name == std::string("sorvex-supervisor").substr(0, 15)) found.push_back(listing);
  }
  return found;
}

std::optional<ProcessTimes> processTimes(pid_t pid) {
  const std::string text = procFile(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ")": utime and stime are fields 11 and 12, the start time 19 (in clock ticks).
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 20) {
    const auto end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = 0;
  if (fields.size() < 20 || !(uptimeFile >> uptime)) return std::nullopt;
  const double ticks = ticksPerSecond();
  return ProcessTimes{(std::stod(fields[11]) + std::stod(fields[12])) / ticks, uptime - std::stod(fields[19]) / ticks};
}

void closeStandardStreamsIfAsked() {
  if (!std::getenv(kClosedStreamsVariable)) return;
  for (int stream = 0; stream < 3; ++stream) ::close(stream);
}

}  // namespace sorvex::testing
