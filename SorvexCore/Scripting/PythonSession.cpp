/*
 * Drives one Python child that runs a bridge script and exchanges JSON-RPC messages, one per line,
 * over its standard input and output. exec, complete, reset and cancel post to the serial queue
 * state_, where request numbers a message and stores its reply; output is consumed on the same
 * queue, and handleLine matches answers to replies or hands host calls to callHost. User callbacks
 * run on the main queue. mutex_ guards the settable members and the process, writeMutex_ the
 * writes. start has to succeed first; after the exit, ended fails whatever still waits.
 */
#include "SorvexCore/Scripting/PythonSession.h"

#include <signal.h>

#include "SorvexCore/Foundation/JSONRPC.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/ResourceBundle.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Scripting/ScriptHost.h"
#include "SorvexCore/Scripting/ScriptHostDispatcher.h"

namespace sorvex {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kNoHost = -32000;
constexpr std::int64_t kUnknownMethod = -32601;
constexpr std::int64_t kHostFailed = -32001;
// Between SIGTERM and SIGKILL for what is left of a session's processes once it is over.
constexpr double kTerminateGrace = 1.0;

void onMain(std::function<void()> work) { DispatchQueue::main().async(std::move(work)); }

// Lenient field by field: a missing or wrongly typed one keeps its default, so {"result": null,
// "duration": 0.2} is a success without a value. Only a reply that is no object is invalid.
std::expected<PythonExecResult, PythonSessionError> execResult(const std::optional<json>& reply, bool cancelled) {
  if (!reply || !reply->is_object()) return std::unexpected(PythonSessionError::invalidResponse());
  PythonExecResult result;
  if (auto found = reply->find("result"); found != reply->end() && found->is_string()) {
    result.result = found->get<std::string>();
  }
  if (auto found = reply->find("exception"); found != reply->end() && found->is_object()) {
    PythonException exception{"Exception", "", {}, std::nullopt};
    const auto& object = *found;
    if (auto type = object.find("type"); type != object.end() && type->is_string()) exception.type = *type;
    if (auto message = object.find("message"); message != object.end() && message->is_string()) {
      exception.message = *message;
    }
    if (auto lines = object.find("traceback"); lines != object.end() && lines->is_array()) {
      for (const auto& line : *lines) {
        if (line.is_string()) exception.traceback.push_back(line);
      }
    }
    if (auto line = object.find("line"); line != object.end() && line->is_number_integer()) {
      exception.line = line->get<std::int64_t>();
    }
    result.exception = std::move(exception);
  }
  if (auto duration = reply->find("duration"); duration != reply->end() && duration->is_number()) {
    result.duration = duration->get<double>();
  }
  // Either sign is enough: the flag that cancel sets, or a KeyboardInterrupt, which the code can
  // also raise by itself. A run that finishes normally just after cancel is therefore marked as
  // cancelled although it has a result.
  result.wasCancelled = cancelled || (result.exception && result.exception->type == "KeyboardInterrupt");
  return result;
}

// Stricter than execResult: both fields are required, and a single match that is no string rejects
// the whole reply.
std::expected<PythonCompletion, PythonSessionError> completionResult(const std::optional<json>& reply) {
  if (!reply || !reply->is_object()) return std::unexpected(PythonSessionError::invalidResponse());
  auto start = reply->find("start");
  auto matches = reply->find("matches");
  if (start == reply->end() || !start->is_number_integer() || matches == reply->end() || !matches->is_array()) {
    return std::unexpected(PythonSessionError::invalidResponse());
  }
  PythonCompletion completion{start->get<std::int64_t>(), {}};
  for (const auto& match : *matches) {
    if (!match.is_string()) return std::unexpected(PythonSessionError::invalidResponse());
    completion.matches.push_back(match);
  }
  return completion;
}

// The bridge answers under the integer ids we send; any other id (1.5, 1e300, a text) names none
// of our requests.
std::optional<std::int64_t> integerID(const json& id) { return exactInteger<std::int64_t>(id); }

}  // namespace

const std::optional<std::filesystem::path>& PythonSession::bridgeResourceDirectory() {
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    const auto& bundle = SorvexResources::bundle();
    if (!bundle) return std::nullopt;
    return bundle->resourcePath("Scripting");
  }();
  return folder;
}

// The session has to be owned by a shared_ptr from the start, because its callbacks reach it
// through weak_from_this, which is empty for an object without such an owner.
std::shared_ptr<PythonSession> PythonSession::make(PythonInterpreter interpreter, std::weak_ptr<ScriptHost> host,
                                                   std::optional<Environment> environment) {
  return std::shared_ptr<PythonSession>(new PythonSession(
      std::move(interpreter), std::move(host), environment ? std::move(*environment) : processEnvironment()));
}

PythonSession::PythonSession(PythonInterpreter interpreter, std::weak_ptr<ScriptHost> host, Environment environment)
    : interpreter_(std::move(interpreter)),
      state_(DispatchQueue::makeSerial("sorvex.python.state")),
      bridgeDirectory_(bridgeResourceDirectory()),
      host_(std::move(host)),
      environment_(std::move(environment)) {}

// The callbacks hold only weak references between calls, so the session can go while its child
// still runs. Nothing is locked, since no other owner is left. The readers are cancelled before
// the process is stopped.
PythonSession::~PythonSession() {
  for (auto& reader : readers_) {
    if (reader) reader->cancel();
  }
  if (process_) process_->stopRun(kTerminateGrace);
}

// MARK: - Settable members

std::optional<std::filesystem::path> PythonSession::bridgeDirectory() const {
  std::lock_guard lock(mutex_);
  return bridgeDirectory_;
}

void PythonSession::setBridgeDirectory(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  bridgeDirectory_ = std::move(folder);
}

std::weak_ptr<ScriptHost> PythonSession::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void PythonSession::setHost(std::weak_ptr<ScriptHost> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

PythonSession::Environment PythonSession::environment() const {
  std::lock_guard lock(mutex_);
  return environment_;
}

void PythonSession::setEnvironment(Environment environment) {
  std::lock_guard lock(mutex_);
  environment_ = std::move(environment);
}

// Returns a copy so that the handler is called without mutex_ held; a handler that calls one of
// the setters would otherwise block on the lock of its own caller.
PythonSession::OutputHandler PythonSession::onOutput() const {
  std::lock_guard lock(mutex_);
  return onOutput_;
}

void PythonSession::setOnOutput(OutputHandler handler) {
  std::lock_guard lock(mutex_);
  onOutput_ = std::move(handler);
}

void PythonSession::setOnDiagnostic(DiagnosticHandler handler) {
  std::lock_guard lock(mutex_);
  onDiagnostic_ = std::move(handler);
}

void PythonSession::setOnTerminate(TerminationHandler handler) {
  std::lock_guard lock(mutex_);
  onTerminate_ = std::move(handler);
}

std::shared_ptr<Process> PythonSession::process() const {
  std::lock_guard lock(mutex_);
  return process_;
}

bool PythonSession::isRunning() const {
  auto child = process();
  return child && child->isRunning();
}

// Waits its turn on the state queue, so an exec submitted earlier from the same thread is already
// taken into account. It must not be called from work on that queue, which would wait for itself.
bool PythonSession::isExecuting() const {
  bool executing = false;
  state_->sync([&] { executing = executing_; });
  return executing;
}

// MARK: - Starting

std::expected<void, PythonSession::StartError> PythonSession::start() {
  // Held until the end: the exit handler of a child that ends at once calls process(), which then
  // waits until process_ is set.
  std::lock_guard lock(mutex_);
  // Set only after a successful spawn, so a failed start can be repeated. It is not cleared when
  // the child exits, so a later call starts nothing and still returns success.
  if (started_) return {};
  if (!bridgeDirectory_) return std::unexpected(PythonSessionError::bridgeMissing());
  const auto script = *bridgeDirectory_ / "sorvex_bridge.py";
  std::error_code error;
  if (!std::filesystem::exists(script, error)) return std::unexpected(PythonSessionError::bridgeMissing());

  ProcessOptions options;
  options.executable = interpreter_.path;
  // -u turns off Python's output buffering, so a reply reaches the pipe as soon as it is written.
  options.arguments = {"-I", "-u", script.string()};
  options.environment = environment_;
  (*options.environment)["SORVEX_SCRIPTING_DIR"] = bridgeDirectory_->string();
  (*options.environment)["SORVEX"] = "1";
  (*options.environment)["PYTHONIOENCODING"] = "utf-8";
  // A fork of the bridge, or anything user code starts, ends with the session.
  options.contained = true;

  std::weak_ptr<PythonSession> weak = weak_from_this();
  // The exit and the end of the output can come in either order. This handler records the status
  // and calls ended(false), which does nothing while output is still open; the delayed ended(true)
  // no longer waits for it. cleanedUp_ makes whichever comes second a no-op.
  auto spawned = Process::spawn(options, [weak](ProcessStatus status) {
    auto self = weak.lock();
    if (!self) return;
    if (auto child = self->process()) child->stopRun(kTerminateGrace);
    self->state_->async([weak, code = status.terminationStatus()] {
      if (auto self = weak.lock()) {
        self->exitStatus_ = code;
        self->ended(false);
      }
    });
    // The rest of the output is read first, unless something the bridge started keeps the pipe.
    self->state_->asyncAfter(1.0, [weak] {
      if (auto self = weak.lock()) self->ended(true);
    });
  });
  if (!spawned) return std::unexpected(spawned.error());
  process_ = *spawned;
  started_ = true;
  input_ = process_->takeStandardInput();

  auto output = PipeReader::start(process_->takeStandardOutput(), [weak](std::string chunk) {
    auto self = weak.lock();
    if (!self) return;
    self->state_->async([weak, chunk = std::move(chunk)] {
      auto self = weak.lock();
      if (!self) return;
      // An empty chunk marks the end of the output. It travels through the same serial queue as
      // the data, so it is seen only after the last line has been handled.
      if (!chunk.empty()) return self->consume(chunk);
      self->outputEnded_ = true;
      self->ended(false);
    });
  });
  auto errors = PipeReader::start(process_->takeStandardError(), [weak](std::string chunk) {
    auto self = weak.lock();
    if (!self || chunk.empty() || !unicode::isValidUTF8(chunk)) return;
    onMain([weak, chunk = std::move(chunk)] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex_);
      auto handler = self->onDiagnostic_;
      lock.unlock();
      if (handler) handler(chunk);
    });
  });
  if (output) {
    readers_[0] = std::move(*output);
  } else {
    // Without a reader no reply can come: only the exit can end the session.
    state_->async([weak] {
      if (auto self = weak.lock()) self->outputEnded_ = true;
    });
  }
  if (errors) readers_[1] = std::move(*errors);
  return {};
}

// MARK: - Writing

void PythonSession::send(const json& message) {
  auto line = JSONRPC::encode(message);
  if (!line) return;
  // process() locks mutex_, which start holds until input_ is set, so with a non-null child input_
  // is ready to be read.
  auto child = process();
  // Messages come from the state queue, from the main queue (host answers) and from callers of
  // shutdown; the lock keeps their lines from mixing in the pipe.
  std::lock_guard lock(writeMutex_);
  if (!child || !child->isRunning() || !input_) return;
  (void)writeAll(input_.get(), *line);
}

// MARK: - Requests

void PythonSession::request(const std::string& method, json::object_t params, Reply reply) {
  // Runs on the state queue, as the other uses of pending_ do. A refused request calls `reply`
  // before returning, so callers must have their own state in order beforehand.
  if (!isRunning() || cleanedUp_) return reply(std::unexpected(PythonSessionError::notRunning()));
  const auto id = nextID_++;
  pending_.emplace(id, std::move(reply));
  send(JSONRPC::request(id, method, std::move(params)));
}

// Runs go to the bridge one at a time. While one executes, later ones wait in execQueue_, and the
// reply of each run starts the next, so they execute in the order submitted.
void PythonSession::exec(std::string code, PythonExecMode mode, std::optional<std::filesystem::path> cwd,
                         Completion<PythonExecResult> completion) {
  std::weak_ptr<PythonSession> weak = weak_from_this();
  state_->async([weak, run = Run{std::move(code), mode, std::move(cwd), std::move(completion)}]() mutable {
    auto self = weak.lock();
    if (!self || !self->isRunning() || self->cleanedUp_) {
      return onMain([completion = std::move(run.completion)] {
        completion(std::unexpected(PythonSessionError::notRunning()));
      });
    }
    if (self->executing_) return self->execQueue_.push_back(std::move(run));
    self->startRun(std::move(run));
  });
}

// Called on the state queue. executing_ is set before request because a refused request replies at
// once and clears it again; set afterwards, it would stay true with nothing running. In that case
// the reply also starts the next queued run, which is refused in turn, until the queue is empty.
void PythonSession::startRun(Run run) {
  executing_ = true;
  cancelRequested_ = false;
  json::object_t params{{"code", std::move(run.code)}, {"mode", std::string(rawValue(run.mode))}};
  if (run.cwd) params.emplace("cwd", run.cwd->string());
  std::weak_ptr<PythonSession> weak = weak_from_this();
  request("exec", std::move(params), [weak, completion = std::move(run.completion)](auto reply) {
    auto self = weak.lock();
    if (!self) return;
    self->executing_ = false;
    // Read and cleared in one step, so a cancel marks only the run it was meant for.
    const bool cancelled = std::exchange(self->cancelRequested_, false);
    std::expected<PythonExecResult, PythonSessionError> outcome =
        reply ? execResult(*reply, cancelled) : std::unexpected(reply.error());
    onMain([completion, outcome = std::move(outcome)] { completion(outcome); });
    if (!self->execQueue_.empty()) {
      auto next = std::move(self->execQueue_.front());
      self->execQueue_.pop_front();
      self->startRun(std::move(next));
    }
  });
}

// Not queued behind runs: the request is sent at once, even while one executes. The cursor goes to
// the bridge unchecked.
void PythonSession::complete(std::string text, std::int64_t cursor, Completion<PythonCompletion> completion) {
  std::weak_ptr<PythonSession> weak = weak_from_this();
  state_->async([weak, text = std::move(text), cursor, completion = std::move(completion)] {
    auto deliver = [completion](std::expected<PythonCompletion, PythonSessionError> outcome) {
      onMain([completion, outcome = std::move(outcome)] { completion(outcome); });
    };
    auto self = weak.lock();
    if (!self) return deliver(std::unexpected(PythonSessionError::notRunning()));
    self->request("complete", {{"text", text}, {"cursor", cursor}}, [deliver](auto reply) {
      deliver(reply ? completionResult(*reply) : std::unexpected(reply.error()));
    });
  });
}

void PythonSession::reset(Completion<void> completion) {
  std::weak_ptr<PythonSession> weak = weak_from_this();
  state_->async([weak, completion = std::move(completion)] {
    auto deliver = [completion](std::expected<void, PythonSessionError> outcome) {
      if (completion) onMain([completion, outcome] { completion(outcome); });
    };
    auto self = weak.lock();
    if (!self) return deliver(std::unexpected(PythonSessionError::notRunning()));
    self->request("reset", {}, [deliver](auto reply) {
      deliver(reply ? std::expected<void, PythonSessionError>() : std::unexpected(reply.error()));
    });
  });
}

// Affects only the run in progress; queued runs stay and the next one starts after its reply. The
// flag is set before SIGINT, which Python normally turns into a KeyboardInterrupt. The run still
// ends through its reply, so its completion is not called here.
void PythonSession::cancel() {
  std::weak_ptr<PythonSession> weak = weak_from_this();
  state_->async([weak] {
    auto self = weak.lock();
    if (!self || !self->executing_) return;
    auto child = self->process();
    if (!child || !child->isRunning()) return;
    self->cancelRequested_ = true;
    child->signal(SIGINT);
  });
}

// Asks the bridge to leave, and stops the child if it still runs a second later. The delayed block
// holds the child itself, not the session, so this happens even when the session is gone by then.
void PythonSession::shutdown() {
  auto child = process();
  if (!child || !child->isRunning()) return;
  send(JSONRPC::notification("shutdown", {}));
  DispatchQueue::global().asyncAfter(1.0, [child] {
    if (child->isRunning()) child->stopRun(kTerminateGrace);
  });
}

// MARK: - Reading

void PythonSession::consume(const std::string& chunk) {
  // A chunk follows the pipe's reads, not the lines, so one chunk can lead to no call of
  // handleLine or to several.
  framer_.append(chunk, [this](std::string_view line) { handleLine(line); });
}

void PythonSession::handleLine(std::string_view line) {
  if (line.empty()) return;
  auto message = JSONRPC::parse(line);
  // A line that is no JSON-RPC message goes to the diagnostic handler as text, with the newline
  // put back that the framing removed.
  if (!message) {
    if (!unicode::isValidUTF8(line)) return;
    std::weak_ptr<PythonSession> weak = weak_from_this();
    return onMain([weak, text = std::string(line) + "\n"] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex_);
      auto handler = self->onDiagnostic_;
      lock.unlock();
      if (handler) handler(text);
    });
  }
  if (auto* request = std::get_if<JSONRPC::Request>(&*message)) {
    return callHost(std::move(request->id), std::move(request->method), json(std::move(request->params)));
  }
  if (auto* notification = std::get_if<JSONRPC::Notification>(&*message)) {
    if (notification->method != "output") return;
    auto text = notification->params.find("text");
    if (text == notification->params.end() || !text->second.is_string()) return;
    auto stream = notification->params.find("stream");
    const bool isError = stream != notification->params.end() && stream->second == "stderr";
    std::weak_ptr<PythonSession> weak = weak_from_this();
    // Posted from the state queue, as run completions are, so output that the bridge reports
    // before its reply reaches the handler before the completion of that run.
    return onMain([weak, text = text->second.get<std::string>(), isError] {
      auto self = weak.lock();
      if (!self) return;
      if (auto handler = self->onOutput()) {
        handler(text, isError ? PythonOutputStream::standardError : PythonOutputStream::standardOutput);
      }
    });
  }
  auto& response = std::get<JSONRPC::Response>(*message);
  auto id = integerID(response.id);
  if (!id) return;
  auto found = pending_.find(*id);
  if (found == pending_.end()) return;
  // Taken out before it is called: the reply of a run can start the next one, which adds to
  // pending_ again. A second answer under the same id then finds nothing and is ignored.
  auto reply = std::move(found->second);
  pending_.erase(found);
  if (response.error) {
    const auto& error = *response.error;
    auto code = error.find("code");
    auto text = error.find("message");
    return reply(std::unexpected(PythonSessionError::remote(
        code != error.end() && code->second.is_number_integer() ? code->second.get<std::int64_t>() : -1,
        text != error.end() && text->second.is_string() ? text->second.get<std::string>() : "error")));
  }
  reply(std::move(response.result));
}

// Answers a call from Python into the application. The bridge's id is sent back unchanged, so it
// may be of any JSON type. The host is used on the main queue and may answer later; `answer`
// therefore holds the session weakly and drops the result when it is gone.
void PythonSession::callHost(json id, std::string method, json params) {
  auto host = this->host();
  if (host.expired()) return send(JSONRPC::errorResponse(id, kNoHost, "No application host is connected"));
  std::weak_ptr<PythonSession> weak = weak_from_this();
  onMain([weak, host, id, method = std::move(method), params = std::move(params)] {
    auto self = weak.lock();
    if (!self) return;
    auto application = host.lock();
    // Checked a second time because the host can go away between the state queue and the main
    // queue.
    if (!application) return self->send(JSONRPC::errorResponse(id, kNoHost, "No application host is connected"));
    auto answer = [weak, id](std::expected<json, ScriptHostError> result) {
      auto self = weak.lock();
      if (!self) return;
      if (result) return self->send(JSONRPC::response(id, std::move(*result)));
      self->send(JSONRPC::errorResponse(id, kHostFailed, result.error().description()));
    };
    if (!ScriptHostDispatcher::dispatch(method, params, *application, answer)) {
      self->send(JSONRPC::errorResponse(id, kUnknownMethod, "Unknown host method " + method));
    }
  });
}

// Once the child has exited and its output has been read to the end (or has stopped coming),
// every waiting request and run fails with the exit status, in order, and then onTerminate.
void PythonSession::ended(bool force) {
  if (cleanedUp_ || !exitStatus_ || (!outputEnded_ && !force)) return;
  // Set before the replies run, so that request refuses anything they send. The run queue is
  // emptied beforehand for the same reason: the reply of the active run would otherwise take the
  // next run from it, and that run would fail as not running instead of with the exit status.
  cleanedUp_ = true;
  const auto status = *exitStatus_;
  auto pending = std::exchange(pending_, {});
  auto waiting = std::exchange(execQueue_, {});
  executing_ = false;
  for (auto& [id, reply] : pending) reply(std::unexpected(PythonSessionError::terminated(status)));
  for (auto& run : waiting) {
    onMain([completion = std::move(run.completion), status] {
      completion(std::unexpected(PythonSessionError::terminated(status)));
    });
  }
  std::weak_ptr<PythonSession> weak = weak_from_this();
  // Posted last, so on the main queue it follows the failed completions above.
  onMain([weak, status] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->mutex_);
    auto handler = self->onTerminate_;
    lock.unlock();
    if (handler) handler(status);
  });
}

}  // namespace sorvex
