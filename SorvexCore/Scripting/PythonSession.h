#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/LineFramer.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Scripting/PythonExecResult.h"
#include "SorvexCore/Scripting/PythonInterpreterLocator.h"

namespace sorvex {

class DispatchQueue;
class ScriptHost;

// The long-lived Python bridge of the file manager: one python3 child running
// "sorvex_bridge.py", spoken to in newline-delimited JSON-RPC over its standard streams. Runs of
// code go out one at a time in call order; completions and resets go out at once. The bridge
// acts on the application through the host methods, answered against `host`. Every callback and
// completion is called on the main queue.
class PythonSession : public std::enable_shared_from_this<PythonSession> {
 public:
  using Environment = std::map<std::string, std::string>;
  using OutputHandler = std::function<void(std::string text, PythonOutputStream stream)>;
  using DiagnosticHandler = std::function<void(std::string text)>;
  using TerminationHandler = std::function<void(std::int32_t status)>;
  template <class T>
  using Completion = std::function<void(std::expected<T, PythonSessionError>)>;
  using StartError = std::variant<PythonSessionError, ProcessLaunchError>;

  // Without an environment the child gets this process's, read now.
  static std::shared_ptr<PythonSession> make(PythonInterpreter interpreter, std::weak_ptr<ScriptHost> host = {},
                                             std::optional<Environment> environment = std::nullopt);
  // A child still running is terminated (SIGTERM).
  ~PythonSession();
  PythonSession(const PythonSession&) = delete;
  PythonSession& operator=(const PythonSession&) = delete;

  // The "Scripting" folder of the core's resource bundle, looked up once; none when the bundle
  // has no such folder. The plugin host script of sorvex-plugin lives there too.
  static const std::optional<std::filesystem::path>& bridgeResourceDirectory();

  const PythonInterpreter& interpreter() const { return interpreter_; }
  // Where "sorvex_bridge.py" is looked for; bridgeResourceDirectory() unless set.
  std::optional<std::filesystem::path> bridgeDirectory() const;
  void setBridgeDirectory(std::optional<std::filesystem::path> folder);
  std::weak_ptr<ScriptHost> host() const;
  void setHost(std::weak_ptr<ScriptHost> host);
  // Read when the child starts.
  Environment environment() const;
  void setEnvironment(Environment environment);
  OutputHandler onOutput() const;
  void setOnOutput(OutputHandler handler);
  // Lines of standard output that are no messages, and standard error.
  void setOnDiagnostic(DiagnosticHandler handler);
  void setOnTerminate(TerminationHandler handler);

  // Starts the bridge once; later calls do nothing. Fails with bridgeMissing (and may be tried
  // again) or with the launch error.
  std::expected<void, StartError> start();

  void exec(std::string code, PythonExecMode mode, std::optional<std::filesystem::path> cwd,
            Completion<PythonExecResult> completion);
  void complete(std::string text, std::int64_t cursor, Completion<PythonCompletion> completion);
  void reset(Completion<void> completion = {});
  // Interrupts the run in progress (SIGINT), if any.
  void cancel();
  // Asks the bridge to exit and terminates it one second later if it has not.
  void shutdown();

  bool isRunning() const;
  bool isExecuting() const;

 private:
  using Reply = std::function<void(std::expected<std::optional<nlohmann::json>, PythonSessionError>)>;
  struct Run {
    std::string code;
    PythonExecMode mode;
    std::optional<std::filesystem::path> cwd;
    Completion<PythonExecResult> completion;
  };

  PythonSession(PythonInterpreter interpreter, std::weak_ptr<ScriptHost> host, Environment environment);

  std::shared_ptr<Process> process() const;
  void send(const nlohmann::json& message);
  // On the state queue from here on.
  void request(const std::string& method, nlohmann::json::object_t params, Reply reply);
  void startRun(Run run);
  void consume(const std::string& chunk);
  void handleLine(std::string_view line);
  void callHost(nlohmann::json id, std::string method, nlohmann::json params);
  void ended(bool force);

  const PythonInterpreter interpreter_;
  const std::shared_ptr<DispatchQueue> state_;  // "sorvex.python.state"

  mutable std::mutex mutex_;  // the settable members, the process and the readers
  std::optional<std::filesystem::path> bridgeDirectory_;
  std::weak_ptr<ScriptHost> host_;
  Environment environment_;
  OutputHandler onOutput_;
  DiagnosticHandler onDiagnostic_;
  TerminationHandler onTerminate_;
  bool started_ = false;
  std::shared_ptr<Process> process_;
  std::unique_ptr<PipeReader> readers_[2];

  std::mutex writeMutex_;
  OwnedFD input_;

  // Owned by the state queue.
  std::int64_t nextID_ = 1;
  std::map<std::int64_t, Reply> pending_;
  LineFramer framer_{SIZE_MAX};
  bool executing_ = false;
  std::deque<Run> execQueue_;
  bool cancelRequested_ = false;
  std::optional<std::int32_t> exitStatus_;
  bool outputEnded_ = false;
  bool cleanedUp_ = false;
};

}  // namespace sorvex
