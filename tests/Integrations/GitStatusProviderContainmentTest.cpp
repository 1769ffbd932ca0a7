#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "SorvexCore/Integrations/GitStatusProvider.h"
#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"
#include "Support/TempDir.h"

namespace sorvex::git_containment {
namespace {

namespace fs = std::filesystem;
using testing::Escape;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kGitsVariable = "SORVEX_CONTAINED_GITS";
// Between SIGTERM and SIGKILL at a time-out or a cancel (GitStatusProvider.cpp).
constexpr double kKillDelay = 2;
constexpr double kTimeout = 2;
// The stand-ins wait and use no processor time: the clock's bound stops them (GitStatusProvider.h).
constexpr double kClockBound = 4 * kTimeout;

enum class Ending { endsByItself, timedOut, cancelled, ownerKilled };

std::vector<Escape> escapes(int chainDepth, bool ownerKilled) {
  std::vector<Escape> all = {
      {"orphan in a session of its own", "trap '' TERM\n(setsid sleep @ &)", 1},
      {"trap that starts a job and exits", "trap 'sleep @ & exit 143' TERM", 0},
      {"orphan of a grandchild", "(sh -c 'sleep @ &' &)", 1},
  };
  for (auto& escape : testing::runnerShellEscapes(chainDepth, ownerKilled)) all.push_back(std::move(escape));
  return all;
}

// A stand-in git per row, each in a repository of its own: the row's escape, then the tail.
std::vector<fs::path> standIns(const testing::TempDir& dir, const std::vector<testing::EscapeRow>& table,
                               const char* tail) {
  std::vector<fs::path> gits;
  for (const auto& row : table) {
    const fs::path git = dir / ("git-" + row.marker);
    std::ofstream(git) << "#!/bin/sh\n" << row.script(tail) << "\n";
    ::chmod(git.c_str(), 0755);
    fs::create_directories(dir / ("repo-" + row.marker) / ".git");
    gits.push_back(git);
  }
  return gits;
}

fs::path repositoryOf(const fs::path& git) {
  return git.parent_path() / ("repo-" + git.filename().native().substr(4));
}

// Each row's git runs at once, and every request ends the same way: the owner lives and is never
// signalled, a time-out is answered at its time, and nothing git started outlives its request by
// more than the grace and the bound.
TEST(GitStatusProviderContainmentTest, NothingGitStartedSurvivesItsRequestAndItsOwnerIsNeverHarmed) {
  const double savedTimeout = GitStatusProvider::timeout();
  testing::TempDir dir;
  int caseNumber = 0;
  for (Ending ending : {Ending::endsByItself, Ending::timedOut, Ending::cancelled, Ending::ownerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    testing::SignalWitness witness({SIGTERM, SIGINT, SIGHUP});
    auto table = testing::escapeRows(escapes(ending == Ending::cancelled ? testing::kRunnerChainDepth : 0, ending == Ending::ownerKilled), caseNumber);
    const auto gits = standIns(dir, table, ending == Ending::endsByItself ? testing::kEndsLeaving : testing::kGoesOn);
    GitStatusProvider::setTimeout(ending == Ending::timedOut ? kTimeout : 600);
    std::vector<std::shared_ptr<GitStatusProvider>> providers;
    std::vector<std::shared_ptr<GitRequest>> requests;
    // A request's time-out counts from the request itself.
    std::vector<SteadyClock::time_point> asked(table.size());
    std::vector<std::optional<SteadyClock::time_point>> answered(table.size());
    std::shared_ptr<Process> owner;
    if (ending == Ending::ownerKilled) {
      std::vector<std::string> paths;
      for (const auto& git : gits) paths.push_back(git.native());
      owner = testing::startOwnerHost("GitStatusProviderContainmentHost.DISABLED_AsksGit",
                                      {{kGitsVariable, testing::joinScripts(paths)}, {testing::kClosedStreamsVariable, "1"}});
      ASSERT_TRUE(owner);
    } else {
      for (std::size_t i = 0; i < gits.size(); ++i) {
        providers.push_back(GitStatusProvider::make(gits[i]));
        asked[i] = SteadyClock::now();
        requests.push_back(providers.back()->status(repositoryOf(gits[i]),
                                                    [&answered, i](auto) { answered[i] = SteadyClock::now(); }));
      }
    }
    // A time-out may come before a stand-in is under way on a busy machine, and what one that ends
    // by itself left is stopped soon after: neither is waited for.
    if (ending == Ending::cancelled || ending == Ending::ownerKilled) {
      for (auto& row : table) ASSERT_TRUE(testing::waitUntilUnderWay(row));
    }
    const auto allAnswered = [&](double limit) {
      return runMainUntil([&] { return std::all_of(answered.begin(), answered.end(), [](auto& a) { return a.has_value(); }); },
                          limit);
    };
    double grace = kKillDelay;
    switch (ending) {
      case Ending::endsByItself:
        ASSERT_TRUE(allAnswered(60));
        break;
      case Ending::timedOut:
        ASSERT_TRUE(allAnswered(kClockBound + kKillDelay + testing::kAnswerBound)) << "a request was not answered at its time";
        for (std::size_t i = 0; i < answered.size(); ++i) {
          EXPECT_LT(std::chrono::duration<double>(*answered[i] - asked[i]).count(),
                    kClockBound + kKillDelay + testing::kAnswerBound);
        }
        break;
      case Ending::cancelled:
        for (auto& request : requests) request->cancel();
        break;
      case Ending::ownerKilled:
        testing::openGates(table, owner->pid());
        grace = testing::killOwner(*owner);
        break;
    }
    testing::expectAllGone(table, SteadyClock::now(), grace);
    EXPECT_EQ(witness.received(), 0) << "the owner was signalled";
  }
  GitStatusProvider::setTimeout(savedTimeout);
}

// Started again by the test above as the owner it kills, with its standard streams closed.
TEST(GitStatusProviderContainmentHost, DISABLED_AsksGit) {
  testing::closeStandardStreamsIfAsked();
  const char* gits = std::getenv(kGitsVariable);
  ASSERT_TRUE(gits);
  GitStatusProvider::setTimeout(600);
  std::vector<std::shared_ptr<GitStatusProvider>> providers;
  std::vector<std::shared_ptr<GitRequest>> requests;
  for (const auto& git : testing::splitScripts(gits)) {
    providers.push_back(GitStatusProvider::make(fs::path(git)));
    requests.push_back(providers.back()->status(repositoryOf(git), [](auto) {}));
  }
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::git_containment
