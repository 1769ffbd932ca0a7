#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "SorvexCore/Integrations/GitStatusProvider.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/RunLeftovers.h"
#include "Support/TempDir.h"

namespace sorvex::git_containment {
namespace {

namespace fs = std::filesystem;
using testing::markedProcesses;
using testing::noneLeft;
using testing::runMarker;
using testing::waitForMarked;
using testing::withMarker;

enum class Ending { timedOut, cancelled };

struct Case {
  const char* script;  // the stand-in git's body; "@" is the case's marker
  Ending ending;
};

// Each stand-in ignores SIGTERM or answers it by starting more, and never answers by itself.
const Case kCases[] = {
    {"trap '' TERM\n(setsid sleep @ &)\nsleep @\n", Ending::timedOut},
    {"trap 'sleep @ & exit 143' TERM\nsleep @ & wait\n", Ending::timedOut},
    {"trap '' TERM\n(sh -c 'sleep @ &' &)\nsleep @\n", Ending::cancelled},
    {"trap '(setsid sleep @ &); exit 143' TERM\nsleep @ & wait\n", Ending::cancelled},
};

TEST(GitStatusProviderContainmentTest, TheTimeLimitAndCancellingEndEverythingGitStarted) {
  const double savedTimeout = GitStatusProvider::timeout();
  testing::TempDir dir;
  dir.mkdir("repo/.git");
  int caseNumber = 0;
  for (const Case& test : kCases) {
    const std::string marker = runMarker(++caseNumber);
    SCOPED_TRACE(withMarker(test.script, marker));
    const fs::path git = dir / ("git" + std::to_string(caseNumber));
    std::ofstream(git) << "#!/bin/sh\n" << withMarker(test.script, marker);
    ::chmod(git.c_str(), 0755);
    // Long enough for the stand-in to be under way; the time-out cases rely on it passing.
    GitStatusProvider::setTimeout(test.ending == Ending::timedOut ? 1 : 600);
    auto provider = GitStatusProvider::make(git);
    bool done = false;
    std::optional<GitDirectoryStatus> result;
    auto request = provider->status(dir / "repo", [&](auto status) {
      result = std::move(status);
      done = true;
    });
    const auto seen = waitForMarked(marker, test.ending == Ending::cancelled ? 1 : 0);
    if (test.ending == Ending::timedOut) {
      // A git that ignores SIGTERM is killed after the grace: the request is answered.
      ASSERT_TRUE(runMainUntil([&] { return done; }, 60));
      EXPECT_FALSE(result);
    } else {
      ASSERT_FALSE(seen.empty());
      request->cancel();
    }
    EXPECT_TRUE(noneLeft(seen, marker)) << markedProcesses(marker).size() << " left";
  }
  GitStatusProvider::setTimeout(savedTimeout);
}

}  // namespace
}  // namespace sorvex::git_containment
