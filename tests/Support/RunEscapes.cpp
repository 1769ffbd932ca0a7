#include "RunEscapes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

#include "ProcFiles.h"
#include "RunLeftovers.h"
#include "SorvexCore/Platform/CgroupHome.h"
#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "Support/MainQueue.h"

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

// Where a gated row's hunt waits: a file named with the row's marker, made by openGates.
std::string gateFile() { return (std::filesystem::temp_directory_path() / "sorvex-gate-@").native(); }
std::string gatePath() { return "'" + gateFile() + "'"; }

constexpr char kScriptSeparator = '\x1f';

// The supervisor: the parent of the run's $PPID.
std::string findSupervisor(const std::string& parent) { return "read -r _ _ _ s _ < /proc/" + parent + "/stat; "; }

std::atomic<int> witnessed{0};

void witness(int signalNumber) {
  int none = 0;
  witnessed.compare_exchange_strong(none, signalNumber);
}

double ticksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// A job that ignores SIGTERM, moves itself to the cgroup of the folder `folder` (made first with
// `make`), and becomes a marked sleep.
std::string movedJob(const std::string& folder, bool make = false) {
  return std::string("trap '' TERM; sh -c '") + (make ? "mkdir -p \"$1\" && " : "") +
         "echo $$ > \"$1/cgroup.procs\"; exec sleep \"$2\"' x " + folder + " @ 2>/dev/null &";
}

// Waits until the job just started has become its sleep (it has moved, or failed to).
constexpr const char* kJobMoved = " while ! grep -qx sleep /proc/$!/comm 2>/dev/null; do sleep 0.01; done;";

// The cgroups this test program makes beside its runs' (for escapes, for a delegated repeat, for a
// frozen process) are named with its identity, pid and start time, which no later process has:
// test programs that run at once share their cgroup, each removes only its own, and one killed
// before it could leaves its folders to the next, which removes them once its maker is gone.
constexpr std::string_view kMadeCgroupKinds[] = {"sorvex-escape-", "sorvex-delegated-", "sorvex-frozen-"};

std::string ownIdentity() {
  static const std::string identity = [] {
    const auto self = runningProcess(::getpid());
    return std::to_string(::getpid()) + "." + std::to_string(self ? self->startTime : 0);
  }();
  return identity;
}

std::string madeCgroupName(std::string_view kind, const std::string& rest = "") {
  return std::string(kind) + ownIdentity() + (rest.empty() ? "" : "-" + rest);
}

std::string escapeCgroupPrefix() { return madeCgroupName(kMadeCgroupKinds[0]) + "-"; }

// Whether the maker named in a folder's name (after its kind: "<pid>.<start time>") has gone. A name
// without both says nothing, and is kept.
bool makerGone(std::string_view identity) {
  const auto dot = identity.find('.');
  if (dot == std::string_view::npos) return false;
  const auto end = identity.find('-', dot);
  const std::string pid(identity.substr(0, dot));
  const std::string start(identity.substr(dot + 1, end == std::string_view::npos ? end : end - dot - 1));
  if (pid.empty() || start.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
      start.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const auto maker = runningProcess(static_cast<pid_t>(std::stol(pid)));
  return !maker || maker->startTime != std::stoull(start);
}

// Removes a cgroup and the cgroups inside it, deepest first; one that holds a process stays, and
// so does everything above it.
void removeCgroupTree(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) removeCgroupTree(entry.path());
  }
  ::rmdir(folder.c_str());
}

}  // namespace

void removeLeftCgroups() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ownCgroupFolder(), error)) {
    const std::string name = entry.path().filename().native();
    for (const std::string_view kind : kMadeCgroupKinds) {
      if (name.starts_with(kind) && makerGone(std::string_view(name).substr(kind.size()))) removeCgroupTree(entry.path());
    }
  }
}

namespace {

// Once a program, before it makes cgroups of its own.
void removeLeftCgroupsOnce() {
  static std::once_flag swept;
  std::call_once(swept, removeLeftCgroups);
}

// Whether the cgroup `folder` holds no process, waiting (by its events file, which tells each
// change) until it does or `giveUp` comes.
bool awaitEmptyCgroup(const std::filesystem::path& folder, std::chrono::steady_clock::time_point giveUp) {
  const int events = ::open((folder / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (events < 0) return true;
  bool empty = false;
  for (;;) {
    char text[256];
    const ssize_t length = ::pread(events, text, sizeof text - 1, 0);
    const std::string_view content(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    empty = length <= 0 || content.find("populated 0") != std::string_view::npos;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (empty || left.count() <= 0) break;
    pollfd changed{events, POLLPRI, 0};
    ::poll(&changed, 1, static_cast<int>(left.count()));
  }
  ::close(events);
  return empty;
}

// Removes the cgroups this program's escapes made. The processes of runs being ended may still be
// in them as the program exits: each goes once it is empty.
void removeEscapeCgroups() {
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kPatience));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ownCgroupFolder(), error)) {
    if (!entry.path().filename().native().starts_with(escapeCgroupPrefix())) continue;
    if (awaitEmptyCgroup(entry.path(), giveUp)) ::rmdir(entry.path().c_str());
  }
}

// Whichever test program makes escapes that leave cgroups, the cgroups go with it, also from the
// tables that do not look for them.
void removeEscapeCgroupsAtExit() {
  removeLeftCgroupsOnce();
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(removeEscapeCgroups); });
}

}  // namespace

std::string ownCgroupFolder() {
  std::ifstream file("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(file, line)) {
    if (line.starts_with("0::/")) path = line.substr(3);
  }
  if (auto table = readMountInfo(); table && !path.empty()) {
    for (const MountEntry& mount : parseMountInfo(*table)) {
      if (mount.fileSystemType != "cgroup2") continue;
      auto folder = CgroupHome::folderIn(mount, path);
      if (!folder) continue;
      if (folder->ends_with("/")) folder->pop_back();
      return *folder;
    }
  }
  return "/nonexistent";
}

namespace {

// The cgroups of `owner`'s runs ("sorvex-run-<owner mark>-<16 hex digits>").
std::vector<std::string> runCgroupsOf(pid_t owner) {
  constexpr std::string_view kPrefix = "sorvex-run-";
  constexpr std::size_t kRandom = 16;
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ownCgroupFolder(), error)) {
    const std::string name = entry.path().filename().native();
    if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kRandom + 2) continue;
    const auto mark = OwnerMark::parse(std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kRandom - 1));
    if (mark && mark->pid == static_cast<std::uint64_t>(owner)) found.push_back(name);
  }
  return found;
}

}  // namespace

void expectNoCgroupLeft(pid_t owner) {
  const std::filesystem::path folder = ownCgroupFolder();
  std::vector<std::string> left;
  runMainUntil([&] { return (left = runCgroupsOf(owner)).empty(); }, testing::kPatience);
  for (const auto& name : left) ADD_FAILURE() << name << " is left";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with(escapeCgroupPrefix())) {
      EXPECT_EQ(::rmdir(entry.path().c_str()), 0) << name << " still holds a process";
    }
  }
}

void runDelegated(const std::string& filter, const std::string& variable) {
  const std::string home = ownCgroupFolder();
  if (::geteuid() != 0 || home == "/nonexistent") GTEST_SKIP() << "no cgroup v2 of ours to delegate from";
  constexpr uid_t kUser = 65534;
  removeLeftCgroupsOnce();
  const std::string delegated = home + "/" + madeCgroupName(kMadeCgroupKinds[1]);
  if (::mkdir(delegated.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup in " << home;
  for (const char* file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
    ASSERT_EQ(::chown((delegated + file).c_str(), kUser, kUser), 0) << file;
  }
  const std::string place = std::filesystem::temp_directory_path() / ("sorvex-delegated-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(::chown(place.c_str(), kUser, kUser), 0);
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c",
                       "echo $$ > \"$1/cgroup.procs\" || exit 77; command -v setpriv >/dev/null || exit 77; "
                       "exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \"$2\" "
                       "--gtest_filter=\"$3\"",
                       "sh", delegated, std::filesystem::read_symlink("/proc/self/exe").native(), filter};
  options.environment = processEnvironment();
  (*options.environment)[variable] = "1";
  (*options.environment)["TMPDIR"] = place;
  (*options.environment)["HOME"] = place;
  options.standardError = ProcessStream::output;
  auto result = runProcess(options);
  std::error_code error;
  std::filesystem::remove_all(place, error);
  // Empty once the program and the supervisors its last runs left have ended (they may still be
  // closing when it exits), unless a run's cgroup was left inside it.
  runMainUntil(
      [&] {
        std::ifstream events(delegated + "/cgroup.events");
        std::string line;
        while (std::getline(events, line)) {
          if (line == "populated 0") return true;
        }
        return false;
      },
      kPatience);
  const bool removed = ::rmdir(delegated.c_str()) == 0;
  ASSERT_TRUE(result && *result);
  if ((*result)->status.code == 77) GTEST_SKIP() << "no way to give up root here";
  EXPECT_TRUE((*result)->status.succeeded()) << (*result)->standardOutput;
  EXPECT_TRUE(removed) << "a cgroup is left in " << delegated;
}

void runWithoutCgroups(const std::string& filter, const std::string& variable) {
  std::string remount;
  if (auto table = readMountInfo()) {
    for (const MountEntry& mount : parseMountInfo(*table)) {
      if (mount.fileSystemType == "cgroup2") remount += " '" + mount.mountPoint.native() + "'";
    }
  }
  ProcessOptions options;
  options.executable = "/usr/bin/unshare";
  options.arguments = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                       "for m in" + remount + "; do mount -o remount,bind,ro \"$m\" || exit 77; done; exec \"$@\"", "sh",
                       std::filesystem::read_symlink("/proc/self/exe").native(), "--gtest_filter=" + filter};
  options.environment = processEnvironment();
  (*options.environment)[variable] = "1";
  options.standardError = ProcessStream::output;
  auto result = runProcess(options);
  ASSERT_TRUE(result && *result);
  if ((*result)->status.code == 77 || ((*result)->status.code == 1 && (*result)->standardOutput.find("unshare:") == 0)) {
    GTEST_SKIP() << "no private mount namespace here: " << (*result)->standardOutput;
  }
  EXPECT_TRUE((*result)->status.succeeded()) << (*result)->standardOutput;
}

namespace {

bool writeCgroupFile(const std::string& path, const std::string& value) {
  std::ofstream file(path);
  return static_cast<bool>(file << value << std::flush);
}

}  // namespace

std::unique_ptr<FrozenProcess> FrozenProcess::freeze(pid_t pid) {
  const std::string home = ownCgroupFolder();
  removeLeftCgroupsOnce();
  const std::string folder = home + "/" + madeCgroupName(kMadeCgroupKinds[2], std::to_string(pid));
  if (home == "/nonexistent" || ::mkdir(folder.c_str(), 0755) != 0) return nullptr;
  std::unique_ptr<FrozenProcess> frozen(new FrozenProcess(pid, folder));
  EXPECT_TRUE(writeCgroupFile(folder + "/cgroup.procs", std::to_string(pid))) << "cannot move " << pid;
  EXPECT_TRUE(writeCgroupFile(folder + "/cgroup.freeze", "1"));
  // Frozen once every process of the cgroup is: cgroup.events says so.
  const bool settled = runMainUntil(
      [&] {
        std::ifstream events(folder + "/cgroup.events");
        std::string line;
        while (std::getline(events, line)) {
          if (line == "frozen 1") return true;
        }
        return false;
      },
      kPatience);
  EXPECT_TRUE(settled) << pid << " did not freeze";
  return frozen;
}

FrozenProcess::~FrozenProcess() {
  // Back where it was (unless it has ended) before the thaw: moved to a cgroup that is not frozen
  // it thaws there, while thawed here first it could start processes that stay here.
  writeCgroupFile(ownCgroupFolder() + "/cgroup.procs", std::to_string(pid_));
  writeCgroupFile(folder_ + "/cgroup.freeze", "0");
  EXPECT_EQ(::rmdir(folder_.c_str()), 0) << folder_ << " still holds a process";
}

std::vector<Escape> shellEscapes(int chainDepth, bool huntSupervisor, const std::string& parent, bool gated) {
  removeEscapeCgroupsAtExit();
  const std::string owners = "'" + ownCgroupFolder() + "'";
  const std::string beside = "'" + ownCgroupFolder() + "/" + escapeCgroupPrefix() + "@'";
  // The run's own cgroup, found as the one of its owner's that lists the program.
  const std::string inside =
      "for d in " + owners + "/sorvex-run-*; do grep -qx $$ \"$d/cgroup.procs\" 2>/dev/null && r=$d; done; ";
  std::vector<Escape> escapes = {
      {"kill 0", "trap '' TERM; sh -c 'trap \"kill 0\" EXIT; true'", 0},
      {"$PPID stopped", "kill -STOP " + parent, 0},
      {"$PPID traced", traced(parent), 1},
      {"$PPID killed", "kill -9 " + parent, 0},
      {"a job moved to its owner's cgroup", movedJob(owners), 1},
      {"a job moved to a cgroup it made beside the run's", movedJob(beside, true), 1},
      {"a job moved to a cgroup it made two levels inside the run's",
       inside + movedJob("\"${r:-/nonexistent}/inner/deeper\"", true), 1},
  };
  if (chainDepth > 0) {
    // Each level waits for the next, so that the chain stays nested.
    escapes.push_back({"a chain of " + std::to_string(chainDepth) + " shells that ignore SIGTERM",
                       "c='trap \"\" TERM; if [ $1 -gt 0 ]; then sh -c \"$0\" \"$0\" $(($1 - 1)) \"$2\"; "
                       "else exec sleep \"$2\"; fi; true'; sh -c \"$c\" \"$c\" " +
                           std::to_string(chainDepth) + " @ &",
                       static_cast<std::size_t>(chainDepth) + 1});
  }
  if (!huntSupervisor) return escapes;
  // Tracing a process that is not dumpable takes privilege: without it the row runs as a plain one.
  const bool mayTrace = ::geteuid() == 0;
  const std::string supervisor = findSupervisor(parent);
  std::vector<Escape> hunts = {
      {"supervisor stopped", supervisor + "kill -STOP $s", 0, true, true},
      {"supervisor traced", supervisor + traced("$s"), 1, true, mayTrace},
      {"supervisor killed", supervisor + "kill -9 $s", 0, true, true},
      {"supervisor killed once a job left for its owner's cgroup",
       supervisor + movedJob(owners) + kJobMoved + " kill -9 $s", 1, true, true},
      {"supervisor killed once a job left for a cgroup beside the run's",
       supervisor + movedJob(beside, true) + kJobMoved + " kill -9 $s", 1, true, true},
      {"supervisor stopped in a loop", supervisor + "(trap '' TERM; while kill -STOP $s 2>/dev/null; do :; done) &", 0,
       true, true, false, true},
      {"supervisor stopped in a loop with pauses",
       supervisor + "(trap '' TERM; while kill -STOP $s 2>/dev/null; do sleep 0.05; done) &", 0, true, true},
  };
  for (auto& hunt : hunts) {
    if (gated) {
      // What the hunt starts shows only once the gate is open: the row is under way before.
      hunt.script = "(while [ ! -e " + gatePath() + " ]; do sleep 0.01; done; " + hunt.script + ") &";
      hunt.underWay = 0;
      hunt.gated = true;
    }
    escapes.push_back(std::move(hunt));
  }
  return escapes;
}

std::vector<Escape> runnerShellEscapes(int chainDepth, bool ownerKilled, const std::string& parent) {
  std::vector<Escape> tried;
  for (auto& escape : shellEscapes(chainDepth, true, parent, ownerKilled)) {
    if (!escape.spins) tried.push_back(std::move(escape));
  }
  return tried;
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
  // A row that hunts its supervisor at once is ended at once, by its owner: what it started may be
  // gone before it could be seen.
  if (row.escape.endedByOwner && !row.escape.gated) {
    row.seen = markedProcesses(row.marker);
    return true;
  }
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

void openGates(const std::vector<EscapeRow>& rows, pid_t owner) {
  std::vector<std::string> opened;
  for (const EscapeRow& row : rows) {
    if (!row.escape.gated) continue;
    opened.push_back(withMarker(gateFile(), row.marker));
    std::ofstream(opened.back()).put('\n');
  }
  for (const EscapeRow& row : rows) {
    if (row.escape.gated && row.escape.endedByOwner) {
      EXPECT_TRUE(noneLeft(row.seen, row.marker)) << row.escape.name << ": the owner did not end the run";
    }
  }
  for (const auto& gate : opened) std::filesystem::remove(gate);
  // A run ended without its supervisor is done with once its owner has removed its cgroup: until
  // then it has a cgroup and no supervisor.
  if (owner > 0) {
    EXPECT_TRUE(runMainUntil([&] { return runCgroupsOf(owner).size() <= supervisorsOf(owner).size(); }, testing::kPatience))
        << "the owner did not finish the runs it ended";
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
