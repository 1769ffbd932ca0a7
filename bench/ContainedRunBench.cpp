// What containing a run costs: starting one (a contained `true` beside a plain posix_spawn), ending
// a deep chain of processes, and the memory of its supervisors beside an owner that holds, and keeps
// rewriting, 100 MB, and watching runs that wait.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/RunningProcesses.h"
#include "BuildSupervisor.h"

extern char** environ;

namespace {

using namespace sorvex;

ProcessOptions trueOptions(bool contained) {
  ProcessOptions options;
  options.executable = "/bin/true";
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  options.contained = contained;
  return options;
}

void PosixSpawnTrue(benchmark::State& state) {
  char name[] = "true";
  char* argv[] = {name, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(PosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ProcessTrue(benchmark::State& state) {
  const auto options = trueOptions(false);
  for (auto _ : state) (*Process::spawn(options))->wait();
}
BENCHMARK(ProcessTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Until nothing of the run is left: the supervisor and the keeper ended and reaped.
void ContainedTrue(benchmark::State& state) {
  const auto options = trueOptions(true);
  for (auto _ : state) {
    auto process = *Process::spawn(options);
    process->wait();
    process->waitForRunEnd(60);
  }
}
BENCHMARK(ContainedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A chain of 1,000 nested shells that ignore SIGTERM, stopped with no grace: the time until no
// process of it is left (every process is killed in one round, whatever the depth).
void DeepChainEnd(benchmark::State& state) {
  constexpr int kDepth = 1000;
  char folder[] = "/tmp/sorvex-chain-XXXXXX";
  if (!::mkdtemp(folder)) return state.SkipWithError("mkdtemp");
  const std::string ready = std::string(folder) + "/ready";
  ProcessOptions options = trueOptions(true);
  options.executable = "/bin/sh";
  options.arguments = {"-c",
                       "c='trap \"\" TERM; if [ $1 -gt 0 ]; then sh -c \"$0\" \"$0\" $(($1 - 1)) \"$2\"; "
                       "else : > \"$2\"; exec sleep 600; fi; true'; exec sh -c \"$c\" \"$c\" " +
                           std::to_string(kDepth) + " '" + ready + "'"};
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(ready.c_str());
    auto process = *Process::spawn(options);
    while (::access(ready.c_str(), F_OK) != 0) ::usleep(10'000);
    state.ResumeTiming();
    process->stopRun(0);
    process->waitForRunEnd(600);
  }
  ::unlink(ready.c_str());
  ::rmdir(folder);
}
BENCHMARK(DeepChainEnd)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The proportional set size of a process, in kB; 0 when it cannot be read (a supervisor is not
// dumpable: only root reads its smaps_rollup).
double proportionalKilobytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 16, '\n');
  }
  return 0;
}

// Twenty runs started by an owner that rewrites its 100 MB before each start and once after: the
// supervisors (our children) and keepers (theirs, but for the programs) in PSS.
void SupervisorMemory(benchmark::State& state) {
  constexpr int kRuns = 20;
  constexpr std::size_t kBytes = 100 << 20;
  auto memory = std::make_unique<char[]>(kBytes);
  std::memset(memory.get(), 1, kBytes);
  ProcessOptions options = trueOptions(true);
  options.executable = "/bin/sleep";
  options.arguments = {"600"};
  for (auto _ : state) {
    std::vector<std::shared_ptr<Process>> runs;
    for (int run = 0; run < kRuns; ++run) {
      std::memset(memory.get(), run + 2, kBytes);
      runs.push_back(*Process::spawn(options));
    }
    std::memset(memory.get(), 99, kBytes);
    benchmark::DoNotOptimize(memory.get());
    double supervisors = 0, keepers = 0, programs = 0;
    std::vector<pid_t> programPids;
    for (const auto& run : runs) programPids.push_back(run->pid());
    const auto table = runningProcesses();
    for (const auto& listing : table) {
      if (listing.parent != ::getpid() || listing.state == 'Z') continue;
      supervisors += proportionalKilobytes(listing.pid);
      for (const auto& child : table) {
        if (child.parent != listing.pid) continue;
        const bool isProgram = std::find(programPids.begin(), programPids.end(), child.pid) != programPids.end();
        (isProgram ? programs : keepers) += proportionalKilobytes(child.pid);
        for (const auto& grandchild : table) {
          if (grandchild.parent == child.pid) programs += proportionalKilobytes(grandchild.pid);
        }
      }
    }
    state.counters["owner_MB"] = proportionalKilobytes(::getpid()) / 1024;
    state.counters["supervisors_MB"] = supervisors / 1024;
    state.counters["keepers_MB"] = keepers / 1024;
    state.counters["programs_MB"] = programs / 1024;
    state.counters["per_run_kB"] = (supervisors + keepers) / kRuns;
    for (const auto& run : runs) run->stopRun(0);
    for (const auto& run : runs) run->waitForRunEnd(60);
  }
}
BENCHMARK(SupervisorMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hundred runs that wait, watched for ten seconds (two looks for tracers) once they have had ten to
// settle (their starts are not idling): the processor time the owner spends on their supervisors,
// per run and second.
void IdleRunsWatched(benchmark::State& state) {
  constexpr int kRuns = 100;
  constexpr unsigned kSeconds = 10;
  ProcessOptions options = trueOptions(true);
  options.executable = "/bin/sleep";
  options.arguments = {"600"};
  std::vector<std::shared_ptr<Process>> runs;
  for (int run = 0; run < kRuns; ++run) runs.push_back(*Process::spawn(options));
  const auto processorSeconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  ::sleep(kSeconds);
  double used = 0;
  for (auto _ : state) {
    const double before = processorSeconds();
    ::sleep(kSeconds);
    used += processorSeconds() - before;
  }
  state.counters["owner_us_per_run_second"] = used * 1e6 / kRuns / kSeconds / static_cast<double>(state.iterations());
  for (const auto& run : runs) run->stopRun(0);
  for (const auto& run : runs) run->waitForRunEnd(60);
}
BENCHMARK(IdleRunsWatched)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
