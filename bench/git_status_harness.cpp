// Asks a fresh GitStatusProvider for a repository's root (request to completion on the main queue)
// and prints the best wall-clock seconds of RUNS tries. With --argv, prints the status run's
// arguments instead, NUL-separated, so that a script can time git with the very same command line.
// With --cached FOLDER, times the answer for that sub-folder right after a root request (the cache).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "SorvexCore/Integrations/GitStatusProvider.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "BuildSupervisor.h"

namespace {

using namespace sorvex;
using SteadyClock = std::chrono::steady_clock;

double ask(GitStatusProvider& provider, const std::filesystem::path& folder, bool& ok) {
  const auto start = SteadyClock::now();
  bool done = false;
  auto request = provider.status(folder, [&](std::optional<GitDirectoryStatus> status) {
    ok = status.has_value();
    done = true;
  });
  runMainUntil([&] { return done; }, 600);
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: git_status_harness REPO [--argv | --cached FOLDER]\n");
    return 2;
  }
  const std::filesystem::path repo = argv[1];
  if (argc >= 3 && std::strcmp(argv[2], "--argv") == 0) {
    for (const auto& argument : GitStatusProvider::statusArguments(repo.string(), "", {})) {
      std::fwrite(argument.c_str(), 1, argument.size() + 1, stdout);
    }
    return 0;
  }
  const std::optional<std::filesystem::path> cached =
      argc >= 4 && std::strcmp(argv[2], "--cached") == 0 ? std::optional(repo / argv[3]) : std::nullopt;
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 5;
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    auto provider = GitStatusProvider::make();
    bool ok = false;
    double seconds = ask(*provider, repo, ok);
    if (cached) seconds = ask(*provider, *cached, ok);
    if (!ok) {
      std::fprintf(stderr, "no status\n");
      return 1;
    }
    if (seconds < best) best = seconds;
  }
  std::printf("%.6f\n", best);
  return 0;
}
