/*
 * Starts real bridge processes under /usr/bin/python3 and checks what a session reports about
 * runs, output, completions, host calls and its own end. Results arrive through callbacks on the
 * main queue, so execute pumps that queue until its run completes, while watch gathers output,
 * diagnostics and terminations. The fixture holds the sessions and, after each test, drops them
 * and waits until no child is alive, which later tests rely on when they count children. A derived
 * fixture swaps in a small bridge script that writes chosen bytes, to test odd replies and a
 * bridge that ignores shutdown.
 */
#include "SorvexCore/Scripting/PythonSession.h"

#include <gtest/gtest.h>

#include "SorvexCore/Platform/RunningProcesses.h"
#include "Scripting/ProcessWatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "Support/TestAgentHost.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::kPatience;
using testing::TempDir;
using ExecOutcome = std::expected<PythonExecResult, PythonSessionError>;

PythonInterpreter python() { return {"/usr/bin/python3", {3, 11}, "test"}; }

using testing::liveChildren;

// What a session told the main queue.
struct Seen {
  // Text is appended as it arrives, so tests compare the total and do not depend on how it was
  // split into chunks.
  std::string out, err, diagnostics;
  std::vector<std::int32_t> terminations;
  std::vector<std::string> events;  // completions and terminations in order
};

// The callbacks share ownership of the record, so it stays valid even if the session reports
// something after the test has let go of it. Each call makes a new, empty record, which lets one
// session be watched afresh for each case.
std::shared_ptr<Seen> watch(PythonSession& session) {
  auto seen = std::make_shared<Seen>();
  session.setOnOutput([seen](std::string text, PythonOutputStream stream) {
    EXPECT_TRUE(isMainThread());
    (stream == PythonOutputStream::standardError ? seen->err : seen->out) += text;
  });
  session.setOnDiagnostic([seen](std::string text) { seen->diagnostics += text; });
  session.setOnTerminate([seen](std::int32_t status) {
    EXPECT_TRUE(isMainThread());
    seen->terminations.push_back(status);
    seen->events.push_back("terminate " + std::to_string(status));
  });
  return seen;
}

// Runs code and waits for its outcome.
ExecOutcome execute(PythonSession& session, std::string code, PythonExecMode mode = PythonExecMode::exec,
                    std::optional<std::filesystem::path> cwd = std::nullopt) {
  std::optional<ExecOutcome> outcome;
  session.exec(std::move(code), mode, std::move(cwd), [&](ExecOutcome result) {
    EXPECT_TRUE(isMainThread());
    outcome = std::move(result);
  });
  EXPECT_TRUE(runMainUntil([&] { return outcome.has_value(); }, kPatience));
  // A wait that ran out is already recorded as a failure above; the substitute error spares the
  // caller an empty optional.
  return outcome.value_or(std::unexpected(PythonSessionError::invalidResponse()));
}

std::string resultOf(const ExecOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error().description();
  if (outcome->exception) return "exception: " + outcome->exception->type + ": " + outcome->exception->message;
  return outcome->result.value_or("<none>");
}

class PythonSessionTest : public ::testing::Test {
 protected:
  // The test body's own references are gone by now, so clearing the list releases the sessions it
  // started. Waiting for their processes keeps a late bridge from being counted by the next test.
  void TearDown() override {
    sessions.clear();
    EXPECT_TRUE(runMainUntil([] { return liveChildren().empty(); }, kPatience));
  }

  // Takes the host as a weak pointer, so the test decides how long the host lives. Being a
  // function that returns a value, it can only use EXPECT, so a failed start is recorded and the
  // session is still returned.
  std::shared_ptr<PythonSession> started(std::weak_ptr<ScriptHost> host = {}) {
    auto session = PythonSession::make(python(), std::move(host), processEnvironment());
    EXPECT_TRUE(session->start().has_value());
    sessions.push_back(session);
    return session;
  }

  // Declared before sessions and therefore destroyed after them, so the folder is still there
  // while sessions are released.
  TempDir dir;
  std::vector<std::shared_ptr<PythonSession>> sessions;
};

TEST_F(PythonSessionTest, ErrorDescriptions) {
  EXPECT_EQ(PythonSessionError::terminated(1).description(), "The Python process exited (status 1).");
  // A remote error is described by its message alone; the code -5 does not appear.
  EXPECT_EQ(PythonSessionError::remote(-5, "bad").description(), "bad");
  EXPECT_EQ(PythonSessionError::notRunning().description(), "The Python session is not running.");
  EXPECT_EQ(PythonSessionError::bridgeMissing().description(),
            "The Python bridge script is missing from the application resources.");
  EXPECT_EQ(PythonSessionError::invalidResponse().description(), "Unexpected reply from the Python bridge.");
  EXPECT_EQ(fromRaw<PythonOutputStream>("stderr"), PythonOutputStream::standardError);
  EXPECT_EQ(rawValue(PythonExecMode::single), "single");
}

TEST_F(PythonSessionTest, StartsOnceAndNeedsTheBridgeScript) {
  auto session = started();
  // A second start reports success without starting another process, as the child count of one
  // shows.
  EXPECT_TRUE(session->start().has_value());
  EXPECT_EQ(liveChildren().size(), 1u);
  EXPECT_TRUE(session->isRunning());

  // Two ways to lack the script: a folder that does not contain it, and no folder at all. Both
  // must give the same error and leave the session not running.
  for (std::optional<std::filesystem::path> folder : {std::optional(dir.path()), std::optional<std::filesystem::path>()}) {
    auto missing = PythonSession::make(python());
    missing->setBridgeDirectory(folder);
    auto result = missing->start();
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<PythonSessionError>(result.error()));
    EXPECT_EQ(std::get<PythonSessionError>(result.error()).description(),
              "The Python bridge script is missing from the application resources.");
    EXPECT_FALSE(missing->isRunning());
  }
  // The bridge script can be found this time but the interpreter does not exist, so the error
  // variant holds a launch error instead of a session error.
  auto broken = PythonSession::make(PythonInterpreter{(dir / "no-python").string(), {3, 11}, "test"});
  auto result = broken->start();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<ProcessLaunchError>(result.error()));
}

TEST_F(PythonSessionTest, TheBridgeVariablesOverrideGivenOnes) {
  // Each value differs from the one the bridge needs, so the comparison below fails if a caller's
  // setting gets through.
  auto environment = processEnvironment();
  environment["SORVEX"] = "0";
  environment["PYTHONIOENCODING"] = "latin-1";
  environment["SORVEX_SCRIPTING_DIR"] = "/elsewhere";
  auto session = PythonSession::make(python(), {}, environment);
  ASSERT_TRUE(session->start());
  sessions.push_back(session);
  auto outcome = execute(*session,
                         "import os\n(os.environ['SORVEX'], os.environ['PYTHONIOENCODING'], "
                         "os.environ['SORVEX_SCRIPTING_DIR'])",
                         PythonExecMode::single);
  EXPECT_EQ(resultOf(outcome),
            "('1', 'utf-8', '" + PythonSession::bridgeResourceDirectory().value().string() + "')");
}

TEST_F(PythonSessionTest, RequestsBeforeStartAreNotRunning) {
  auto session = PythonSession::make(python());
  // Even without a process the request must be answered through its callback, or execute would
  // wait until its patience ran out.
  EXPECT_EQ(execute(*session, "1"), ExecOutcome(std::unexpected(PythonSessionError::notRunning())));
  std::optional<std::expected<PythonCompletion, PythonSessionError>> completion;
  session->complete("pri", 3, [&](auto result) { completion = result; });
  ASSERT_TRUE(runMainUntil([&] { return completion.has_value(); }, kPatience));
  EXPECT_EQ(*completion, std::unexpected(PythonSessionError::notRunning()));
  // There is no process to act on, so both calls must simply leave the session idle.
  session->cancel();
  session->shutdown();
  EXPECT_FALSE(session->isExecuting());
}

TEST_F(PythonSessionTest, RunsCodeAndReportsOutputResultsAndExceptions) {
  auto session = started();
  auto seen = watch(*session);
  // print ends its text with a newline and write does not, hence "out 1\nraw". In exec mode the
  // value of the last expression is not reported, so the result is empty.
  auto printed = execute(*session, "import sys\nprint('out', 1)\nprint('err', file=sys.stderr)\nsys.stdout.write('raw')");
  ASSERT_TRUE(printed);
  EXPECT_TRUE(printed->succeeded());
  EXPECT_EQ(printed->result, std::nullopt);
  // Runs what is still queued on the main queue, so that the output callbacks have been delivered
  // before the text is compared.
  testing::drainMain();
  EXPECT_EQ(seen->out, "out 1\nraw");
  EXPECT_EQ(seen->err, "err\n");

  EXPECT_EQ(resultOf(execute(*session, "1+1", PythonExecMode::single)), "2");
  EXPECT_EQ(resultOf(execute(*session, "None", PythonExecMode::single)), "<none>");
  // A name that is not UTF-8 reaches Python as lone surrogates; they travel as U+FFFD.
  EXPECT_EQ(resultOf(execute(*session, "raise ValueError('\\udcff')")), "exception: ValueError: \xEF\xBF\xBD");
  // The result is the repr of the last expression, so a string comes back with its quotes. The
  // name x stays defined for the next run.
  EXPECT_EQ(resultOf(execute(*session, "x = 'é'\nx * 2", PythonExecMode::single)), "'éé'");
  EXPECT_EQ(resultOf(execute(*session, "x * 3", PythonExecMode::exec)), "<none>");

  auto raised = execute(*session, "def f():\n    raise ValueError('bad')\nf()");
  ASSERT_TRUE(raised && raised->exception);
  EXPECT_EQ(raised->exception->type, "ValueError");
  EXPECT_EQ(raised->exception->message, "bad");
  EXPECT_EQ(raised->exception->line, 2);
  EXPECT_FALSE(raised->succeeded());
  EXPECT_FALSE(raised->wasCancelled);
  ASSERT_FALSE(raised->exception->traceback.empty());
  // Frames of the bridge itself must not show up in a user's traceback.
  for (const auto& line : raised->exception->traceback) EXPECT_EQ(line.find("sorvex_bridge"), std::string::npos) << line;
  EXPECT_EQ(raised->exception->traceback.back(), "ValueError: bad\n");

  auto syntax = execute(*session, "x = 1\nif:\n");
  ASSERT_TRUE(syntax && syntax->exception);
  EXPECT_EQ(syntax->exception->type, "SyntaxError");
  EXPECT_EQ(syntax->exception->line, 2);

  auto inFolder = execute(*session, "import os\nos.getcwd()", PythonExecMode::single, dir.path());
  EXPECT_EQ(resultOf(inFolder), "'" + dir.path().string() + "'");
}

TEST_F(PythonSessionTest, RunsGoOutOneByOneAndCompleteInOrder) {
  auto session = started();
  std::vector<std::string> results;
  // The first run sleeps so that the other two have to wait. Each later result depends on the
  // earlier runs having finished: [1], then [1, 2], then [1, 2, 3].
  for (const char* code : {"import time\norder = [1]\ntime.sleep(0.2)\norder", "order.append(2)\norder",
                           "order.append(3)\norder"}) {
    session->exec(code, PythonExecMode::single, std::nullopt, [&](ExecOutcome outcome) {
      results.push_back(resultOf(outcome));
    });
  }
  EXPECT_TRUE(runMainUntil([&] { return session->isExecuting(); }, kPatience));
  ASSERT_TRUE(runMainUntil([&] { return results.size() == 3; }, kPatience));
  EXPECT_EQ(results, (std::vector<std::string>{"[1]", "[1, 2]", "[1, 2, 3]"}));
  EXPECT_FALSE(session->isExecuting());
}

TEST_F(PythonSessionTest, CancelInterruptsTheRunAndCompletionAnswersMeanwhile) {
  auto session = started();
  auto seen = watch(*session);
  std::optional<ExecOutcome> slow;
  // The flush makes "go" arrive while the run is still busy. Waiting for it ensures that the
  // completion and the cancel meet running code and not a request that has yet to start.
  session->exec("import time\nprint('go', flush=True)\ntime.sleep(30)", PythonExecMode::exec, std::nullopt,
                [&](ExecOutcome outcome) { slow = outcome; });
  ASSERT_TRUE(runMainUntil([&] { return seen->out == "go\n"; }, kPatience));

  std::optional<std::expected<PythonCompletion, PythonSessionError>> completion;
  // The cursor 7 is the end of "x = tim", and the expected start 4 is the index where "tim"
  // begins, the part a match replaces.
  session->complete("x = tim", 7, [&](auto result) { completion = result; });
  ASSERT_TRUE(runMainUntil([&] { return completion.has_value(); }, kPatience));
  // The run is still asleep, so the completion was answered beside it and not after it.
  EXPECT_FALSE(slow.has_value());
  ASSERT_TRUE(*completion);
  EXPECT_EQ((*completion)->start, 4);
  EXPECT_NE(std::find((*completion)->matches.begin(), (*completion)->matches.end(), "time"),
            (*completion)->matches.end());

  session->cancel();
  ASSERT_TRUE(runMainUntil([&] { return slow.has_value(); }, kPatience));
  ASSERT_TRUE(*slow);
  EXPECT_TRUE((*slow)->wasCancelled);
  EXPECT_EQ((*slow)->exception->type, "KeyboardInterrupt");
  // Cancelling ends the run, not the bridge: the same session has to go on answering.
  EXPECT_EQ(resultOf(execute(*session, "2*3", PythonExecMode::single)), "6");
  session->cancel();  // idle: nothing is sent
  // An interrupt sent while idle could have ended the bridge or hit this run instead.
  EXPECT_EQ(resultOf(execute(*session, "'still here'", PythonExecMode::single)), "'still here'");
}

TEST_F(PythonSessionTest, ResetForgetsNamesAndChildProgramsLeaveTheProtocolAlone) {
  auto session = started();
  ASSERT_TRUE(execute(*session, "name = 5"));
  std::optional<std::expected<void, PythonSessionError>> reset;
  session->reset([&](auto result) { reset = result; });
  ASSERT_TRUE(runMainUntil([&] { return reset.has_value(); }, kPatience));
  EXPECT_TRUE(*reset);
  EXPECT_EQ(resultOf(execute(*session, "name", PythonExecMode::single)), "exception: NameError: name 'name' is not defined");

  // A program the code starts reads nothing of the protocol, and its output is a diagnostic.
  auto seen = watch(*session);
  // If cat shared the bridge's input, it would wait there and swallow later requests. The result 0
  // shows that it reached the end of its input and that the command succeeded.
  EXPECT_EQ(resultOf(execute(*session, "import os\nos.system('cat; echo to-stderr')", PythonExecMode::single)), "0");
  EXPECT_EQ(resultOf(execute(*session, "1+1", PythonExecMode::single)), "2");
  // The child's text arrives on a path of its own, not in step with the reply, so the test waits
  // for it instead of draining once.
  EXPECT_TRUE(runMainUntil([&] { return seen->diagnostics == "to-stderr\n"; }, kPatience));
  EXPECT_EQ(seen->out, "");
}

// Whatever user code breaks or changes, its run completes with a result, and the same bridge
// process answers the next run and carries its output.
TEST_F(PythonSessionTest, UserCodeNeitherEndsNorJamsTheBridge) {
  struct Case {
    const char* code;
    const char* outcome;
  };
  // In the first three rows turning the exception into text fails, and a fixed text has to take
  // its place so that the reply still goes out. The later rows remove or replace functions and
  // streams that a bridge might depend on itself.
  const Case cases[] = {
      {"class E(Exception):\n    def __str__(self): raise RuntimeError()\nraise E()",
       "exception: E: <exception str() failed>"},
      {"class X:\n    def __repr__(self): raise RuntimeError()\nraise ValueError(X())",
       "exception: ValueError: <exception str() failed>"},
      {"class E(Exception):\n    def __str__(self): return 5\nraise E()", "exception: E: <exception str() failed>"},
      {"class C:\n    def __str__(self): return 'c'\n    def __eq__(self, other): raise RuntimeError()\n"
       "raise SystemExit(C())",
       "exception: SystemExit: c"},
      {"import json\njson.dumps = lambda *a, **k: 'not json'\njson.loads = None", "<none>"},
      {"import builtins\ndel builtins.repr", "<none>"},
      {"import sys\nsys.stdout = None\nsys.stderr = None", "<none>"},
      {"import os\nos.write = None", "<none>"},
      {"import signal, time\nsignal.signal = None\ntime.monotonic = None", "<none>"},
      {"import traceback\ntraceback.format_exception_only = None\nraise ValueError('v')", "exception: ValueError: v"},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    // A new session for each row, because the damage stays in the interpreter that ran it.
    auto session = started();
    auto seen = watch(*session);
    const auto bridge = liveChildren();
    ASSERT_EQ(bridge.size(), 1u);
    EXPECT_EQ(resultOf(execute(*session, code, PythonExecMode::single)), expected);
    // After the row that sets sys.stdout to None, this output must still arrive, so a run cannot
    // depend on the streams the previous one left behind.
    EXPECT_EQ(resultOf(execute(*session, "print('after')\n1+1", PythonExecMode::single)), "2");
    // The quotes around k are part of the expected message, since the str of a KeyError is the
    // repr of its key.
    EXPECT_EQ(resultOf(execute(*session, "raise KeyError('k')")), "exception: KeyError: 'k'");
    testing::drainMain();
    EXPECT_EQ(seen->out, "after\n");
    // The same process id shows that the bridge survived and was not replaced by a new one.
    EXPECT_EQ(liveChildren(), bridge);
    // Both this reference and the one in the fixture have to go before the session is released.
    // Waiting for the process then lets the next row count exactly one child.
    session.reset();
    sessions.clear();
    ASSERT_TRUE(testing::allEnd(bridge));
  }
}

// print() on a thread that outlives its run: the bridge never crashes at the end of a run, and
// what is printed between runs arrives with the next run.
TEST_F(PythonSessionTest, ThreadsThatOutliveTheirRunPrintSafely) {
  auto session = started();
  auto seen = watch(*session);
  const auto bridge = liveChildren();
  // The thread is a daemon and never stops, so it keeps printing through the end of this run and
  // of the thirty short runs that follow.
  ASSERT_TRUE(execute(*session,
                      "import threading\n"
                      "def chatter():\n"
                      "    while True:\n"
                      "        print('x' * 80)\n"
                      "threading.Thread(target=chatter, daemon=True).start()"));
  for (int run = 0; run < 30; ++run) {
    ASSERT_EQ(resultOf(execute(*session, std::to_string(run), PythonExecMode::single)), std::to_string(run));
  }
  EXPECT_EQ(liveChildren(), bridge);

  // A second session, because the first one's output never falls quiet.
  auto quiet = started();
  auto heard = watch(*quiet);
  const auto go = dir / "go";
  const auto printed = dir / "printed";
  // The thread waits for a file that is created only after this run has completed, which places
  // its print between two runs. The paths are dumped as JSON to make valid Python string literals.
  ASSERT_TRUE(execute(*quiet,
                      "import os, threading, time\n"
                      "def late():\n"
                      "    while not os.path.exists(" + json(go.string()).dump() + "):\n"
                      "        time.sleep(0.01)\n"
                      "    print('late')\n"
                      "    open(" + json(printed.string()).dump() + ", 'w').close()\n"
                      "threading.Thread(target=late, daemon=True).start()"));
  dir.write("go");
  // The thread creates this file after its print returns, so once it exists the text has been
  // handed over. An empty output below then means held back, not merely late.
  ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(printed); }, kPatience));
  testing::drainMain();
  EXPECT_EQ(heard->out, "");
  EXPECT_EQ(resultOf(execute(*quiet, "'next'", PythonExecMode::single)), "'next'");
  testing::drainMain();
  EXPECT_EQ(heard->out, "late\n");
  EXPECT_EQ(heard->diagnostics, "");
}

// Python calls on sorvex travel to the host and come back as values or as HostError exceptions.
TEST_F(PythonSessionTest, HostMethodsGoThroughTheHost) {
  auto host = std::make_shared<testing::TestAgentHost>(dir.mkdir("L"), dir.mkdir("R"), dir / "Trash");
  auto session = started(host);
  EXPECT_EQ(resultOf(execute(*session, "sorvex.panel.state(side='left')['cwd']", PythonExecMode::single)),
            "'" + (dir / "L").string() + "'");
  EXPECT_EQ(resultOf(execute(*session, "sorvex.panel.cd(side='left', path='/nowhere/at/all')")),
            "exception: HostError: No such folder: /nowhere/at/all");
  EXPECT_EQ(resultOf(execute(*session, "sorvex.call('files.delete', paths=[])")),
            "exception: HostError: Unknown host method files.delete");
  // Three requests were made and two are expected here, so one of them must be answered without
  // the host recording it.
  EXPECT_EQ(host->calls.size(), 2u);

  // The session was given only a weak pointer, so this leaves it without a host while its bridge
  // keeps running. The call must then fail just as it does in a session that never had one.
  host.reset();
  EXPECT_EQ(resultOf(execute(*session, "sorvex.ui.notify(text='hi')")),
            "exception: HostError: No application host is connected");
  auto unhosted = started();
  EXPECT_EQ(resultOf(execute(*unhosted, "sorvex.panel.refresh()")),
            "exception: HostError: No application host is connected");
}

TEST_F(PythonSessionTest, TheBridgeExitingFailsEveryWaitingRunInOrder) {
  auto session = started();
  auto seen = watch(*session);
  // The first run ends the process while the other two are still waiting. All three must complete
  // with the exit status, and the termination is reported after them, which makes four events.
  for (const char* code : {"import os\nos._exit(1)", "1", "2"}) {
    session->exec(code, PythonExecMode::single, std::nullopt, [seen](ExecOutcome outcome) {
      seen->events.push_back(resultOf(outcome));
    });
  }
  ASSERT_TRUE(runMainUntil([&] { return seen->events.size() == 4; }, kPatience));
  const std::string exited = "error: The Python process exited (status 1).";
  EXPECT_EQ(seen->events, (std::vector<std::string>{exited, exited, exited, "terminate 1"}));
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(resultOf(execute(*session, "1")), "error: The Python session is not running.");
  // A session that has ended is not used again: start reports success but launches nothing, so a
  // new run needs a new session.
  EXPECT_TRUE(session->start().has_value());
  EXPECT_FALSE(session->isRunning());
}

TEST_F(PythonSessionTest, ShutdownEndsTheBridge) {
  auto session = started();
  auto seen = watch(*session);
  // Once it answers: on a busy machine the interpreter's start alone may outlast the grace second.
  ASSERT_EQ(resultOf(execute(*session, "1", PythonExecMode::single)), "1");
  session->shutdown();
  ASSERT_TRUE(runMainUntil([&] { return seen->terminations.size() == 1; }, kPatience));
  // Status 0 means that the bridge left by itself when asked; one stopped by the signal would
  // report SIGTERM.
  EXPECT_EQ(seen->terminations[0], 0);
}

TEST_F(PythonSessionTest, ADroppedSessionEndsItsChild) {
  // Kept out of the fixture's list on purpose, so that the reset below drops the last reference
  // the test holds.
  auto session = PythonSession::make(python(), {}, processEnvironment());
  ASSERT_TRUE(session->start());
  const auto children = liveChildren();
  ASSERT_EQ(children.size(), 1u);
  session.reset();
  EXPECT_TRUE(testing::allEnd(children));
}

// A bridge that answers each "exec" with the raw chunks its code lists ("$ID" becomes the
// request's id, each character one byte) and ignores "shutdown".
constexpr const char* kScriptedBridge = R"(import json, os, sys, time
for line in sys.stdin:
    message = json.loads(line)
    if message.get("method") != "exec":
        continue
    for chunk in json.loads(message["params"]["code"]):
        os.write(1, chunk.replace("$ID", str(message["id"])).encode("latin-1"))
        time.sleep(0.01)
)";

// Runs the same session code against the scripted bridge above in place of the real one. The
// folder has to be set and the script written before start, which needs the script to launch the
// process.
class ScriptedBridgeTest : public PythonSessionTest {
 protected:
  std::shared_ptr<PythonSession> scripted() {
    auto session = PythonSession::make(python(), {}, processEnvironment());
    session->setBridgeDirectory(dir.path());
    dir.write("sorvex_bridge.py", kScriptedBridge);
    EXPECT_TRUE(session->start().has_value());
    sessions.push_back(session);
    return session;
  }
};

TEST_F(ScriptedBridgeTest, RepliesOfEveryShape) {
  struct Case {
    std::vector<std::string> chunks;
    ExecOutcome expected;
    std::string diagnostics, out;
  };
  // Wraps a result in a complete reply line. The bridge puts the current request's id in place of
  // $ID, so a row need not know which number the session has reached.
  auto reply = [](const std::string& result) { return R"({"jsonrpc":"2.0","id":$ID,"result":)" + result + "}\n"; };
  PythonExecResult plain{"42", std::nullopt, 0.01, false};
  // A reply without an exception type gets "Exception", and the result 7, which is not a string,
  // is not carried over.
  PythonExecResult onlyMessage{std::nullopt, PythonException{"Exception", "m", {}, std::nullopt}, 0, false};
  // An absent message becomes empty, and the number 5 is dropped from the traceback because it is
  // not a string. The cancelled flag is set although the reply holds no such field, so it has to
  // follow from the type KeyboardInterrupt.
  PythonExecResult interrupted{std::nullopt, PythonException{"KeyboardInterrupt", "", {"t\n"}, 3}, 0, true};
  PythonExecResult empty{};
  // An empty error object falls back to code -1 and the text "error". Among stray lines only the
  // readable one becomes a diagnostic: the blank lines and the single byte 0xFF, which is what
  // "\xC3\xBF" turns into in the bridge's latin-1 encoding, leave no trace. The last row cuts the
  // reply inside a key, so the session must join chunks up to the newline before parsing.
  const Case cases[] = {
      {{reply(R"({"result":"42","duration":0.01})")}, plain, "", ""},
      {{reply(R"({"exception":{"message":"m"},"result":7})")}, onlyMessage, "", ""},
      {{reply(R"({"exception":{"type":"KeyboardInterrupt","traceback":["t\n",5],"line":3}})")}, interrupted, "", ""},
      {{reply(R"("bare")")}, std::unexpected(PythonSessionError::invalidResponse()), "", ""},
      {{reply("null")}, std::unexpected(PythonSessionError::invalidResponse()), "", ""},
      {{R"({"jsonrpc":"2.0","id":$ID,"error":{}})"
        "\n"},
       std::unexpected(PythonSessionError::remote(-1, "error")), "", ""},
      {{R"({"jsonrpc":"2.0","id":$ID,"error":{"code":7,"message":"no"}})"
        "\n"},
       std::unexpected(PythonSessionError::remote(7, "no")), "", ""},
      {{"plain text\n", "\n\n", "\xC3\xBF\n", reply("{}")}, empty, "plain text\n", ""},
      {{R"({"jsonrpc":"2.0","id":99,"result":{}})"
        "\n",
        // Ids that name no request of ours: a fraction, one beyond any integer, any other value.
        R"({"jsonrpc":"2.0","id":$ID.5,"result":{"result":"no"}})"
        "\n",
        R"({"jsonrpc":"2.0","id":1e300,"result":{}})"
        "\n",
        R"({"jsonrpc":"2.0","id":[$ID],"result":{}})"
        "\n",
        R"({"jsonrpc":"2.0","method":"output","params":{"text":"x"}})"
        "\n",
        R"({"jsonrpc":"2.0","method":"other","params":{"text":"y"}})"
        "\n",
        R"({"jsonrpc":"2.0","id":$ID,"res)", R"(ult":{}})"
                                             "\n"},
       empty, "", "x"},
  };
  // One session serves all rows, so a malformed reply also must not spoil the requests that come
  // after it.
  auto session = scripted();
  for (const auto& test : cases) {
    auto seen = watch(*session);
    // The code sent is itself a JSON list of chunks, which the scripted bridge decodes and writes
    // out one by one.
    auto outcome = execute(*session, json(test.chunks).dump());
    testing::drainMain();
    EXPECT_EQ(outcome, test.expected) << json(test.chunks).dump();
    EXPECT_EQ(seen->diagnostics, test.diagnostics) << json(test.chunks).dump();
    EXPECT_EQ(seen->out, test.out) << json(test.chunks).dump();
  }
}

TEST_F(ScriptedBridgeTest, ABridgeThatIgnoresShutdownIsTerminated) {
  auto session = scripted();
  auto seen = watch(*session);
  session->shutdown();
  ASSERT_TRUE(runMainUntil([&] { return seen->terminations.size() == 1; }, kPatience));
  // The scripted bridge skips every method but exec, so the request alone has no effect and the
  // session has to send the signal. The reported status is then the signal's number, not an exit
  // code.
  EXPECT_EQ(seen->terminations[0], SIGTERM);
}

}  // namespace
}  // namespace sorvex
