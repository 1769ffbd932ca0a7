/*
 * Runs PluginConnection against real child processes, mostly a scripted Python plugin told by each
 * request how to behave. Harness builds the connection without starting it, so a test can set
 * limits and handlers first, then call start and send requests. Reports arrive on the callback
 * queue and are stored in a Recorder, whose lock and condition variable let the test thread wait
 * for them. The tests follow the connection through framing, requests, time-outs, cancelling,
 * stopping, the plugin's own requests, the child's surroundings and back pressure. The last ones
 * check the static helpers without a child.
 */
#include "SorvexCore/Plugins/PluginConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;
using Dictionary = PluginConnection::Dictionary;
using testing::TempDir;

const char* kPython = "/usr/bin/python3";

std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(SORVEX_TEST_DATA_DIR) / "Plugins" / "fixtures" / name;
}

// Returns once every timer due within `seconds` of now has fired. Timers fire in deadline order, so
// the work they queued on a connection's queue runs before any request made after this returns:
// an escalation step that was due has either signalled or given up by then.
void passTimersDueWithin(double seconds) {
  // The timer shares ownership of the semaphore, because a wait that runs out of patience returns
  // before the timer has fired.
  auto passed = std::make_shared<DispatchSemaphore>(0);
  Clock::shared()->scheduleAfter(seconds, [passed] { passed->signal(); });
  ASSERT_TRUE(passed->wait(testing::kPatience));
}

// Everything a connection reported, in order, with a way to wait for it.
class Recorder {
 public:
  // The change runs under the lock, and waiters are woken after it is released so that they can
  // take it at once. The change must not call back into the recorder, as the mutex is not
  // recursive.
  void add(std::function<void()> change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  // Waits until the condition, checked under the lock, holds; the guard is the suite's, as the
  // connection's queues run below our priority and a loaded machine leaves them little time.
  bool waitUntil(const std::function<bool()>& condition, double seconds = testing::kPatience) {
    // The condition is evaluated with the lock held, so it may look at the fields directly but
    // must not call read or add, which would deadlock.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), condition);
  }
  // Takes the lock for a single look at the fields and returns the value by copy, so the caller
  // holds no reference into data that may still change.
  template <class T>
  T read(const std::function<T()>& copy) {
    std::lock_guard lock(mutex_);
    return copy();
  }

  std::vector<std::string> events;  // "notify <method>", "exit <status>", "done <id>", "stray <line>"
  std::vector<std::pair<std::string, Node>> notifications;
  std::vector<std::string> stray;
  std::string stderrBytes;
  std::map<std::int64_t, PluginConnection::Result> results;
  std::optional<std::int32_t> exitStatus;
  std::string exitLines;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class Harness {
 public:
  // The connection is made here but not launched. By default the child is Python running the
  // scripted plugin, with an empty environment and the temporary folder as its working directory.
  explicit Harness(std::vector<std::string> arguments = {fixture("scripted_plugin.py").string()},
                   std::map<std::string, std::string> environment = {}, std::string executable = kPython)
      : callbacks_(DispatchQueue::makeSerial("test.plugin.callbacks")) {
    PluginConnection::Launch launch{executable, std::move(arguments), std::move(environment), dir.path()};
    connection = PluginConnection::make(std::move(launch), "Tester", *callbacks_);
    // The handlers keep the recorder: reports may still arrive while the harness goes away.
    auto keep = recorderPointer_;
    // The reference r stays valid because the same lambda also holds the shared pointer it was
    // taken from.
    connection->onStderr = [keep, &r = *keep](std::string_view bytes) { r.add([&] { r.stderrBytes.append(bytes); }); };
    connection->onStrayOutput = [keep, &r = *keep](const std::string& line) {
      r.add([&] {
        r.stray.push_back(line);
        r.events.push_back("stray " + line);
      });
    };
    connection->onNotification = [keep, &r = *keep](const std::string& method, const Dictionary& params) {
      r.add([&] {
        r.notifications.emplace_back(method, Node(params));
        r.events.push_back("notify " + method);
      });
    };
    connection->onExit = [keep, &r = *keep](std::int32_t status, const std::string& lines) {
      r.add([&] {
        r.exitStatus = status;
        r.exitLines = lines;
        r.events.push_back("exit " + std::to_string(status));
      });
    };
  }
  ~Harness() {
    // A test may have dropped the connection itself, so it can be null here. Otherwise the child
    // is killed outright, whatever state the test left it in.
    if (connection) connection->kill9();
  }

  // A failed assertion leaves just this method, not the calling test, which then goes on with a
  // connection that is not running.
  void start() {
    auto started = connection->start();
    ASSERT_TRUE(started.has_value()) << started.error().description();
  }

  // Sends a request and files its result under the id that request returns. The completion may run
  // on the callback queue before that id is known here, so it spins until ready is set. It must
  // therefore not run on the calling thread inside request, where it would wait for ever.
  std::int64_t send(const std::string& method, Node params = Node::object(), std::optional<double> timeout = {}) {
    auto keep = recorderPointer_;
    auto& r = *keep;
    auto id = std::make_shared<std::int64_t>(0);
    auto ready = std::make_shared<std::atomic<bool>>(false);
    std::int64_t sent = connection->request(method, params.get<Dictionary>(), timeout,
                                            [keep, &r, id, ready](PluginConnection::Result result) {
                                              while (!ready->load()) std::this_thread::yield();
                                              r.add([&] {
                                                // A second completion for the same id would
                                                // overwrite the first result. The time-out test
                                                // relies on this to notice a late answer that got
                                                // through.
                                                r.results.insert_or_assign(*id, std::move(result));
                                                r.events.push_back("done " + std::to_string(*id));
                                              });
                                            });
    *id = sent;
    // This store must come after the write to id: it is what makes the id visible to the
    // completion on the other thread.
    ready->store(true);
    return sent;
  }

  // The result stays in the recorder, so the same id can be awaited again. If nothing arrives in
  // time, the failure is recorded and a made-up error with code 0 is returned, which lets the
  // caller go on without touching a missing entry.
  PluginConnection::Result await(std::int64_t id) {
    bool done = recorder.waitUntil([&] { return recorder.results.contains(id); });
    EXPECT_TRUE(done) << "request " << id << " never settled";
    return recorder.read<PluginConnection::Result>([&] {
      auto found = recorder.results.find(id);
      return found == recorder.results.end() ? PluginConnection::Result(std::unexpected(PluginRPCError(0, "none")))
                                             : found->second;
    });
  }

  // Sends and waits in one step, for requests expected to succeed. On failure it returns a null
  // node, so later comparisons fail instead of reading an absent value.
  Node call(const std::string& method, Node params = Node::object()) {
    auto result = await(send(method, std::move(params)));
    EXPECT_TRUE(result.has_value()) << method << ": " << (result ? "" : result.error().message);
    return result ? *result : Node();
  }

  bool waitForExit() {
    return recorder.waitUntil([&] { return recorder.exitStatus.has_value(); });
  }
  bool waitForStderr(std::string_view text) {
    return recorder.waitUntil([&] { return recorder.stderrBytes.find(text) != std::string::npos; });
  }

  TempDir dir;

 private:
  // Must be declared before the public reference below. Members are initialised in the order of
  // declaration, and recorder is bound to what this pointer holds.
  std::shared_ptr<Recorder> recorderPointer_ = std::make_shared<Recorder>();

 public:
  Recorder& recorder = *recorderPointer_;
  std::shared_ptr<PluginConnection> connection;
  DispatchQueue& callbacks() { return *callbacks_; }

 private:
  std::shared_ptr<DispatchQueue> callbacks_;
};

// Builds the parameters for the plugin's "raw" method, which puts the given parts on its output as
// they are. Pass false for reply when no answer to the request itself is wanted.
Node raw(std::vector<std::string> parts, bool reply = true) {
  return Node{{"parts", parts}, {"reply", reply}, {"pause", 0.05}};
}

// The line feed is part of the message: without it the connection goes on waiting for the rest of
// the line.
std::string notificationLine(const std::string& method) {
  return Node{{"jsonrpc", "2.0"}, {"method", method}, {"params", Node::object()}}.dump() + "\n";
}

// MARK: - Framing

TEST(PluginConnectionTest, TwoMessagesInOneWriteAreTwoLines) {
  Harness h;
  h.start();
  h.call("raw", raw({notificationLine("one") + notificationLine("two")}));
  ASSERT_TRUE(h.recorder.waitUntil([&] { return h.recorder.notifications.size() == 2; }));
  EXPECT_EQ(h.recorder.notifications[0].first, "one");
  EXPECT_EQ(h.recorder.notifications[1].first, "two");
}

TEST(PluginConnectionTest, OneMessageSplitOverThreeWritesIsOneLine) {
  Harness h;
  h.start();
  std::string line = notificationLine("split");
  // The cuts fall after 5 and 15 bytes, in the middle of the JSON text. A message ends at its line
  // feed and not where a read happens to end.
  h.call("raw", raw({line.substr(0, 5), line.substr(5, 10), line.substr(15)}));
  ASSERT_TRUE(h.recorder.waitUntil([&] { return !h.recorder.notifications.empty(); }));
  EXPECT_EQ(h.recorder.notifications.size(), 1u);
  EXPECT_EQ(h.recorder.notifications[0].first, "split");
  EXPECT_TRUE(h.recorder.stray.empty());
}

TEST(PluginConnectionTest, CarriageReturnsBlankLinesAndStrayOutput) {
  Harness h;
  h.start();
  std::string line = notificationLine("cr");
  // One carriage return goes between two JSON tokens, where it is plain white space, and the next
  // goes right before the line feed. Neither may spoil the message.
  line.insert(line.find("\"cr\""), "\r");
  line.insert(line.size() - 1, "\r");
  Node parts = Node::array({"\r\n\n" + line + "not json\r\n{\"no\": \"method\"}\n[1,2]\n", Node{{"hex", "fffe2062726f6b656e0a"}}});
  h.call("raw", Node{{"parts", parts}, {"reply", true}});
  ASSERT_TRUE(h.recorder.waitUntil([&] { return h.recorder.stray.size() == 3 && !h.recorder.notifications.empty(); }));
  EXPECT_EQ(h.recorder.notifications[0].first, "cr");
  // Stray lines arrive without their line ending and in order. JSON that is no message, such as an
  // object without a method or a bare array, counts as stray too, while blank lines do not. The
  // hex part has no entry here.
  EXPECT_EQ(h.recorder.stray, (std::vector<std::string>{"not json", "{\"no\": \"method\"}", "[1,2]"}));
}

TEST(PluginConnectionTest, UnterminatedOutputAtExitIsIgnoredButEarlierLinesArrive) {
  Harness h;
  h.start();
  // The text holds a complete notification and then a second one without its line feed, and the
  // child exits right after it.
  h.send("exit", Node{{"code", 3}, {"text", notificationLine("last") + "{\"jsonrpc\":\"2.0\",\"method\":\"cut\"}"}});
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(h.recorder.exitStatus, 3);
  ASSERT_TRUE(h.recorder.waitUntil([&] { return !h.recorder.notifications.empty(); }));
  // A request after the exit is refused through the queues the plugin's lines take: whatever was
  // read of them before has been reported by the time the refusal arrives.
  EXPECT_FALSE(h.await(h.send("echo")).has_value());
  // Read is used here for its lock. The returned 0 merely satisfies the template.
  h.recorder.read<int>([&] {
    EXPECT_EQ(h.recorder.notifications.size(), 1u);
    EXPECT_TRUE(h.recorder.stray.empty());
    return 0;
  });
}

TEST(PluginConnectionTest, LineLongerThanTheLimitStopsThePlugin) {
  Harness h;
  h.connection->maxLineBytes = 1000;
  h.start();
  // Exactly the limit is kept and waited on; its line feed completes it.
  const std::string prefix = R"({"jsonrpc":"2.0","method":"exact","params":{"p":")", suffix = "\"}}\n";
  // The padding brings the whole text to 1,001 bytes including the line feed, so the message
  // itself is exactly the 1,000 bytes allowed. It is sent in two parts so that the full 1,000
  // bytes wait unfinished for a moment.
  std::string exact = prefix + std::string(1001 - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(exact.size(), 1001u);
  h.call("raw", raw({exact.substr(0, 1000), "\n"}));
  // A longer line that comes with its line feed in one write is handled too.
  std::string longLine = notificationLine("long");
  // The padding goes inside the braces of the empty params, which keeps the line valid JSON at
  // more than three times the limit.
  longLine.insert(longLine.find("{}") + 1, "\"pad\":\"" + std::string(3000, 'y') + "\"");
  h.call("raw", raw({longLine}));
  ASSERT_TRUE(h.recorder.waitUntil([&] { return h.recorder.notifications.size() == 2; }));

  auto pending = h.send("ignore");
  // 1,001 bytes without a line feed are one more than may be kept waiting, so the connection stops
  // the child. No reply is asked for, and the request sent before it shows what happens to pending
  // work.
  h.send("raw", raw({std::string(1001, 'z')}, false));
  auto result = h.await(pending);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PluginRPCError(-32099, "Tester stopped."));
  // A child ended by a signal reports the signal's number as its status, just as a normal exit
  // reports its code.
  EXPECT_EQ(h.recorder.exitStatus, SIGKILL);
  // The connection's own notice is mixed into the standard error stream. The limit is shown in
  // megabytes, so 1,000 bytes appear as 0.
  EXPECT_NE(h.recorder.stderrBytes.find("[sorvex] Tester sent a message larger than 0 MB; stopping it.\n"),
            std::string::npos);
  EXPECT_TRUE(h.connection->wasStopRequested());
  EXPECT_FALSE(h.connection->isRunning());
}

TEST(PluginConnectionTest, LargeLinesCrossManyChunks) {
  Harness h;
  h.start();
  // 5 MiB is far more than a pipe holds, so the line has to be written and read in many pieces, on
  // the way out as well as back.
  std::string big(5 << 20, 'a');
  auto echoed = h.call("echo", Node{{"big", big}});
  EXPECT_EQ(echoed["big"].get<std::string>().size(), big.size());
}

// MARK: - Requests

TEST(PluginConnectionTest, IdsCountFromOneAndNumericOrTextIdsSettle) {
  Harness h;
  // A request made before the start is refused, but it still uses up an id. The first one the
  // plugin really sees is therefore number 2.
  EXPECT_EQ(h.send("echo"), 1);
  EXPECT_EQ(h.await(1).error(), PluginRPCError(-32099, "Tester is not running."));
  h.start();
  EXPECT_EQ(h.send("echo", Node{{"n", 1}}), 2);
  EXPECT_EQ(h.await(2).value(), (Node{{"n", 1}}));

  // These stay unanswered by the plugin, which leaves ids 3, 4 and 5 open for the handwritten
  // answers below.
  auto three = h.send("ignore");
  auto four = h.send("ignore");
  auto five = h.send("ignore");
  ASSERT_EQ(five, 5);
  // The ids come back as text, as a fraction and with a plus sign, and still find requests 3, 4
  // and 5. The second answer to 3 finds nothing pending and "x3" is no number. Both are dropped
  // without being reported as stray output.
  h.call("raw", raw({"{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":\"text id\"}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":4.0,\"result\":null}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":\"+5\",\"result\":5}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":\"again\"}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":\"x3\",\"result\":\"bad\"}\n"}));
  EXPECT_EQ(h.await(three).value(), Node("text id"));
  EXPECT_EQ(h.await(four).value(), Node(nullptr));
  EXPECT_EQ(h.await(five).value(), Node(5));
  EXPECT_EQ(h.connection->pendingCount(), 0u);
  EXPECT_TRUE(h.recorder.stray.empty());
}

TEST(PluginConnectionTest, ErrorAnswers) {
  Harness h;
  h.start();
  // Code and message fall back separately, to -32000 and "error", when missing or of the wrong
  // type. A code of 5.9 is cut to 5, and 1e300 does not fit an integer, so it takes the fallback
  // while its message is kept.
  struct Case {
    Node error;
    PluginRPCError expected;
  } cases[] = {
      {Node::object(), {-32000, "error"}},
      {Node{{"code", 7}}, {7, "error"}},
      {Node{{"message", "bad"}}, {-32000, "bad"}},
      {Node{{"code", 5.9}, {"message", "m"}}, {5, "m"}},
      {Node{{"code", "5"}, {"message", 1}}, {-32000, "error"}},
      {Node{{"code", 1e300}, {"message", "huge"}}, {-32000, "huge"}},
  };
  for (const auto& c : cases) {
    auto result = h.await(h.send("error", Node{{"error", c.error}}));
    ASSERT_FALSE(result.has_value()) << c.error.dump();
    EXPECT_EQ(result.error(), c.expected) << c.error.dump();
  }
  // An error object wins over a result in the same answer.
  auto both = h.send("ignore");
  h.call("raw", raw({"{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(both) +
                     ",\"result\":1,\"error\":{\"code\":2,\"message\":\"no\"}}\n"}));
  EXPECT_EQ(h.await(both).error(), PluginRPCError(2, "no"));
}

TEST(PluginConnectionTest, TimeOutFailsTellsThePluginAndDropsTheLateAnswer) {
  Harness h;
  // Without escalation steps no signal follows the unanswered cancellation, so the plugin lives on
  // and can be asked what it has seen.
  h.connection->cancelEscalation = {};
  h.start();
  auto late = h.send("ignore", Node::object(), 0.2);
  auto result = h.await(late);
  EXPECT_EQ(result.error(), PluginRPCError(-32001, "Tester did not answer ignore within 0.2 s."));
  EXPECT_TRUE(result.error().isTimeout());
  // Zero is a real limit that runs out, unlike an absent one.
  auto zero = h.await(h.send("ignore", Node::object(), 0.0));
  EXPECT_EQ(zero.error().message, "Tester did not answer ignore within 0 s.");

  auto seen = h.call("seen");
  // One cancellation arrives for each of the two requests that timed out. The first carries the id
  // of the request and the reason.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Node{{"method", "notifications/cancelled"}, {"params", {{"requestId", late}, {"reason", "timeout"}}}}));

  // The late answer is dropped: the completion already ran once.
  h.call("raw", raw({"{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(late) + ",\"result\":\"late\"}\n"}));
  EXPECT_EQ(h.await(late).error().code, PluginRPCError::timeoutCode);
  EXPECT_TRUE(h.connection->isRunning());
}

TEST(PluginConnectionTest, CancelEscalatesSigintSigtermSigkill) {
  Harness h;
  // Each signal's handler must run before the next signal comes, and a busy machine may leave
  // the plugin unscheduled for a while: seconds between the signals, not milliseconds.
  h.connection->cancelEscalation = {0.05, 2, 2};
  h.start();
  h.call("echo");  // the plugin's signal handlers are in place
  auto id = h.send("ignore");
  EXPECT_EQ(h.connection->pendingCount(), 1u);
  h.connection->cancel(id, "user");
  // The request settles as cancelled and not as stopped, although the child is killed afterwards:
  // cancelling completes it without waiting for the plugin.
  EXPECT_EQ(h.await(id).error(), PluginRPCError(-32800, "Cancelled"));
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(h.recorder.exitStatus, SIGKILL);
  EXPECT_NE(h.recorder.stderrBytes.find("SIGINT\nSIGTERM\n"), std::string::npos) << h.recorder.stderrBytes;
  // The exit report carries the end of the standard error output, without the final line feed.
  EXPECT_EQ(h.recorder.exitLines, "SIGINT\nSIGTERM");
  // An escalation that ends the child counts as a requested stop, so the exit does not look like a
  // crash.
  EXPECT_TRUE(h.connection->wasStopRequested());
}

TEST(PluginConnectionTest, AnAnswerAfterCancellingEndsTheEscalation) {
  Harness h;
  // The answer's round trip must beat the first delay even on a busy machine.
  h.connection->cancelEscalation = {2, 0.1, 0.1};
  h.start();
  // A round trip first: a tester still starting up could not answer before the first signal.
  h.call("seen");
  auto id = h.send("ignore", Node{{"answerOnCancel", true}});
  h.connection->cancel(id, "user");
  EXPECT_TRUE(h.await(id).error().isCancelled());
  // The plugin answers the cancelled id at once; no signal may follow, even after the delays.
  h.call("raw", raw({"", ""}));
  // The first signal would come 2 seconds after the cancellation. Waiting out the timers due
  // within 2 seconds from now covers that moment, since the cancellation came earlier.
  passTimersDueWithin(2);
  EXPECT_EQ(h.call("signals"), Node::array());
  EXPECT_TRUE(h.connection->isRunning());
  EXPECT_FALSE(h.connection->wasStopRequested());
}

TEST(PluginConnectionTest, CancellingASettledRequestSendsNothing) {
  Harness h;
  // With so short a delay, a wrongly started escalation would signal the plugin within the test.
  h.connection->cancelEscalation = {0.01};
  h.start();
  auto id = h.send("echo");
  ASSERT_TRUE(h.await(id).has_value());
  h.connection->cancel(id, "late");
  // This id was never given out, and it must be ignored just like one that has already settled.
  h.connection->cancel(999, "unknown");
  EXPECT_EQ(h.call("seen"), Node::array());
  passTimersDueWithin(0.01);
  EXPECT_EQ(h.call("signals"), Node::array());
}

TEST(PluginConnectionTest, WithoutEscalationCancellingOnlyNotifies) {
  Harness h;
  h.connection->cancelEscalation = {};
  h.start();
  auto id = h.send("ignore");
  h.connection->cancel(id, "because");
  EXPECT_TRUE(h.await(id).error().isCancelled());
  auto seen = h.call("seen");
  // The notification is still sent when there are no signals to follow it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"], (Node{{"requestId", id}, {"reason", "because"}}));
  EXPECT_EQ(h.call("signals"), Node::array());
}

TEST(PluginConnectionTest, StopDeliversTheLastNotificationThenClosesInputThenSignals) {
  // With this environment the plugin outlives the end of its input, so stop has to go on to
  // signals. The next test runs without it, and there closing the input is enough.
  Harness h({fixture("scripted_plugin.py").string()}, {{"LINGER_AFTER_EOF", "1"}, {"NOTES_TO_STDERR", "1"}});
  h.connection->stop(0.1);  // before start: nothing
  h.start();
  h.call("echo");
  h.connection->notify("shutdown", Dictionary{{"why", "done"}});
  h.connection->stop(0.2);
  ASSERT_TRUE(h.waitForExit());
  // The plugin got the notification, then the end of its input, then SIGTERM; SIGKILL ended it.
  EXPECT_EQ(h.recorder.stderrBytes, "NOTE shutdown\nEOF\nSIGTERM\n");
  EXPECT_EQ(h.recorder.exitStatus, SIGKILL);
  EXPECT_TRUE(h.connection->wasStopRequested());
  // Requests and notifications after the end fail or vanish.
  EXPECT_EQ(h.await(h.send("echo")).error(), PluginRPCError(-32099, "Tester is not running."));
  h.connection->notify("late", {});
  h.connection->stop(0);
}

TEST(PluginConnectionTest, StopLetsAPluginThatReadsItsInputEndCleanly) {
  Harness h;
  h.start();
  h.connection->notify("shutdown", {});
  // The child has up to 5 seconds to leave by itself. It exits with status 0, and its standard
  // error shows the end of input but no signal.
  h.connection->stop(5);
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(h.recorder.exitStatus, 0);
  EXPECT_EQ(h.recorder.stderrBytes, "EOF\n");
}

TEST(PluginConnectionTest, PendingRequestsFailAfterTheExitReport) {
  Harness h;
  h.start();
  auto first = h.send("ignore");
  // A request with its own time limit must fail in the same way as one without when the plugin
  // goes, and not wait out its 60 seconds.
  auto second = h.send("ignore", Node::object(), 60.0);
  h.send("exit", Node{{"code", 4}});
  // Three results are expected because the exit request is never answered either and fails along
  // with the two ignored ones.
  ASSERT_TRUE(h.recorder.waitUntil([&] { return h.recorder.results.size() == 3; }));
  // The exit is reported before the first completion, so a completion handler can already rely on
  // the plugin being known as gone.
  EXPECT_EQ(h.recorder.events.front(), "exit 4");
  EXPECT_EQ(h.await(first).error(), PluginRPCError(-32099, "Tester stopped."));
  EXPECT_EQ(h.await(second).error(), PluginRPCError(-32099, "Tester stopped."));
  EXPECT_EQ(h.connection->pendingCount(), 0u);
}

TEST(PluginConnectionTest, ANotificationWrittenJustBeforeTheEndIsStillDelivered) {
  Harness h;
  h.start();
  h.send("exit", Node{{"code", 0}, {"text", notificationLine("bye")}});
  ASSERT_TRUE(h.waitForExit());
  ASSERT_TRUE(h.recorder.waitUntil([&] { return !h.recorder.notifications.empty(); }));
  EXPECT_EQ(h.recorder.notifications[0].first, "bye");
}

// MARK: - Requests of the plugin

TEST(PluginConnectionTest, WithoutAHandlerThePluginsRequestsAreNotFound) {
  Harness h;
  h.start();
  // The plugin sends a request of its own to the host and returns the answer it got. Its id is
  // text and has to come back unchanged.
  auto reply = h.call("ask", Node{{"method", "ping"}});
  EXPECT_EQ(reply, (Node{{"jsonrpc", "2.0"}, {"id", "host-1"}, {"error", {{"code", -32601}, {"message", "Method not found: ping"}}}}));
}

TEST(PluginConnectionTest, RepliesGoOutOnceWithTheIdAsReceived) {
  Harness h;
  std::atomic<int> calls{0};
  h.connection->onRequest = [&](const std::string& method, const Dictionary& params, PluginConnection::Reply reply) {
    ++calls;
    if (method == "twice") {
      // The first reply comes from another thread, and the join makes sure it is the earlier one.
      // Replying must work from any thread, and just the first call counts.
      std::thread([reply] { reply(Node{{"first", true}}); }).join();
      reply(Node("second"));
    } else {
      reply(std::unexpected(PluginRPCError(PluginRPCError::permissionCode, "no " + Node(params).dump())));
    }
  };
  h.start();
  EXPECT_EQ(h.call("ask", Node{{"method", "twice"}})["result"], (Node{{"first", true}}));
  EXPECT_EQ(h.call("ask", Node{{"method", "other"}, {"params", {{"a", 1}}}})["error"],
            (Node{{"code", -32003}, {"message", "no {\"a\":1}"}}));
  // The handler ran once for each of the two requests, so the second reply did not lead to another
  // call.
  EXPECT_EQ(calls.load(), 2);
  // The second reply never reached the plugin: its next answer is the echo.
  EXPECT_EQ(h.call("echo", Node{{"x", 1}}), (Node{{"x", 1}}));
}

// MARK: - The child's surroundings and life

TEST(PluginConnectionTest, ChildGetsTheGivenEnvironmentFolderAndOnlyThreeDescriptors) {
  // Descriptors of the host that lack close-on-exec must not reach the plugin either.
  TempDir other;
  // Opened without the close-on-exec flag, so by default it would be inherited. It is closed after
  // start has returned and is therefore still open while the child is launched.
  int leaked = ::open(other.write("f", "x").c_str(), O_RDONLY);
  // Python may add LC_CTYPE to its own environment when it starts in the plain C locale. Setting
  // LC_ALL prevents this, and without it the exact comparison below could fail.
  std::map<std::string, std::string> environment{{"ONLY", "this"}, {"AND", "that one"}, {"LC_ALL", "C.UTF-8"}};
  Harness h({fixture("scripted_plugin.py").string()}, environment);
  h.start();
  ::close(leaked);
  EXPECT_EQ(h.call("fds"), Node::array({0, 1, 2}));
  EXPECT_EQ(h.call("env"), Node(environment));
  // The child reports its folder with symbolic links resolved, so the expected path has to be
  // resolved as well.
  EXPECT_EQ(h.call("cwd"), std::filesystem::canonical(h.dir.path()).string());
  EXPECT_GT(h.connection->processIdentifier(), 0);
}

TEST(PluginConnectionTest, AShellPluginAnswers) {
  TempDir dir;
  // The script cuts away everything up to the "id" key and then everything from the next comma on,
  // so a line containing "id":2,"method" gives 2. It needs a comma right after the id's value.
  auto script = dir.write("plugin.sh",
                          "#!/bin/sh\n"
                          "# Answers each request line with its own id, read crudely from the line.\n"
                          "while IFS= read -r line; do\n"
                          "  id=${line#*\\\"id\\\":}; id=${id%%,*}\n"
                          "  printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":\"from sh\"}\\n' \"$id\"\n"
                          "done\n");
  // The script is launched directly and not as an argument to an interpreter, so it needs the
  // execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Harness h({}, {}, script.string());
  h.start();
  EXPECT_EQ(h.call("hello"), Node("from sh"));
  EXPECT_EQ(h.call("again"), Node("from sh"));
  // Closing the input makes the shell's read fail, which ends the loop and lets the script exit
  // with status 0.
  h.connection->stop(5);
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(h.recorder.exitStatus, 0);
}

TEST(PluginConnectionTest, StartingTwiceLaunchesOneChildAndLaunchErrorsAreReported) {
  Harness h;
  h.start();
  pid_t pid = h.connection->processIdentifier();
  // The second start reports success and changes nothing: the process id stays the same.
  h.start();
  EXPECT_EQ(h.connection->processIdentifier(), pid);

  Harness missing({}, {}, (h.dir / "missing").string());
  // A launch that fails is reported by start itself. Afterwards the connection looks as if it had
  // never been started, with process id 0 and requests refused.
  auto failed = missing.connection->start();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description(), (h.dir / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(missing.connection->isRunning());
  EXPECT_EQ(missing.connection->processIdentifier(), 0);
  EXPECT_EQ(missing.await(missing.send("echo")).error().message, "Tester is not running.");
}

TEST(PluginConnectionTest, StandardErrorIsPassedOnInChunksAndItsTailIsKept) {
  Harness h;
  h.start();
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\n";
  // The twenty short lines take 150 bytes and this one 10,001, so the text is 10,151 bytes long.
  // Its last 8,192 bytes lie entirely within the long line.
  text += std::string(10'000, 'e') + "\n";
  h.call("stderr", Node{{"text", text}});
  ASSERT_TRUE(h.recorder.waitUntil([&] { return h.recorder.stderrBytes.size() == text.size(); }));
  EXPECT_EQ(h.recorder.stderrBytes, text);
  // The tail keeps 8,192 bytes: one line of them, cut to its last 1,500 characters.
  EXPECT_EQ(h.connection->stderrTail(), std::string(1500, 'e'));
}

TEST(PluginConnectionTest, DroppingTheConnectionTerminatesTheChild) {
  // Kept outside the block, because the harness and its connection are gone when the child is
  // checked.
  pid_t pid = 0;
  {
    Harness h;
    h.start();
    pid = h.connection->processIdentifier();
    h.call("echo");
    // The handlers hold the recorder and not the connection, so they do not keep it alive once the
    // harness lets go of its pointer.
    h.connection.reset();
  }
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
       !gone && std::chrono::steady_clock::now() < limit;) {
    // Signal 0 delivers nothing and just asks whether the process exists. It still succeeds for a
    // child that has ended but was not waited for, so this also requires that the child has been
    // reaped.
    gone = ::kill(pid, 0) != 0;
    if (!gone) usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

TEST(PluginConnectionTest, AFloodingPluginIsHeldBackWhileTheHostIsBusy) {
  Harness h;
  h.start();
  h.call("echo");
  // The host is busy: its callback queue runs nothing until released.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // Blocks the serial callback queue, so no report gets through until released is set. The lambda
  // refers to locals of this test and must have finished before they go out of scope.
  h.callbacks().async([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  });
  // 16 MiB of notifications, twice what the host lets pile up unread.
  const int count = 16384;
  // The plugin creates this file once the whole flood is written, which lets the test see its
  // progress while the callbacks are blocked.
  auto marker = h.dir / "flood-done";
  h.send("flood", Node{{"count", count}, {"size", 1000}, {"marker", marker.string()}});
  // The plugin gets as far as the host lets it: the readers reach the cap and stop. By then it has
  // written the cap and at most a read and a pipe's worth more, far short of the flood, so it
  // cannot finish while the host stays busy.
  bool capped = false;
  // The amount in flight is read before the time is checked, so capped holds the latest reading
  // when the loop ends for either reason.
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
       !(capped = h.connection->outputInFlight() >= PluginConnection::maxOutputInFlight) &&
       std::chrono::steady_clock::now() < limit;) {
    usleep(10'000);
  }
  // Until the queue is released, checks must not end the test early: the blocked callback would be
  // left waiting on a mutex and a flag that no longer exist.
  EXPECT_TRUE(capped);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the plugin wrote everything while the host was busy";
  {
    // The flag changes under the mutex, so the blocked callback cannot miss the change between
    // testing it and going to sleep.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Nothing is lost once the host catches up.
  ASSERT_TRUE(h.recorder.waitUntil([&] { return h.recorder.notifications.size() == count; }));
  // The last notification can be handled before the plugin gets round to creating the file, so the
  // marker is polled for as well.
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
       !std::filesystem::exists(marker) && std::chrono::steady_clock::now() < limit;) {
    usleep(10'000);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// MARK: - Pure helpers

TEST(PluginConnectionTest, IntID) {
  // Numbers lose their fraction, so 2.9 gives 2. Text may have one sign and must otherwise be
  // digits, which rules out "2.0", " 2" and a lone "+". Whatever does not fit 64 signed bits gives
  // nothing: "9223372036854775808" is one too many, and the largest unsigned value must not wrap
  // round to -1.
  struct Case {
    Node id;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {Node(2), 2},          {Node(2.0), 2},          {Node(2.9), 2},        {Node(-3), -3},
      {Node("2"), 2},        {Node("+2"), 2},         {Node("-2"), -2},      {Node("2.0"), std::nullopt},
      {Node(" 2"), std::nullopt}, {Node(""), std::nullopt}, {Node("+"), std::nullopt}, {Node(true), std::nullopt},
      {Node(nullptr), std::nullopt}, {Node::array({1}), std::nullopt}, {Node(1e300), std::nullopt},
      {Node("9223372036854775807"), INT64_MAX}, {Node("-9223372036854775808"), INT64_MIN},
      {Node("9223372036854775808"), std::nullopt}, {Node(18446744073709551615ull), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginConnection::intID(c.id), c.expected) << c.id.dump();
}

TEST(PluginConnectionTest, LastLines) {
  // Blank lines are dropped, and so is the final line feed.
  EXPECT_EQ(PluginConnection::lastLines("one\n\ntwo\n"), "one\ntwo");
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "l" + std::to_string(i) + "\n";
  // Of twenty lines the last twelve are kept, l9 to l20.
  EXPECT_EQ(PluginConnection::lastLines(twenty), "l9\nl10\nl11\nl12\nl13\nl14\nl15\nl16\nl17\nl18\nl19\nl20");
  // The text has 2,001 characters and the last 1,500 are kept: 1,499 times "a" and the final "b".
  EXPECT_EQ(PluginConnection::lastLines(std::string(2000, 'a') + "b"), std::string(1499, 'a') + "b");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the result is always valid text.
  EXPECT_EQ(PluginConnection::lastLines("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // Characters, not bytes: 1,600 "é" (two bytes each) keep 1,500 of them.
  std::string accented;
  for (int i = 0; i < 1600; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(PluginConnection::lastLines(accented).size(), 3000u);
  // A decomposed "é" is one character of two scalars.
  std::string decomposed;
  for (int i = 0; i < 1501; ++i) decomposed += "e\xCC\x81";
  // One of the 1,501 characters is cut, and the other 1,500 take three bytes each, which makes
  // 4,500. Counting scalars instead would keep 750 characters, or 2,250 bytes.
  EXPECT_EQ(PluginConnection::lastLines(decomposed).size(), 4500u);
  EXPECT_EQ(PluginConnection::lastLines(""), "");
}

}  // namespace
}  // namespace sorvex
