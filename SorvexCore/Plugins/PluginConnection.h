#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/JSONRPC.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Foundation/LineFramer.h"
#include "SorvexCore/Plugins/PluginRPCError.h"

namespace sorvex {

// One plugin child process, spoken to in newline-delimited JSON-RPC 2.0 over its standard input
// and output. One connection serves one child for its whole life and is never restarted.
//
// Threads: all state lives on the connection's serial queue "sorvex.plugin.connection"; writes to
// the child's standard input, and its closing, happen on "sorvex.plugin.connection.write", so a
// child that does not read never blocks the connection. Notifications, the plugin's requests, the
// exit report and request completions are delivered on the owner's callback queue; standard-error
// chunks and stray output lines on the connection's own queue (those handlers must return quickly
// and must not call the blocking operations below).
//
// Limits: an unterminated output line may hold at most `maxLineBytes`; output is framed in one
// pass over its bytes; the standard-error tail keeps 8 KiB; and output that the host has not yet
// worked through is capped (`maxOutputInFlight`), after which the child's pipe is left unread (so
// it blocks writing) until the host catches up. A plugin that floods therefore costs bounded memory.
class PluginConnection : public std::enable_shared_from_this<PluginConnection> {
 public:
  struct Launch {
    std::filesystem::path executable;
    std::vector<std::string> arguments;               // without the program itself
    std::map<std::string, std::string> environment;  // the child's complete environment
    std::filesystem::path directory;                  // the child's working folder
  };

  using Node = nlohmann::json;
  using Dictionary = JSONRPC::Dictionary;
  // A request's result: the plugin's answer, or why there is none.
  using Result = std::expected<Node, PluginRPCError>;
  using Completion = std::function<void(Result)>;
  // Answers one request of the plugin. Callable from any thread; only its first call counts.
  using Reply = std::function<void(Result)>;
  using RequestHandler = std::function<void(const std::string& method, const Dictionary& params, Reply reply)>;
  using NotificationHandler = std::function<void(const std::string& method, const Dictionary& params)>;
  using StderrHandler = std::function<void(std::string_view bytes)>;
  using StrayOutputHandler = std::function<void(const std::string& line)>;
  using ExitHandler = std::function<void(std::int32_t status, const std::string& lastLines)>;

  static constexpr std::int64_t kDefaultMaxLineBytes = 33554432;  // 32 MiB
  static constexpr std::size_t kStderrTailBytes = 8192;

  // Starts nothing. The callback queue must outlive the connection (the main queue, a global
  // queue, or a queue the owner keeps; a queue made with makeSerial is kept alive here).
  static std::shared_ptr<PluginConnection> make(Launch launch, std::string displayName, DispatchQueue& callbackQueue);
  // Sends SIGTERM to a child that still runs.
  ~PluginConnection();
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;

  // Set by the owner after construction and before start(); read on the connection's queues.
  std::string displayName;  // the plugin's name in every message the connection makes
  std::int64_t maxLineBytes = kDefaultMaxLineBytes;
  std::vector<double> cancelEscalation{5, 2, 2};  // seconds before SIGINT, SIGTERM, SIGKILL
  RequestHandler onRequest;          // without one, every plugin request gets -32601
  NotificationHandler onNotification;
  StderrHandler onStderr;            // standard-error chunks and the connection's own problem lines
  StrayOutputHandler onStrayOutput;  // output lines that are no JSON-RPC message
  ExitHandler onExit;                // once, with the status and the last standard-error lines
  // How long the plugin's run may last (0: no limit), a time its supervisor keeps from before the
  // plugin runs: a plugin that stops or freezes its owner ends at its time all the same. Its end
  // gives runTimeLimitGrace between SIGTERM and SIGKILL.
  double runTimeLimit = 0;
  double runTimeLimitGrace = 0;

  const Launch& launch() const { return launch_; }

  // Launches the child; a second call after a successful one does nothing. Blocks until launched.
  std::expected<void, ProcessLaunchError> start();
  bool isRunning() const;
  pid_t processIdentifier() const;  // 0 before the launch
  // Whether the run's time (runTimeLimit) ran out before the plugin ended; known once its end is.
  bool runTimedOut() const;
  // The last standard-error lines so far (see lastLines).
  std::string stderrTail() const;

  // Sends a request with the next id (counting from 1; every call uses one up) and returns the id.
  // The completion runs once on the callback queue: with the answer, or with the failure of a
  // time-out, a cancellation or the end of the child. Blocks briefly.
  std::int64_t request(std::string method, Dictionary params, std::optional<double> timeout, Completion completion);
  // These return at once.
  void notify(std::string method, Dictionary params);
  // Fails a pending request with "Cancelled", tells the plugin, and escalates signals while it
  // neither answers nor ends. Does nothing when the id is not pending.
  void cancel(std::int64_t id, std::string reason);
  // Closes the child's standard input after everything written so far; SIGTERM after `grace`
  // seconds and SIGKILL 2 seconds later while it still runs.
  void stop(double grace);
  void kill9();
  // The plugin leads a process group of its own, and every signal above goes to the whole group.
  // This signals whatever of the group is left, also after the plugin itself has ended; false
  // when nothing is (signal 0 only asks).
  bool signalProcessGroup(int signalNumber) const;
  // Ends the plugin and everything it started, in or out of its group: SIGTERM, then SIGKILL after
  // `grace` seconds to whatever is left.
  void endRun(double grace) const;
  // Waits until no process of the plugin's run is left; false when the time ran out first.
  bool waitForRunEnd(double seconds) const;

  bool wasStopRequested() const;
  std::size_t pendingCount() const;
  // Output read from the child that the host has not yet worked through (chunks waiting to be
  // framed, messages waiting on the callback queue). From `maxOutputInFlight` on the readers stop
  // reading until the host catches up.
  static constexpr std::size_t maxOutputInFlight = 8u << 20;
  std::size_t outputInFlight() const;

  // The text of an id: a number's integer value (fraction cut off), or a string of an optional
  // sign and decimal digits; none for anything else.
  static std::optional<std::int64_t> intID(const Node& id);
  // The last 12 non-empty lines of a standard-error tail, at most 1,500 characters.
  static std::string lastLines(std::string_view bytes);
  // What a response of the plugin settles its request with: a failure for an "error" object
  // (code -32000 unless it has a numeric "code", message "error" unless it has a text "message"),
  // else the "result" (null when missing).
  static Result resultOf(const JSONRPC::Response& response);

  struct Private;  // construction key and shared helpers of the implementation
  PluginConnection(Launch launch, std::string displayName, DispatchQueue& callbackQueue, const Private&);

 private:
  struct Pending {
    std::string method;
    Completion completion;
    std::shared_ptr<DispatchWorkItem> timer;
  };
  struct InputChannel;
  struct FlowBudget;

  void consume(std::string_view chunk);
  void handleLine(std::string_view line);
  void handleStderr(std::string_view chunk);
  void settle(const JSONRPC::Response& response);
  void answer(JSONRPC::Request request, std::size_t lineBytes);
  void write(const Node& message);
  void didExit(std::int32_t status);
  void timedOut(std::int64_t id, double timeout);
  void sendCancelled(std::int64_t id, const std::string& reason);
  void escalate(std::int64_t id, std::size_t step);
  bool childRunning() const;
  bool signalChild(int signalNumber) const;
  void deliver(std::function<void()> task, std::size_t heldBytes);

  const Launch launch_;
  DispatchQueue* callbackQueue_;
  std::shared_ptr<DispatchQueue> callbackQueueKeepAlive_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<DispatchQueue> writeQueue_;
  std::shared_ptr<InputChannel> input_;
  std::shared_ptr<FlowBudget> budget_;

  mutable std::mutex processMutex_;  // guards the pointer only
  std::shared_ptr<Process> process_;
  std::unique_ptr<PipeReader> stdoutReader_;
  std::unique_ptr<PipeReader> stderrReader_;

  // Owned by `queue_`.
  std::int64_t nextID_ = 1;
  std::map<std::int64_t, Pending> pending_;
  std::set<std::int64_t> unansweredAfterCancel_;
  std::optional<LineFramer> framer_;  // made at start() with the limit set by then
  std::string tail_;
  bool started_ = false;
  bool exited_ = false;
  bool stopRequested_ = false;
};

}  // namespace sorvex
