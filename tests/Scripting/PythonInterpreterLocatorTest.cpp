/*
 * Writes small shell scripts that pose as Python interpreters into a temporary folder tree and
 * checks which of them the locator lists, which version it reads from each, and which ones remain
 * at the end. Listing, probing and the minimum version are tested on their own first, then
 * together through locateSync and the asynchronous locate, whose callback needs the main queue
 * pumped. The environment and home folder are passed in, so results depend on the tree alone,
 * except for interpreters at fixed system places. Those are either added to the expected list or
 * tolerated after the test's own entries.
 */
#include "SorvexCore/Scripting/PythonInterpreterLocator.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/TempDir.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Candidate = PythonInterpreterLocator::Candidate;

// A stand-in interpreter: a script that answers the version probe with `body`.
fs::path fakePython(const TempDir& dir, const std::string& relative, const std::string& body) {
  auto path = dir.write(relative, "#!/bin/sh\n" + body + "\n");
  // The execute bit is what makes the script a candidate: bin2/python3 below is written without it
  // and must be skipped.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The output stands between single quotes as an argument of printf '%s', so double quotes and
// newlines reach the probe unchanged, but a single quote in it would end the shell string early.
// Any other command line exits with 9, so a change to the probe's arguments shows up as failed
// probes.
fs::path printing(const TempDir& dir, const std::string& relative, const std::string& output) {
  // Answers only the probe's exact command line.
  return fakePython(dir, relative,
                    "[ \"$1\" = -I ] && [ \"$2\" = -c ] && [ \"$3\" = 'import sys,json;print(json.dumps(list("
                    "sys.version_info[:3])))' ] || exit 9\nprintf '%s' '" +
                        output + "'");
}

// The candidates a machine adds by itself at fixed places, which the test cannot remove.
std::vector<Candidate> systemCandidates() {
  // The order matters, since the whole candidate list is compared for equality.
  std::vector<Candidate> found;
  for (const char* path : {"/opt/homebrew/bin/python3", "/usr/local/bin/python3"}) {
    if (isExecutableFile(path)) found.push_back({path, "Homebrew"});
  }
  return found;
}

TEST(PythonInterpreterLocatorTest, CandidatesComeInTheOrderOfTheSources) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  // Nearly all scripts in this test print the same version, so the expected order cannot come from
  // their output, only from paths and folder names.
  printing(dir, "home/custom/python3", "[3,12]");
  printing(dir, "venv/bin/python3", "[3,12]");
  // Created as beta, Alpha, alpha but expected as Alpha, alpha, beta, so the names have to be
  // sorted.
  printing(dir, "home/.virtualenvs/beta/bin/python3", "[3,12]");
  printing(dir, "home/.virtualenvs/Alpha/bin/python3", "[3,12]");
  printing(dir, "home/.virtualenvs/alpha/bin/python3", "[3,12]");
  // A folder without bin/python3 must not produce an entry.
  dir.mkdir("home/.virtualenvs/empty");
  // Expected newest first by number: 3.12.1, 3.11.7, 3.9.18. A descending text sort would put
  // 3.9.18 in front, because '9' is greater than '1'.
  for (const char* version : {"3.9.18", "3.12.1", "3.11.7"}) {
    printing(dir, std::string("pyenv/versions/") + version + "/bin/python3", "[3,12]");
  }
  printing(dir, "bin1/python3", "[3,12]");
  dir.write("bin2/python3", "not executable");
  printing(dir, "bin3/python3", "[3,12]");

  // PATH holds an empty entry between two colons, which must add nothing, and venv/bin, which must
  // not appear again because VIRTUAL_ENV already supplied it. HOME differs from the folder given
  // to the constructor, and the expected paths show that the constructor's folder wins.
  std::map<std::string, std::string> environment{
      {"VIRTUAL_ENV", (dir / "venv").string()},
      {"PYENV_ROOT", (dir / "pyenv").string()},
      {"PATH", (dir / "bin1").string() + "::" + (dir / "bin2").string() + ":" + (dir / "venv/bin").string() + ":" +
                   (dir / "bin3").string()},
      {"HOME", "/nowhere"},
  };
  PythonInterpreterLocator locator(environment, fs::path(home));
  std::vector<Candidate> expected = {
      {home + "/custom/python3", "Configured"},
      {(dir / "venv").string() + "/bin/python3", "virtualenv"},
      {home + "/.virtualenvs/Alpha/bin/python3", "virtualenv Alpha"},
      {home + "/.virtualenvs/alpha/bin/python3", "virtualenv alpha"},
      {home + "/.virtualenvs/beta/bin/python3", "virtualenv beta"},
  };
  for (auto& candidate : systemCandidates()) expected.push_back(candidate);
  for (const char* version : {"3.12.1", "3.11.7", "3.9.18"}) {
    expected.push_back({(dir / "pyenv").string() + "/versions/" + version + "/bin/python3", std::string("pyenv ") + version});
  }
  if (PythonInterpreterLocator::commandLineToolsInstalled()) expected.push_back({"/usr/bin/python3", "Xcode Command Line Tools"});
  expected.push_back({(dir / "bin1").string() + "/python3", "PATH"});
  expected.push_back({(dir / "bin3").string() + "/python3", "PATH"});
  // The tilde stands for the home folder given to the constructor, and the result carries the
  // expanded path.
  EXPECT_EQ(locator.candidates("~/custom/python3"), expected);

  // An empty or unusable configured path adds nothing.
  expected.erase(expected.begin());
  EXPECT_EQ(locator.candidates(""), expected);
  EXPECT_EQ(locator.candidates((dir / "bin2/python3").string()), expected);
}

TEST(PythonInterpreterLocatorTest, AVirtualEnvironmentInsideVirtualenvsIsListedOnce) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  printing(dir, "home/.virtualenvs/work/bin/python3", "[3,12]");
  // The same interpreter is reachable through VIRTUAL_ENV and through the .virtualenvs folder. The
  // entry from VIRTUAL_ENV stays, and the count below covers both labels, since "virtualenv work"
  // starts with "virtualenv" too.
  PythonInterpreterLocator locator({{"VIRTUAL_ENV", home + "/.virtualenvs/work"}}, fs::path(home));
  auto found = locator.candidates();
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found[0], (Candidate{home + "/.virtualenvs/work/bin/python3", "virtualenv"}));
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const Candidate& c) { return c.source.starts_with("virtualenv"); }), 1);
  // Without PYENV_ROOT the pyenv root is in the home folder.
  printing(dir, "home/.pyenv/versions/3.10.0/bin/python3", "[3,10]");
  auto withPyenv = PythonInterpreterLocator({}, fs::path(home)).candidates();
  EXPECT_TRUE(std::find(withPyenv.begin(), withPyenv.end(),
                        Candidate{home + "/.pyenv/versions/3.10.0/bin/python3", "pyenv 3.10.0"}) != withPyenv.end());
}

TEST(PythonInterpreterLocatorTest, ProbesReadTheVersionArray) {
  TempDir dir;
  PythonInterpreterLocator locator({}, dir.path());
  // A version needs an array of at least two integers; other output gives no value. Reading and
  // accepting are separate: [3, 8, 18] is read correctly and then rejected as older than 3.9.
  struct Case {
    std::string output;
    std::optional<std::vector<std::int64_t>> version;
    bool accepted;
  } cases[] = {
      {"[3, 12]\n", std::vector<std::int64_t>{3, 12}, true},
      {"[3, 12, 1]", std::vector<std::int64_t>{3, 12, 1}, true},
      {"[4, 0]", std::vector<std::int64_t>{4, 0}, true},
      {"[3, 9, 0]", std::vector<std::int64_t>{3, 9, 0}, true},
      {"[3, 8, 18]", std::vector<std::int64_t>{3, 8, 18}, false},
      {"[2, 7, 18]", std::vector<std::int64_t>{2, 7, 18}, false},
      {"[3]", std::nullopt, false},
      {"3", std::nullopt, false},
      {"", std::nullopt, false},
      {"[3, \"12\"]", std::nullopt, false},
      {"Python 3.12", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = printing(dir, "p" + std::to_string(n++), c.output);
    auto version = locator.probe(path.string());
    EXPECT_EQ(version, c.version) << c.output;
    // The left side guards the dereference, so output without a version counts as not accepted.
    EXPECT_EQ(version && locator.satisfiesMinimum(*version), c.accepted) << c.output;
  }
  // Valid output does not count when the interpreter exits with a failure status.
  EXPECT_FALSE(locator.probe(fakePython(dir, "fails", "echo '[3, 12]'; exit 1").string()).has_value());
  EXPECT_FALSE(locator.probe((dir / "missing").string()).has_value());
  if (isExecutableFile("/usr/bin/python3")) {
    auto real = locator.probe("/usr/bin/python3");
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->size(), 3u);
    EXPECT_EQ((*real)[0], 3);
  }
}

TEST(PythonInterpreterLocatorTest, MinimumVersion) {
  PythonInterpreterLocator locator({}, fs::path("/"));
  EXPECT_EQ(locator.minimumVersion, (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(locator.probeTimeout, 3.0);
  EXPECT_TRUE(locator.satisfiesMinimum({3, 9}));
  EXPECT_FALSE(locator.satisfiesMinimum({3}));
  locator.minimumVersion = {3, 10, 2};
  EXPECT_TRUE(locator.satisfiesMinimum({3, 11}));
  EXPECT_FALSE(locator.satisfiesMinimum({3, 10}));
  EXPECT_TRUE(locator.satisfiesMinimum({3, 10, 2, 0}));
}

TEST(PythonInterpreterLocatorTest, AHangingInterpreterIsAbandonedAtTheDeadline) {
  TempDir dir;
  PythonInterpreterLocator locator({}, dir.path());
  locator.probeTimeout = 0.5;
  // Ignores SIGTERM and keeps its output open well past the deadline.
  auto hanging = fakePython(dir, "hang", "trap '' TERM\nprintf '[3, 12]'\nexec sleep 60");
  auto started = std::chrono::steady_clock::now();
  // The script has already printed a valid array, yet passing the deadline must discard it. An
  // ignored signal stays ignored across exec, so sleep does not react to SIGTERM either.
  EXPECT_FALSE(locator.probe(hanging.string()).has_value());
  // Generous: the point is that the probe did not wait for the 60 s child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(PythonInterpreterLocatorTest, LocateKeepsCandidateOrderWhateverFinishesFirst) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  // The first candidate answers last.
  fakePython(dir, "slow/bin/python3", "sleep 0.5; printf '[3, 11, 4]'");
  printing(dir, "home/.virtualenvs/fast/bin/python3", "[3, 12, 0]");
  printing(dir, "home/.virtualenvs/old/bin/python3", "[3, 8, 0]");
  // VIRTUAL_ENV puts the slow script ahead of the .virtualenvs folder, so a list built in order of
  // arrival would start with the fast one.
  PythonInterpreterLocator locator({{"VIRTUAL_ENV", (dir / "slow").string()}}, fs::path(home));
  auto all = locator.locateSync();
  // Interpreters the machine brings along may follow; ours come first.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], (PythonInterpreter{(dir / "slow").string() + "/bin/python3", {3, 11, 4}, "virtualenv"}));
  EXPECT_EQ(all[1], (PythonInterpreter{home + "/.virtualenvs/fast/bin/python3", {3, 12, 0}, "virtualenv fast"}));
  EXPECT_EQ(all[1].displayName(), "Python 3.12.0 (virtualenv fast)");
  // The 3.8 interpreter answers its probe but is below the minimum, so it must not be in the list.
  for (const auto& interpreter : all) EXPECT_NE(interpreter.source, "virtualenv old");

  std::optional<std::vector<PythonInterpreter>> delivered;
  bool onMain = false;
  // The callback writes to locals by reference, so the test has to wait for it before they go out
  // of scope.
  locator.locate(std::nullopt, [&](std::vector<PythonInterpreter> list) {
    onMain = isMainThread();
    delivered = std::move(list);
  });
  ASSERT_TRUE(runMainUntil([&] { return delivered.has_value(); }, testing::kPatience));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(*delivered, all);
}

TEST(PythonInterpreterLocatorTest, NothingFoundStillCompletes) {
  TempDir dir;
  PythonInterpreterLocator locator({}, dir.path());
  // Fixed system places cannot be emptied here; count what they bring.
  auto expected = locator.candidates().size();
  bool called = false;
  std::size_t size = 99;
  locator.locate(std::nullopt, [&](std::vector<PythonInterpreter> list) {
    called = true;
    size = list.size();
  });
  ASSERT_TRUE(runMainUntil([&] { return called; }, testing::kPatience));
  // Not an equality, because a listed candidate may still fail its probe or be too old.
  EXPECT_LE(size, expected);
  if (expected == 0) {
    EXPECT_TRUE(locator.locateSync().empty());
  }
}

TEST(PythonInterpreterLocatorTest, InterpreterJSON) {
  PythonInterpreter interpreter{"/usr/bin/python3", {3, 11, 2}, "PATH"};
  nlohmann::json node = interpreter;
  EXPECT_EQ(node, (nlohmann::json{{"path", "/usr/bin/python3"}, {"version", {3, 11, 2}}, {"source", "PATH"}}));
  EXPECT_EQ(decodeJSON<PythonInterpreter>(node).value(), interpreter);
  EXPECT_EQ(interpreter.versionString(), "3.11.2");
  EXPECT_EQ(interpreter.id(), "/usr/bin/python3");
  EXPECT_FALSE(decodeJSON<PythonInterpreter>(nlohmann::json{{"path", "/x"}, {"version", {3}}}).has_value());
  // Equal values must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(interpreter.hash(), PythonInterpreter(interpreter).hash());
}

}  // namespace
}  // namespace sorvex
