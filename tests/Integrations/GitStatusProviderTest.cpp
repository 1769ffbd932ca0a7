#include "SorvexCore/Integrations/GitStatusProvider.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Integrations/GitRefusal.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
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
    // A still clock: a result stays fresh and a run's time limit never comes however slowly the
    // machine runs the test; the tests of freshness and of the limit move it themselves.
    Clock::setShared(clock_);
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
    EXPECT_TRUE(runMainUntil([&] { return done; }, testing::kPatience));
    return result;
  }

  TempDir home_;
  ScopedEnv homeEnv_{"HOME", (home_ / "home").string()};
  ScopedEnv xdgEnv_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv systemEnv_{"GIT_CONFIG_NOSYSTEM", "1"};
  double savedTTL_ = 0;
  double savedTimeout_ = 0;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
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

// A repository that names a program for git to run. `plant` is shell run inside a fresh copy of a
// repository with one commit whose file's index entry is stale (or of the same lacking its tree),
// where $P is a program that leaves the row's marker and fails, $Q the same quoted for a shell, and
// `promisor` declares origin the promisor remote of a partial clone.
struct Planted {
  const char* name;
  bool treeless;
  const char* vectors;  // the refusals that must hold it back, by name
  const char* plant;
  bool statusStays;  // whether the status is still given
};

const Planted kPlanted[] = {
    {"fsmonitor", false, "fsmonitor", "printf '[core]\\n\\tfsmonitor = %s\\n' \"$Q\" >> .git/config", true},
    {"included-fsmonitor", false, "fsmonitor",
     "printf '[core]\\n\\tfsmonitor = %s\\n' \"$Q\" > .git/more && "
     "printf '[include]\\n\\tpath = more\\n' >> .git/config",
     true},
    {"post-index-change", false, "hooks", "mkdir .git/hooks && cp \"$P\" .git/hooks/post-index-change", true},
    {"core.hooksPath", false, "hooks",
     "mkdir .git/elsewhere && cp \"$P\" .git/elsewhere/post-index-change && "
     "printf '[core]\\n\\thooksPath = %s/.git/elsewhere\\n' \"$PWD\" >> .git/config",
     true},
    {"clean-filter", false, "filters",
     "echo '* filter=evil' > .gitattributes && printf '[filter \"evil\"]\\n\\tclean = %s\\n\\trequired\\n' \"$Q\" "
     ">> .git/config",
     true},
    {"process-filter", false, "filters",
     "echo '* filter=evil' > .gitattributes && printf '[filter \"evil\"]\\n\\tprocess = %s\\n' \"$Q\" >> .git/config",
     true},
    {"included-filter", false, "filters",
     "echo '* filter=evil' > .gitattributes && printf '[filter \"evil\"]\\n\\tclean = %s\\n' \"$Q\" > .git/more && "
     "printf '[include]\\n\\tpath = more\\n' >> .git/config",
     true},
    // A nested status in a submodule would run the submodule's own filters, which no listing sees.
    {"submodule-filter", false, "submodules",
     "git init -q --template= sm && echo s > sm/s && git -C sm add s && git -C sm commit -qm s && git add sm "
     "2>/dev/null && git commit -qm sm && touch -d 2001-01-01 sm/s && echo '* filter=evil' > sm/.gitattributes && "
     "printf '[filter \"evil\"]\\n\\tclean = %s\\n' \"$Q\" >> sm/.git/config",
     true},
    // A partial clone lacking its tree fetches it on every status, through the repository's transport.
    {"uploadpack", true, "lazy-fetch transports",
     "promisor && printf '[remote \"origin\"]\\n\\turl = file:///nowhere\\n\\tuploadpack = %s\\n"
     "[protocol \"file\"]\\n\\tallow = always\\n' \"$Q\" >> .git/config",
     false},
    {"core.sshCommand", true, "lazy-fetch transports",
     "promisor && printf '[remote \"origin\"]\\n\\turl = ssh://example.invalid/x\\n[core]\\n\\tsshCommand = %s\\n' "
     "\"$Q\" >> .git/config",
     false},
    {"ext", true, "lazy-fetch transports",
     "promisor && printf '[remote \"origin\"]\\n\\turl = ext::%s\\n[protocol \"ext\"]\\n\\tallow = always\\n' \"$P\" "
     ">> .git/config",
     false},
    {"core.gitProxy", true, "lazy-fetch transports",
     "promisor && printf '[remote \"origin\"]\\n\\turl = git://example.invalid/x\\n[core]\\n\\tgitProxy = %s\\n"
     "[protocol \"git\"]\\n\\tallow = always\\n' \"$P\" >> .git/config",
     false},
    {"gitdir-file", true, "lazy-fetch",
     "promisor && printf '[remote \"origin\"]\\n\\turl = file:///nowhere\\n\\tuploadpack = %s\\n' \"$Q\" "
     ">> .git/config && mv .git .store && echo 'gitdir: .store' > .git",
     false},
    // A promisor remote alone is enough, and an included file may declare it.
    {"included-promisor", true, "lazy-fetch",
     "printf '[remote \"origin\"]\\n\\tpromisor\\n\\turl = file:///nowhere\\n\\tuploadpack = %s\\n' \"$Q\" > .git/more "
     "&& printf '[include]\\n\\tpath = more\\n' >> .git/config",
     false},
    {"upper-case-keys", true, "lazy-fetch",
     "printf '[Core]\\n\\tRepositoryFormatVersion = 1\\n[Extensions]\\n\\tPartialClone = origin\\n"
     "[Remote \"origin\"]\\n\\tUrl = file:///nowhere\\n\\tUploadPack = %s\\n' \"$Q\" >> .git/config",
     false},
};

std::set<std::string> vectorsOf(const Planted& planted) {
  std::set<std::string> names;
  std::istringstream words(planted.vectors);
  for (std::string word; words >> word;) names.insert(word);
  return names;
}

TEST(GitStatusRefusalsTest, EveryRefusalHasAPlantedCase) {
  std::set<std::string> planted;
  for (const Planted& test : kPlanted) planted.merge(vectorsOf(test));
  std::set<std::string> refused;
  for (const GitRefusal& refusal : GitRefusal::all()) refused.emplace(refusal.vector);
  EXPECT_EQ(planted, refused);
}

// Each planted program leaves its marker when it runs: never through a status of ours, while plain
// git runs every one. The two refusals of a partial clone are layers, each tested alone: the
// listing's with every protocol allowed again, the transports' with a listing that finds nothing
// and lazy fetches allowed on every git.
TEST_F(GitStatusProviderTest, NothingTheRepositoryNamesRuns) {
  TempDir dir;
  const fs::path markers = dir.mkdir("markers");
  std::string script =
      "set -e\ncd '" + dir.path().string() + "'\n"
      "git init -q --template= whole && (cd whole && echo a > a.txt && git add a.txt && git commit -qm base && "
      "touch -d 2001-01-01 a.txt)\n"
      "cp -a whole treeless && tree=$(git -C whole rev-parse 'HEAD^{tree}')\n"
      "rm treeless/.git/objects/$(echo $tree | cut -c1-2)/${tree#??}\n"
      "promisor() { printf '[extensions]\\n\\tpartialClone = origin\\n[remote \"origin\"]\\n\\tpromisor\\n' "
      ">> .git/config; }\n";
  for (const Planted& test : kPlanted) {
    const fs::path program =
        makeScript(dir / "programs" / test.name, "touch '" + (markers / test.name).string() + "'\nexit 1\n");
    const std::string repo = std::string("'repos/") + test.name + "'";
    script += std::string("cp -a ") + (test.treeless ? "treeless " : "whole ") + repo + "\n(cd " + repo + " && P='" +
              program.string() + "' && Q=\"'$P'\" && " + test.plant + ")\n";
  }
  dir.mkdir("repos");
  sh(script);

  const std::string git = GitStatusProvider::locateGit()->string();
  std::map<std::string, std::shared_ptr<GitStatusProvider>> providers{
      {"", GitStatusProvider::make()},
      {"lazy-fetch", GitStatusProvider::make(makeScript(dir / "lazy-fetch-alone",
                                                         "unset GIT_ALLOW_PROTOCOL\nexec '" + git + "' \"$@\"\n"))},
      {"transports", GitStatusProvider::make(makeScript(dir / "transports-alone",
                                                         "for a; do [ \"$a\" = config ] && exit 1; done\n"
                                                         "unset GIT_NO_LAZY_FETCH\nexec '" + git + "' \"$@\"\n"))},
  };
  struct Asked {
    const Planted& planted;
    std::string layer;
    std::optional<GitDirectoryStatus> status;
    bool done = false;
  };
  std::vector<Asked> asked;
  asked.reserve(2 * std::size(kPlanted));
  // Whatever has not answered when the test ends never will.
  struct Requests {
    std::vector<std::shared_ptr<GitRequest>> all;
    ~Requests() {
      for (const auto& request : all) request->cancel();
    }
  } requests;
  // Every status at once: the git runs are what takes time here.
  for (const Planted& test : kPlanted) {
    std::set<std::string> layers;
    for (const std::string& vector : vectorsOf(test)) layers.insert(providers.contains(vector) ? vector : "");
    for (const std::string& layer : layers) {
      Asked& one = asked.emplace_back(Asked{test, layer});
      requests.all.push_back(providers[layer]->status(dir / "repos" / test.name, [&one](auto status) {
        one.status = std::move(status);
        one.done = true;
      }));
    }
  }
  ASSERT_TRUE(runMainUntil([&] { return std::ranges::all_of(asked, &Asked::done); }, testing::kPatience));
  for (const Asked& one : asked) {
    SCOPED_TRACE(std::string(one.planted.name) + " " + one.layer);
    EXPECT_EQ(one.status.has_value(), one.planted.statusStays);
    EXPECT_FALSE(fs::exists(markers / one.planted.name));
  }
  // The control: plain git runs every planted program.
  sh("cd '" + (dir / "repos").string() + "' && for r in *; do (cd \"$r\" && git status >/dev/null 2>&1) & done; wait");
  for (const Planted& test : kPlanted) EXPECT_TRUE(fs::exists(markers / test.name)) << test.name;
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
    stops_ = dir_ / "stops";
    ends_ = dir_ / "ends";
    hold_ = dir_ / "hold";
    // The trap is set before the run logs anything, so a run seen in the log takes its stop. It
    // writes to a file of its own: the log's lines are written piece by piece, and a stop that
    // comes in the middle of one would leave its mark inside that line.
    git_ = makeScript(dir_ / "git",
                      "log=" + log_.string() + "\n"
                      "stops=" + stops_.string() + "\n"
                      "ends=" + ends_.string() + "\n"
                      "if [ \"$3\" = config ]; then exit 1; fi\n"
                      "trap 'echo TERM >> $stops; term=1' TERM\n"
                      "trap 'echo END >> $ends' EXIT\n"
                      "{ printf ARGS; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo;\n"
                      "  env | sed 's/^/ENV /';\n"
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
  // How many times a run's trap caught SIGTERM.
  std::size_t stops() {
    std::size_t count = 0;
    std::ifstream in(stops_);
    for (std::string line; std::getline(in, line);) count += line == "TERM";
    return count;
  }
  // How many runs have ended, stopped or not.
  std::size_t ends() {
    std::size_t count = 0;
    std::ifstream in(ends_);
    for (std::string line; std::getline(in, line);) count += line == "END";
    return count;
  }
  void hold() { write(hold_, ""); }
  void release() { fs::remove(hold_); }

  struct Waiting {
    std::shared_ptr<GitRequest> request;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<GitDirectoryStatus>> result =
        std::make_shared<std::optional<GitDirectoryStatus>>();
  };
  Waiting start(const fs::path& folder, GitStatusProvider* provider = nullptr) {
    Waiting waiting;
    waiting.request = (provider ? *provider : *provider_).status(folder, [done = waiting.done, result = waiting.result](auto status) {
      *result = std::move(status);
      *done = true;
    });
    return waiting;
  }
  void awaitRuns(std::size_t count) { ASSERT_TRUE(runMainUntil([&] { return runs() >= count; }, testing::kPatience)); }
  void awaitDone(const Waiting& waiting) { ASSERT_TRUE(runMainUntil([&] { return *waiting.done; }, testing::kPatience)); }

  TempDir dir_;
  fs::path repo_, log_, stops_, ends_, hold_;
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
  // Every refusal's variables, no prompt, the C locale, no inherited repository, folder names taken
  // literally.
  std::set<std::string> expected{"ENV GIT_TERMINAL_PROMPT=0", "ENV LC_ALL=C", "ENV GIT_LITERAL_PATHSPECS=1"};
  for (const GitRefusal& refusal : GitRefusal::all()) {
    for (const auto& [name, value] : refusal.environment) {
      expected.insert("ENV " + std::string(name) + "=" + std::string(value));
    }
  }
  const auto environment = logLines("ENV ");
  for (const std::string& line : expected) EXPECT_NE(std::ranges::find(environment, line), environment.end()) << line;
  EXPECT_TRUE(std::ranges::none_of(environment, [](const auto& line) { return line.starts_with("ENV GIT_DIR="); }));
  EXPECT_EQ(logLines("STDIN"), std::vector<std::string>{"STDIN /dev/null"});
  EXPECT_EQ(GitStatusProvider::statusArguments("/r", "", {"a", "b.c"}),
            (std::vector<std::string>{"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "filter.a.clean=",
                                      "-c", "filter.a.process=", "-c", "filter.a.required=false", "-c",
                                      "filter.b.c.clean=", "-c", "filter.b.c.process=", "-c",
                                      "filter.b.c.required=false", "-C", "/r", "status", "--porcelain=v2", "--branch",
                                      "-z", "--ignored=matching", "--ignore-submodules=dirty", "--", "."}));
}

TEST_F(FakeGitTest, OneRunPerKeyAndEqualResults) {
  // The still clock keeps the result fresh for a second request that comes only after the run.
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
  ASSERT_TRUE(runMainUntil([&] { return stops() > 0; }, testing::kPatience));
  release();
  // A new request runs git again at once: the stopped run left no cache and no spacing.
  EXPECT_TRUE(ask(*provider_, repo_));
  EXPECT_EQ(runs(), 2u);
  EXPECT_FALSE(*waiting.done);
}

TEST_F(FakeGitTest, CancellingOneOfTwoWaitersKeepsTheRun) {
  // The second request joins the run once the provider's queue takes it up, which nothing shows: an
  // attempt in which it came only after the cancel, and so ran git itself, is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::size_t runsBefore = runs(), stopsBefore = stops();
    hold();
    auto first = start(repo_);
    auto second = start(repo_);
    awaitRuns(runsBefore + 1);
    first.request->cancel();
    first.request->cancel();
    release();
    awaitDone(second);
    EXPECT_TRUE(*second.result);
    EXPECT_FALSE(*first.done);
    if (runs() == runsBefore + 1) {
      EXPECT_EQ(stops(), stopsBefore);
      return;
    }
    // Alone in its run, the first request stopped it, or its git ended on the release before the
    // stop came: the next attempt counts once every run has ended.
    ASSERT_TRUE(runMainUntil([&] { return ends() == runs(); }, testing::kPatience));
    provider_->invalidateAll();
  }
  FAIL() << "the second request never joined the first one's run";
}

// A run all of whose requesters cancelled is stopped; a request after that gets a run of its own
// and its status, not the stopped run's nothing.
TEST_F(FakeGitTest, ARequestAfterTheLastCancelGetsItsOwnRun) {
  hold();
  auto first = start(repo_);
  awaitRuns(1);
  first.request->cancel();
  auto late = start(repo_);
  ASSERT_TRUE(runMainUntil([&] { return stops() > 0; }, testing::kPatience));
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
  ASSERT_TRUE(ask(*provider_, repo_));
  clock_->advance(0.5);
  provider_->invalidate(repo_ / "sub");
  auto waiting = start(repo_);
  // The retry, due within the steps below; the clock holds the first run's timer and the
  // supervisors' looks too.
  ASSERT_TRUE(runMainUntil([&] {
    return std::ranges::any_of(clock_->pendingDeadlines(), [](double due) { return due > 2.0 && due <= 2.02; });
  }, testing::kPatience));
  clock_->advance(1.5);
  EXPECT_EQ(runs(), 1u);
  clock_->advance(0.02);
  awaitDone(waiting);
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(*waiting.result);
}

TEST_F(FakeGitTest, InvalidatingANeverRunRepositoryChangesNothing) {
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

// A git that waits (for a lock, a pipe) uses next to no processor time: the clock's bound, four
// times the limit, stops it.
TEST_F(FakeGitTest, TimeOutStopsGit) {
  GitStatusProvider::setTimeout(15);
  hold();
  auto waiting = start(repo_);
  awaitRuns(1);
  clock_->advance(59.9);
  EXPECT_EQ(stops(), 0u);
  clock_->advance(0.2);
  ASSERT_TRUE(runMainUntil([&] { return stops() > 0; }, testing::kPatience));
  release();
  awaitDone(waiting);
  EXPECT_EQ(*waiting.result, std::nullopt);
  EXPECT_EQ(stops(), 1u);
}

// The limit counts processor time: a git slower than its limit on the clock (as one waiting for
// a processor on a busy machine is) is answered; one that has used its limit is stopped, however
// little time the clock shows.
TEST_F(FakeGitTest, TheLimitCountsProcessorTime) {
  GitStatusProvider::setTimeout(2);
  {
    SCOPED_TRACE("slow on the clock");
    hold();
    auto waiting = start(repo_);
    awaitRuns(1);
    clock_->advance(7);
    release();
    awaitDone(waiting);
    EXPECT_NE(*waiting.result, std::nullopt) << "stopped by the clock within its bound";
    EXPECT_EQ(stops(), 0u);
  }
  {
    SCOPED_TRACE("spinning");
    const fs::path spent = dir_ / "spent";
    const std::string busy = makeScript(
        dir_ / "busy-git",
        "if [ \"$3\" = config ]; then exit 1; fi\n"
        "exec /usr/bin/python3 -I -S -c 'import time\n"
        "while time.process_time() < 2.5: pass\n"
        "open(\"" + spent.string() + "\", \"w\").close()\n"
        "while True: pass'\n");
    auto provider = GitStatusProvider::make(fs::path(busy));
    auto waiting = start(repo_, provider.get());
    ASSERT_TRUE(runMainUntil([&] { return fs::exists(spent); }, testing::kPatience));
    // Past a look at its processor time, far within the clock's bound.
    clock_->advance(0.6);
    EXPECT_TRUE(runMainUntil([&] { return *waiting.done; }, testing::kPatience)) << "not stopped for its processor time";
    EXPECT_EQ(*waiting.result, std::nullopt);
    if (!*waiting.done) {
      clock_->advance(20);
      awaitDone(waiting);
    }
  }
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
  ASSERT_TRUE(runMainUntil([&] { return served; }, testing::kPatience));
  EXPECT_FALSE(done);
  fs::remove(hold);
  ASSERT_TRUE(runMainUntil([&] { return done; }, testing::kPatience));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->branch, "main");
}

}  // namespace
}  // namespace sorvex
