#include "SorvexCore/Integrations/GitStatusProvider.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "Support/ScopedEnv.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using enum GitFileStatus;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// A git setup under a private HOME, so that no configuration of the machine's user takes part.
class GitStatusProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTTL_ = GitStatusProvider::ttl();
    savedTimeout_ = GitStatusProvider::timeout();
    home_.mkdir("home");
    sh("git config --global user.name Tester && git config --global user.email tester@example.com && "
       "git config --global init.defaultBranch main && git config --global protocol.file.allow always");
  }
  void TearDown() override {
    GitStatusProvider::setTTL(savedTTL_);
    GitStatusProvider::setTimeout(savedTimeout_);
    Clock::setShared(nullptr);
  }

  std::string sh(const std::string& command) {
    auto result = testing::runShell(command);
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.err;
    return result.out;
  }

  std::string write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::string makeScript(const fs::path& path, const std::string& body) {
    write(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // Asks and runs the main queue until the answer arrives.
  static std::optional<GitDirectoryStatus> ask(GitStatusProvider& provider, const fs::path& folder) {
    bool done = false;
    std::optional<GitDirectoryStatus> result;
    auto request = provider.status(folder, [&](std::optional<GitDirectoryStatus> status) {
      EXPECT_TRUE(isMainThread());
      result = std::move(status);
      done = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return done; }, 60));
    return result;
  }

  TempDir home_;
  ScopedEnv homeEnv_{"HOME", (home_ / "home").string()};
  ScopedEnv xdgEnv_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv systemEnv_{"GIT_CONFIG_NOSYSTEM", "1"};
  double savedTTL_ = 0;
  double savedTimeout_ = 0;
};

TEST_F(GitStatusProviderTest, RealRepositoryStates) {
  TempDir dir;
  const std::string repo = (dir / "repo").string();
  sh("git init -q " + (dir / "subsrc").string() + " && cd " + (dir / "subsrc").string() +
     " && echo s > s.txt && git add . && git commit -qm s");
  sh("git init -q " + repo);
  write(dir / "repo/c.txt", "line\n");
  for (const char* name : {"mod.txt", "staged.txt", "del.txt", "old.txt", "deep/a/b.txt", "kid/k.txt"}) {
    write(dir / "repo" / name, "text\n");
  }
  write(dir / "repo/.gitignore", "ignored.log\nbuild/\n");
  sh("cd " + repo + " && git submodule add -q ../subsrc sm && git add . && git commit -qm base && "
     "git clone -q --bare . ../remote.git && git remote add origin ../remote.git && git fetch -q origin && "
     "git branch -q -u origin/main && git checkout -qb other && echo theirs > c.txt && git commit -qam theirs && "
     "git checkout -q main && echo ours > c.txt && git commit -qam ours && (git merge -q other >/dev/null 2>&1; true)");
  sh("cd " + repo + " && echo more >> mod.txt && echo more >> staged.txt && git add staged.txt && "
     "echo new > added.txt && git add added.txt && rm del.txt && git mv old.txt renamed.txt && "
     "echo more >> deep/a/b.txt && echo u > u.txt && mkdir -p new/inner && echo x > new/inner/x && "
     "echo i > ignored.log && mkdir -p build kid/build && echo b > build/out && echo b > kid/build/out && "
     "(cd sm && echo t > t.txt && git add t.txt && git commit -qm t)");
  write(dir / "repo/line\nfeed.txt", "x");
  write(dir / "repo/bad\xFF.txt", "x");

  auto& provider = *GitStatusProvider::shared();
  provider.invalidateAll();
  auto root = ask(provider, repo);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root, fs::path(repo));
  EXPECT_EQ(root->children, (GitDirectoryStatus::Children{
                                {"c.txt", conflicted},
                                {"mod.txt", modified},
                                {"staged.txt", modified},
                                {"added.txt", added},
                                {"del.txt", deleted},
                                {"renamed.txt", renamed},
                                {"deep", modified},
                                {"u.txt", untracked},
                                {"new", untracked},
                                {"ignored.log", ignored},
                                {"build", ignored},
                                {"sm", modified},
                                {"line\nfeed.txt", untracked},
                                {unicode::sanitizedUTF8("bad\xFF.txt"), untracked},
                            }));
  EXPECT_EQ(root->inherited, std::nullopt);
  EXPECT_EQ(root->summary(), "\u2387 main \u21911");

  // Sub-folders come from the cached whole-repository run, and from runs of their own.
  for (bool cached : {true, false}) {
    if (!cached) provider.invalidateAll();
    auto deep = ask(provider, dir / "repo/deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->children, (GitDirectoryStatus::Children{{"a", modified}}));
    auto inner = ask(provider, dir / "repo/new/inner");
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->children.empty());
    EXPECT_EQ(inner->inherited, untracked);
    EXPECT_EQ(inner->status("x"), untracked);
    auto kid = ask(provider, dir / "repo/kid");
    ASSERT_TRUE(kid);
    EXPECT_EQ(kid->children, (GitDirectoryStatus::Children{{"build", ignored}}));
  }
}

TEST_F(GitStatusProviderTest, DetachedOutsideAndInsideGitData) {
  TempDir dir;
  const std::string repo = (dir / "repo").string();
  sh("git init -q " + repo + " && cd " + repo + " && echo a > a && git add a && git commit -qm a && "
     "git checkout -q --detach");
  const std::string oid = sh("cd " + repo + " && git rev-parse HEAD").substr(0, 7);
  auto& provider = *GitStatusProvider::shared();
  auto detached = ask(provider, repo);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, oid);
  EXPECT_TRUE(detached->children.empty());
  dir.mkdir("plain/folder");
  EXPECT_EQ(ask(provider, dir / "plain/folder"), std::nullopt);
  EXPECT_EQ(ask(provider, dir / "repo/.git"), std::nullopt);
  EXPECT_EQ(ask(provider, dir / "repo/.git/refs"), std::nullopt);
  EXPECT_EQ(ask(provider, "relative/folder"), std::nullopt);
}

// Every program the repository names writes a marker when it runs.
TEST_F(GitStatusProviderTest, NothingOfTheRepositoryRuns) {
  TempDir dir;
  const fs::path markers = dir.mkdir("markers");
  auto script = [&](const std::string& name, const std::string& tail) {
    return makeScript(dir / "scripts" / name, "touch " + (markers / name).string() + "\n" + tail);
  };
  const std::string monitor = script("fsmonitor", "exit 1\n");
  const std::string clean = script("clean", "cat\n");
  const std::string subMonitor = script("sub-fsmonitor", "exit 1\n");
  const std::string subClean = script("sub-clean", "cat\n");
  const std::string repo = (dir / "repo").string();
  const std::string sub = (dir / "subsrc").string();
  sh("git init -q " + sub + " && cd " + sub + " && echo s > s.txt && echo '* filter=subevil' > .gitattributes && "
     "git add . && git commit -qm s");
  sh("git init -q " + repo + " && cd " + repo + " && echo a > a.txt && echo b > b.txt && "
     "echo '* filter=evil' > .gitattributes && git submodule add -q ../subsrc sm && git add . && git commit -qm base");
  sh("cd " + repo + " && git config core.fsmonitor " + monitor + " && git config filter.evil.clean " + clean +
     " && git config filter.evil.required true && cd sm && git config core.fsmonitor " + subMonitor +
     " && git config filter.subevil.clean " + subClean + " && git config filter.subevil.process " + subClean);
  sh("cd " + repo + " && echo changed >> a.txt && touch -d '2001-01-01' b.txt sm/s.txt && rm -f " +
     (markers / "*").string());

  auto provider = GitStatusProvider::make();
  auto status = ask(*provider, repo);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->children, (GitDirectoryStatus::Children{{"a.txt", modified}}));
  EXPECT_TRUE(fs::is_empty(markers));

  // The fixture is hostile: plain git runs both programs in the repository and its submodule.
  testing::runShell("cd " + repo + " && git status >/dev/null 2>&1");
  for (const char* name : {"fsmonitor", "clean", "sub-fsmonitor"}) EXPECT_TRUE(fs::exists(markers / name)) << name;
}

TEST_F(GitStatusProviderTest, FilterDriversOfTheRepository) {
  using Drivers = std::optional<std::vector<std::string>>;
  auto listing = [](std::initializer_list<std::string_view> fields) {
    std::string text;
    for (auto field : fields) (text += field) += '\0';
    return text;
  };
  EXPECT_EQ(GitStatusProvider::localFilterDrivers(""), Drivers(std::vector<std::string>{}));
  EXPECT_EQ(GitStatusProvider::localFilterDrivers(listing({"local", "filter.a.clean", "global", "filter.lfs.clean",
                                                           "worktree", "filter.b.c.process", "local",
                                                           "filter.a.smudge", "system", "filter.s.clean", "local",
                                                           "filter.noname"})),
            Drivers(std::vector<std::string>{"a", "b.c"}));
  EXPECT_EQ(GitStatusProvider::localFilterDrivers(listing({"local", "filter.x=y.clean"})), std::nullopt);
  EXPECT_EQ(GitStatusProvider::localFilterDrivers(listing({"global", "filter.x=y.clean"})),
            Drivers(std::vector<std::string>{}));
}

// A stand-in git that logs what it was given and answers from canned text.
class FakeGitTest : public GitStatusProviderTest {
 protected:
  void SetUp() override {
    GitStatusProviderTest::SetUp();
    repo_ = dir_.mkdir("repo");
    dir_.mkdir("repo/.git");
    dir_.mkdir("repo/sub/deeper");
    dir_.mkdir("repo/sibling");
    log_ = dir_ / "log";
    hold_ = dir_ / "hold";
    git_ = makeScript(dir_ / "git",
                      "log=" + log_.string() + "\n"
                      "if [ \"$3\" = config ]; then exit 1; fi\n"
                      "trap 'echo TERM >> $log; term=1' TERM\n"
                      "{ printf ARGS; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo;\n"
                      "  echo \"ENV $GIT_OPTIONAL_LOCKS $GIT_TERMINAL_PROMPT $LC_ALL ${GIT_DIR-unset} $GIT_LITERAL_PATHSPECS\";\n"
                      "  echo \"STDIN $(readlink /proc/self/fd/0)\"; } >> $log\n"
                      "while [ -e " + hold_.string() + " ]; do sleep 0.01; done\n"
                      "if [ -n \"$term\" ]; then exit 143; fi\n"
                      "if [ -e " + (dir_ / "fail").string() + " ]; then exit 128; fi\n"
                      "printf '%s\\0' '# branch.head main' '1 .M N... 1 1 1 a b sub/file.txt' '? sibling/'\n");
    provider_ = GitStatusProvider::make(fs::path(git_));
  }

  std::vector<std::string> logLines(std::string_view prefix) {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }
  std::size_t runs() { return logLines("ARGS").size(); }
  void hold() { write(hold_, ""); }
  void release() { fs::remove(hold_); }

  struct Waiting {
    std::shared_ptr<GitRequest> request;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<GitDirectoryStatus>> result =
        std::make_shared<std::optional<GitDirectoryStatus>>();
  };
  Waiting start(const fs::path& folder) {
    Waiting waiting;
    waiting.request = provider_->status(folder, [done = waiting.done, result = waiting.result](auto status) {
      *result = std::move(status);
      *done = true;
    });
    return waiting;
  }
  void awaitRuns(std::size_t count) { ASSERT_TRUE(runMainUntil([&] { return runs() >= count; }, 30)); }
  void awaitDone(const Waiting& waiting) { ASSERT_TRUE(runMainUntil([&] { return *waiting.done; }, 30)); }

  TempDir dir_;
  fs::path repo_, log_, hold_;
  std::string git_;
  std::shared_ptr<GitStatusProvider> provider_;
};

TEST_F(FakeGitTest, ArgumentsEnvironmentAndStandardInput) {
  ScopedEnv optional("GIT_OPTIONAL_LOCKS", "1");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
  ScopedEnv gitDir("GIT_DIR", "/elsewhere");
  ASSERT_TRUE(ask(*provider_, repo_ / "sub"));
  const std::string root = repo_.string();
  EXPECT_EQ(logLines("ARGS"), std::vector<std::string>{"ARGS [--no-optional-locks] [-c] [core.fsmonitor=false] [-C] [" +
                                                       root + "] [status] [--porcelain=v2] [--branch] [-z] "
                                                       "[--ignored=matching] [--ignore-submodules=dirty] [--] [sub]"});
  // The three values, no inherited repository, folder names taken literally.
  EXPECT_EQ(logLines("ENV"), std::vector<std::string>{"ENV 0 0 C unset 1"});
  EXPECT_EQ(logLines("STDIN"), std::vector<std::string>{"STDIN /dev/null"});
  EXPECT_EQ(GitStatusProvider::statusArguments("/r", "", {"a", "b.c"}),
            (std::vector<std::string>{"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "filter.a.clean=",
                                      "-c", "filter.a.process=", "-c", "filter.a.required=false", "-c",
                                      "filter.b.c.clean=", "-c", "filter.b.c.process=", "-c",
                                      "filter.b.c.required=false", "-C", "/r", "status", "--porcelain=v2", "--branch",
                                      "-z", "--ignored=matching", "--ignore-submodules=dirty", "--", "."}));
}

TEST_F(FakeGitTest, OneRunPerKeyAndEqualResults) {
  hold();
  auto first = start(repo_ / "sub/");
  auto second = start(repo_ / "sub/./deeper/..");
  awaitRuns(1);
  release();
  awaitDone(first);
  awaitDone(second);
  EXPECT_EQ(runs(), 1u);
  ASSERT_TRUE(*first.result);
  EXPECT_EQ(*first.result, *second.result);
  EXPECT_EQ((*first.result)->children, (GitDirectoryStatus::Children{{"file.txt", modified}}));
}

TEST_F(FakeGitTest, CacheCoversTheRunsScope) {
  ASSERT_TRUE(ask(*provider_, repo_));
  auto sub = ask(*provider_, repo_ / "sub");
  EXPECT_EQ(runs(), 1u);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->children, (GitDirectoryStatus::Children{{"file.txt", modified}}));
  provider_->invalidateAll();
  ASSERT_TRUE(ask(*provider_, repo_ / "sub"));
  ASSERT_TRUE(ask(*provider_, repo_ / "sub/deeper"));
  EXPECT_EQ(runs(), 2u);
  auto sibling = ask(*provider_, repo_ / "sibling");  // outside the cached scope
  EXPECT_EQ(runs(), 3u);
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->inherited, untracked);
}

TEST_F(FakeGitTest, CancellingTheOnlyWaiterStopsGit) {
  hold();
  auto waiting = start(repo_);
  awaitRuns(1);
  waiting.request->cancel();
  ASSERT_TRUE(runMainUntil([&] { return !logLines("TERM").empty(); }, 30));
  release();
  // A new request runs git again at once: the stopped run left no cache and no spacing.
  EXPECT_TRUE(ask(*provider_, repo_));
  EXPECT_EQ(runs(), 2u);
  EXPECT_FALSE(*waiting.done);
}

TEST_F(FakeGitTest, CancellingOneOfTwoWaitersKeepsTheRun) {
  hold();
  auto first = start(repo_);
  auto second = start(repo_);
  awaitRuns(1);
  first.request->cancel();
  first.request->cancel();
  release();
  awaitDone(second);
  EXPECT_TRUE(*second.result);
  EXPECT_TRUE(logLines("TERM").empty());
  EXPECT_FALSE(*first.done);
}

// A run all of whose requesters cancelled is stopped; a request after that gets a run of its own
// and its status, not the stopped run's nothing.
TEST_F(FakeGitTest, ARequestAfterTheLastCancelGetsItsOwnRun) {
  hold();
  auto first = start(repo_);
  awaitRuns(1);
  first.request->cancel();
  auto late = start(repo_);
  ASSERT_TRUE(runMainUntil([&] { return !logLines("TERM").empty(); }, 30));
  awaitRuns(2);
  release();
  awaitDone(late);
  EXPECT_TRUE(*late.result);
  EXPECT_EQ(runs(), 2u);
  EXPECT_FALSE(*first.done);
}

TEST_F(FakeGitTest, CancelledAtOnceNeverCompletes) {
  auto waiting = start(repo_);
  waiting.request->cancel();
  auto other = ask(*provider_, dir_.mkdir("outside"));
  EXPECT_EQ(other, std::nullopt);
  EXPECT_FALSE(*waiting.done);
  auto relative = start("not/absolute");
  relative.request->cancel();
  auto plain = start("not/absolute");
  awaitDone(plain);
  EXPECT_EQ(*plain.result, std::nullopt);
  EXPECT_FALSE(*relative.done);
}

TEST_F(FakeGitTest, InvalidationSpacesRuns) {
  auto clock = std::make_shared<ManualClock>();
  Clock::setShared(clock);
  ASSERT_TRUE(ask(*provider_, repo_));
  clock->advance(0.5);
  provider_->invalidate(repo_ / "sub");
  const std::size_t pending = clock->pendingCount();
  auto waiting = start(repo_);
  ASSERT_TRUE(runMainUntil([&] { return clock->pendingCount() == pending + 1; }, 30));  // the retry
  clock->advance(1.5);
  EXPECT_EQ(runs(), 1u);
  clock->advance(0.02);
  awaitDone(waiting);
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(*waiting.result);
}

TEST_F(FakeGitTest, InvalidatingANeverRunRepositoryChangesNothing) {
  auto clock = std::make_shared<ManualClock>();
  Clock::setShared(clock);
  provider_->invalidate(repo_);
  ASSERT_TRUE(ask(*provider_, repo_));  // at once, without the clock moving
  ASSERT_TRUE(ask(*provider_, repo_));  // from the cache
  EXPECT_EQ(runs(), 1u);
}

TEST(GitStatusProviderPathsTest, RepositoryHoldsPath) {
  const std::vector<std::tuple<const char*, const char*, bool>> table = {
      {"/r", "/r", true},       {"/r/a", "/r", true},   {"/rx", "/r", false},    {"/", "/r", false},
      {"/a", "/", true},        {"/a/b", "/", true},    {"/", "/", true},        {"/r/a/b", "/r/a", true},
  };
  for (const auto& [path, root, inside] : table) {
    EXPECT_EQ(GitStatusProvider::holds(root, path), inside) << path << " in " << root;
  }
}

TEST_F(FakeGitTest, TimeOutStopsGit) {
  auto clock = std::make_shared<ManualClock>();
  Clock::setShared(clock);
  GitStatusProvider::setTimeout(15);
  hold();
  auto waiting = start(repo_);
  awaitRuns(1);
  clock->advance(14.9);
  EXPECT_TRUE(logLines("TERM").empty());
  clock->advance(0.2);
  ASSERT_TRUE(runMainUntil([&] { return !logLines("TERM").empty(); }, 30));
  release();
  awaitDone(waiting);
  EXPECT_EQ(*waiting.result, std::nullopt);
  EXPECT_EQ(logLines("TERM").size(), 1u);
}

TEST_F(FakeGitTest, FailuresGiveNothing) {
  write(dir_ / "fail", "");
  EXPECT_EQ(ask(*provider_, repo_), std::nullopt);
  auto missing = GitStatusProvider::make(dir_ / "no-such-git");
  EXPECT_EQ(ask(*missing, repo_), std::nullopt);
  EXPECT_EQ(ask(*provider_, repo_ / ".git"), std::nullopt);
  EXPECT_EQ(ask(*provider_, repo_.string() + std::string("/sub\0/x", 7)), std::nullopt);
  EXPECT_EQ(runs(), 1u);
}

TEST_F(GitStatusProviderTest, NeverBlocksTheMainQueue) {
  TempDir dir;
  const std::string repo = (dir / "repo").string();
  sh("git init -q " + repo);
  const fs::path hold = dir / "hold";
  write(hold, "");
  const std::string wrapper =
      makeScript(dir / "git", "while [ -e " + hold.string() + " ]; do sleep 0.01; done\nexec /usr/bin/git \"$@\"\n");
  auto provider = GitStatusProvider::make(fs::path(wrapper));
  bool done = false;
  std::optional<GitDirectoryStatus> result;
  auto request = provider->status(repo, [&](auto status) {
    result = std::move(status);
    done = true;
  });
  bool served = false;
  DispatchQueue::main().async([&] { served = true; });
  ASSERT_TRUE(runMainUntil([&] { return served; }, 30));
  EXPECT_FALSE(done);
  fs::remove(hold);
  ASSERT_TRUE(runMainUntil([&] { return done; }, 30));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->branch, "main");
}

}  // namespace
}  // namespace sorvex
