/*
 * Finds the processes that carry a marker, in their arguments or their environment, by reading
 * /proc, and waits for them to appear or to go. A look goes through a listing of the running
 * processes, drops zombies and dead ones, and compares the entries of the others with the marker.
 * The waits hand such looks to runMainUntil through a rate limiter and give up after one shared
 * guard. Processes seen earlier are also checked by pid and start time, so one that no longer
 * shows its marker still counts.
 */
#include "RunLeftovers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ProcFiles.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex::testing {

namespace {

constexpr double kGuard = 60;

// Whether one of the NUL-separated entries of /proc/<pid>/<list> is `entry`.
bool lists(pid_t pid, const char* list, const std::string& entry) {
  const std::string entries = procFile(pid, list);
  std::size_t begin = 0;
  while (begin < entries.size()) {
    // The last entry may lack its NUL: find then gives npos, min cuts that to the size, and begin
    // passes the end. Comparing whole entries keeps 3012.45671 from matching 3012.456712.
    const std::size_t end = std::min(entries.find('\0', begin), entries.size());
    if (entries.compare(begin, end - begin, entry) == 0) return true;
    begin = end + 1;
  }
  return false;
}

bool carries(pid_t pid, const std::string& marker) {
  return lists(pid, "cmdline", marker) || lists(pid, "environ", std::string(kMarkVariable) + "=" + marker);
}

bool isLive(const ProcessListing& listing) { return listing.state != 'Z' && listing.state != 'X'; }

}  // namespace

std::string runMarker(int caseNumber) {
  static std::atomic<int> count{0};
  // Case 12 in process 4567 gives "3012.45671" on the first call; the count sets later calls
  // apart.
  return std::to_string(3000 + caseNumber) + "." + std::to_string(::getpid()) + std::to_string(++count);
}

std::string withMarker(std::string text, const std::string& marker) {
  // The search resumes behind the inserted marker, so an @ inside the marker is not replaced
  // again.
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + marker.size())) {
    text.replace(at, 1, marker);
  }
  return text;
}

std::vector<ProcessListing> markedProcesses(const std::string& marker) {
  std::vector<ProcessListing> found;
  for (const auto& listing : runningProcesses()) {
    if (isLive(listing) && carries(listing.pid, marker)) found.push_back(listing);
  }
  return found;
}

bool stillRuns(const ProcessListing& listing) {
  const auto now = runningProcess(listing.pid);
  // The pid may have gone to a new process since; the start time tells the two apart.
  return now && now->startTime == listing.startTime && isLive(*now);
}

namespace {

// A condition that reads all of /proc, asked at most every 20 ms: the main queue asks every 10 ms,
// and a table of runs may hold a thousand processes.
std::function<bool()> seldom(std::function<bool()> condition) {
  // Shared, since the lambda cannot change its own captures when called, and its copies must keep
  // one time.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [condition = std::move(condition), last] {
    const auto now = std::chrono::steady_clock::now();
    if (now - *last < std::chrono::milliseconds(20)) return false;
    *last = now;
    return condition();
  };
}

}  // namespace

std::vector<ProcessListing> waitForMarked(const std::string& marker, std::size_t count) {
  std::vector<ProcessListing> found;
  runMainUntil(seldom([&] {
                 found = markedProcesses(marker);
                 return found.size() >= count;
               }),
               kGuard);
  return found;
}

bool noneLeft(const std::vector<ProcessListing>& seen, const std::string& marker) {
  // The seen processes are checked first: while one of them runs, the scan for the marker is
  // skipped.
  return runMainUntil(
      seldom([&] { return std::none_of(seen.begin(), seen.end(), stillRuns) && markedProcesses(marker).empty(); }),
      kGuard);
}

std::vector<std::string> markersLeft(const std::vector<ProcessListing>& seen, const std::vector<std::string>& markers,
                                     std::chrono::steady_clock::time_point& goneAt) {
  std::vector<std::string> left;
  runMainUntil(seldom([&] {
                 goneAt = std::chrono::steady_clock::now();
                 left.clear();
                 if (std::any_of(seen.begin(), seen.end(), stillRuns)) {
                   // A listing does not say which marker it belongs to, so while one still runs
                   // all the markers count as left.
                   left = markers;
                   return false;
                 }
                 for (const auto& listing : runningProcesses()) {
                   if (!isLive(listing)) continue;
                   for (const auto& marker : markers) {
                     if (std::find(left.begin(), left.end(), marker) == left.end() && carries(listing.pid, marker)) {
                       left.push_back(marker);
                     }
                   }
                 }
                 return left.empty();
               }),
               kGuard);
  return left;
}

std::shared_ptr<Process> startOwnerHost(const std::string& hostTest,
                                        const std::map<std::string, std::string>& environment) {
  ProcessOptions options;
  options.executable = std::filesystem::read_symlink("/proc/self/exe");
  options.arguments = {"--gtest_filter=" + hostTest, "--gtest_also_run_disabled_tests"};
  options.environment = processEnvironment();
  // Assigned over the copy of our environment, so a given value replaces one of ours with the same
  // name.
  for (const auto& [name, value] : environment) (*options.environment)[name] = value;
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::inherit;
  auto host = Process::spawn(options);
  return host ? *host : nullptr;
}

}  // namespace sorvex::testing
