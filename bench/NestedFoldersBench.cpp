// Making and copying a chain of nested folders, beside `mkdir -p` and `cp -a` on the same chain.
// The cost per folder should not grow with the depth: each case prints its wall time per level, and
// its fit to N with the fit's RMS, which a cost growing faster than the depth makes large. (Left to
// pick the class itself, Google Benchmark picks it by CPU time, here the waiting main thread's or a
// tool's parent's.)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/SystemFileManager.h"

namespace {

using namespace sorvex;
namespace fs = std::filesystem;

std::string chain(std::int64_t depth) {
  std::string name;
  for (std::int64_t i = 0; i < depth; ++i) name += "folder/";
  return name;
}

// False, with the run marked failed, when the operation did not finish cleanly.
bool finish(TransferQueue& queue, FileOperationRequest request, benchmark::State& state) {
  auto operation = queue.enqueue(std::move(request));
  runMainUntil([&] { return operation->state().isTerminal(); }, 1e9);
  if (operation->state() == OperationState::finished() && operation->errors().empty()) return true;
  const std::string why = operation->errors().empty() ? operation->state().message()
                                                      : operation->errors().front().description();
  state.SkipWithError(why.c_str());
  return false;
}

// Deep trees are removed by descriptor: a path past PATH_MAX would stop a removal by path.
void clear(const fs::path& item) { (void)SystemFileManager::shared().removeItem(item); }

// A fresh folder in the temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "sorvex-nested-XXXXXX").native();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    if (!path_.empty()) clear(path_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& leaf) const { return path_ / leaf; }

 private:
  fs::path path_;
};

bool runTool(const std::string& command, benchmark::State& state) {
  if (std::system(command.c_str()) == 0) return true;
  state.SkipWithError(command.c_str());
  return false;
}

// Times `step` once per iteration; what it made at `made` is removed between, untimed.
template <class Step>
void timeEach(benchmark::State& state, const fs::path& made, const Step& step) {
  for (auto _ : state) {
    if (!step()) break;
    state.PauseTiming();
    clear(made);
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  // The wall time per level, which stays flat where the cost grows with the depth alone.
  using benchmark::Counter;
  state.counters["per_level"] =
      Counter(static_cast<double>(state.range(0)), Counter::kIsIterationInvariantRate | Counter::kInvert);
}

void CreateNestedFolders(benchmark::State& state, bool refusingLinks) {
  Scratch dir;
  TransferQueue queue;
  const std::string name = chain(state.range(0));
  timeEach(state, dir / "folder", [&] {
    auto request = FileOperationRequest::createDirectory(name, dir.path());
    // What an agent's request makes: its folders checked against links.
    request.refusesLinks = refusingLinks;
    return finish(queue, std::move(request), state);
  });
}

void MkdirP(benchmark::State& state) {
  Scratch dir;
  const std::string command = "mkdir -p '" + (dir / chain(state.range(0))).native() + "'";
  timeEach(state, dir / "folder", [&] { return runTool(command, state); });
}

void CopyNestedFolders(benchmark::State& state) {
  Scratch dir;
  TransferQueue queue;
  if (!finish(queue, FileOperationRequest::createDirectory("source/" + chain(state.range(0)), dir.path()), state)) return;
  (void)SystemFileManager::shared().createDirectory(dir / "into");
  timeEach(state, dir / "into/source", [&] {
    return finish(queue, FileOperationRequest::copy({dir / "source"}, dir / "into", ConflictPolicy::skip), state);
  });
}

void CpA(benchmark::State& state) {
  Scratch dir;
  TransferQueue queue;
  if (!finish(queue, FileOperationRequest::createDirectory("source/" + chain(state.range(0)), dir.path()), state)) return;
  const std::string command = "cp -a '" + (dir / "source").native() + "' '" + (dir / "into").native() + "'";
  timeEach(state, dir / "into", [&] { return runTool(command, state); });
}

// A small folder copied into a chain of folders that is not there yet, as an agent asks for it (its
// paths checked against links): made by the copy, or made first by its own request as a host does.
void CopyIntoNewNestedDestination(benchmark::State& state, bool madeFirst) {
  Scratch dir;
  TransferQueue queue;
  if (!finish(queue, FileOperationRequest::createDirectory("small/inner", dir.path()), state)) return;
  const std::string name = chain(state.range(0));
  timeEach(state, dir / "into", [&] {
    if (madeFirst) {
      auto made = FileOperationRequest::createDirectory("into/" + name, dir.path());
      made.refusesLinks = true;
      if (!finish(queue, std::move(made), state)) return false;
    }
    auto request = FileOperationRequest::copy({dir / "small"}, dir / "into" / name, ConflictPolicy::skip);
    request.refusesLinks = true;
    return finish(queue, std::move(request), state);
  });
}

#define FITTED Complexity(benchmark::oN)->Unit(benchmark::kMillisecond)->UseRealTime()
#define DEPTHS Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->FITTED
BENCHMARK_CAPTURE(CreateNestedFolders, followingLinks, false)->DEPTHS;
BENCHMARK_CAPTURE(CreateNestedFolders, refusingLinks, true)->DEPTHS;
BENCHMARK(MkdirP)->DEPTHS;
#define COPY_DEPTHS Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->FITTED
BENCHMARK(CopyNestedFolders)->COPY_DEPTHS;
// cp names every entry by its whole path, which fails past PATH_MAX ("File name too long"), from
// about 580 levels of "folder/" on.
BENCHMARK(CpA)->Arg(125)->Arg(250)->Arg(500)->FITTED;
BENCHMARK_CAPTURE(CopyIntoNewNestedDestination, madeByTheCopy, false)->COPY_DEPTHS;
BENCHMARK_CAPTURE(CopyIntoNewNestedDestination, madeFirst, true)->COPY_DEPTHS;

}  // namespace

BENCHMARK_MAIN();
