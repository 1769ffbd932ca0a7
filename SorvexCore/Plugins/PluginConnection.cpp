/*
 * Runs a plugin as a child process and exchanges JSON-RPC messages with it, one per line, over its
 * standard streams. Pipe readers pass chunks to the serial queue_, which owns the pending
 * requests, the stop and exit flags and the stderr tail; there lines are parsed, and results,
 * requests and notifications move on to the callback queue. Writes have a serial queue of their
 * own, so a plugin that does not read holds up only that one. process_ has its own mutex, so
 * signals need not wait for queue_. start() must succeed before requests reach the plugin.
 */
#include "SorvexCore/Plugins/PluginConnection.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

using Node = nlohmann::json;

constexpr double kKillDelayAfterTerminate = 2.0;
constexpr double kExitReportDelay = 0.1;

// The signal for each entry of cancelEscalation, harder at each step; entries after the third
// repeat SIGKILL.
int escalationSignal(std::size_t step) {
  if (step == 0) return SIGINT;
  if (step == 1) return SIGTERM;
  return SIGKILL;
}

// "10" for a whole number of seconds, else one decimal ("2.5").
std::string secondsText(double seconds) {
  // The bound keeps the cast inside int64, and isfinite rules out infinity, which equals its own
  // trunc.
  if (std::isfinite(seconds) && std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(seconds));
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// A double that fits an int64 once its fraction is cut off.
std::optional<std::int64_t> truncatedInteger(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double whole = std::trunc(value);
  // The bounds differ because -2^63 is a valid int64 and 2^63 is one too many. INT64_MAX itself
  // has no exact double, so it cannot serve as the limit. 2.9 gives 2 and -2.9 gives -2.
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::optional<std::int64_t> integerOfNumber(const Node& node) {
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and a value
  // above INT64_MAX would then wrap to a negative one.
  if (node.is_number_unsigned()) {
    auto value = node.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (node.is_number_integer()) return node.get<std::int64_t>();
  if (node.is_number_float()) return truncatedInteger(node.get<double>());
  return std::nullopt;
}

// The byte offset where the last `count` user-perceived characters of `text` begin.
std::size_t suffixStart(const std::string& text, std::size_t count) {
  std::vector<std::size_t> starts;  // offsets of scalar starts
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 scalar; cutting before one would leave broken
    // text.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // The smallest scalar start whose suffix holds no more than `count` characters.
  std::size_t low = 0, high = starts.size();
  // Binary search, which relies on the character count not growing as the suffix starts later. It
  // keeps the counting to a few passes over the text.
  while (low < high) {
    std::size_t middle = (low + high) / 2;
    if (unicode::graphemeCount(std::string_view(text).substr(starts[middle])) <= count) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  // No start qualifies when `count` is 0; the offset is then the end and the suffix is empty.
  return low < starts.size() ? starts[low] : text.size();
}

}  // namespace

// Defined only here, so other code cannot name a value for the constructor and has to use make().
// That matters because weak_from_this() and shared_from_this() work only on an object held by a
// shared_ptr.
struct PluginConnection::Private {};

// The child's standard input, touched only on the write queue. It outlives the connection while
// writes are queued, so that a write blocked on a child that does not read never keeps the
// connection (and with it the SIGTERM of its destructor) alive.
struct PluginConnection::InputChannel {
  OwnedFD fd;
  // Set once and not cleared: a line queued after the close is dropped.
  bool inputClosed = false;
};

// Backpressure between the pipe readers and the host (see maxOutputInFlight).
struct PluginConnection::FlowBudget {
  std::mutex mutex;
  std::condition_variable changed;
  // Bytes read from the plugin and not yet handled, including those held by tasks on the callback
  // queue.
  std::size_t inFlight = 0;
  bool closed = false;

  // Waits until there is room; false once closed.
  bool acquire(std::size_t bytes) {
    std::unique_lock lock(mutex);
    // Asks whether there is room at all, not whether `bytes` fits, so a chunk larger than the
    // limit cannot wait forever. With a limit of 100 and 99 in flight, a chunk of 50 still enters
    // and makes 149.
    changed.wait(lock, [&] { return closed || inFlight < maxOutputInFlight; });
    if (closed) return false;
    inFlight += bytes;
    return true;
  }
  // Counts without waiting. deliver() calls this on queue_, and waiting there would hold up the
  // very tasks that release bytes.
  void add(std::size_t bytes) {
    std::lock_guard lock(mutex);
    inFlight += bytes;
  }
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mutex);
      // The count is unsigned; the clamp keeps it from wrapping below zero.
      inFlight -= std::min(bytes, inFlight);
    }
    changed.notify_all();
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex);
    return inFlight;
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      // Final: a waiting acquire() returns false, and so does each later one.
      closed = true;
    }
    changed.notify_all();
  }
};

// MARK: - Life

std::shared_ptr<PluginConnection> PluginConnection::make(Launch launch, std::string displayName,
                                                         DispatchQueue& callbackQueue) {
  return std::make_shared<PluginConnection>(std::move(launch), std::move(displayName), callbackQueue, Private{});
}

// The callback queue is kept alive only if a shared_ptr owns it; otherwise the lock gives null and
// the caller must keep the queue alive longer than this connection.
PluginConnection::PluginConnection(Launch launch, std::string displayName, DispatchQueue& callbackQueue, const Private&)
    : displayName(std::move(displayName)),
      launch_(std::move(launch)),
      callbackQueue_(&callbackQueue),
      callbackQueueKeepAlive_(callbackQueue.weak_from_this().lock()),
      queue_(DispatchQueue::makeSerial("sorvex.plugin.connection")),
      writeQueue_(DispatchQueue::makeSerial("sorvex.plugin.connection.write")),
      input_(std::make_shared<InputChannel>()),
      budget_(std::make_shared<FlowBudget>()) {}

// The budget closes first, so that a reader waiting for room in acquire() gets out before the
// readers are torn down. Then the plugin gets SIGTERM.
PluginConnection::~PluginConnection() {
  budget_->close();
  stdoutReader_.reset();
  stderrReader_.reset();
  signalChild(SIGTERM);
  // Closing the input waits its turn behind queued writes and must not touch the connection, which
  // is gone by then; hence the captured channel.
  writeQueue_->async([input = input_] {
    input->inputClosed = true;
    input->fd.reset();
  });
}

std::expected<void, ProcessLaunchError> PluginConnection::start() {
  std::expected<void, ProcessLaunchError> result;
  queue_->sync([&] {
    // A second start changes nothing and reports success. After a failed one started_ is still
    // false, so another try is possible.
    if (started_) return;
    ProcessOptions options;
    options.executable = launch_.executable;
    options.arguments = launch_.arguments;
    options.environment = launch_.environment;
    options.directory = launch_.directory;
    // What the plugin starts is ended with it: every signal goes to the plugin's group.
    options.newProcessGroup = true;
    // Whatever leaves the group (setsid, a double fork) still ends with the connection.
    options.contained = true;
    options.runTimeLimit = runTimeLimit;
    options.runTimeLimitGrace = runTimeLimitGrace;
    // The callbacks below hold the connection weakly. A strong reference would keep it alive as
    // long as the child runs, and its destructor, which ends the child, would not run.
    std::weak_ptr<PluginConnection> weak = weak_from_this();
    auto spawned = Process::spawn(options, [weak](ProcessStatus status) {
      auto self = weak.lock();
      if (!self) return;
      // Output still on its way through the readers gets this delay to reach queue_, so that a
      // last answer can settle its request before didExit() fails all that is pending.
      self->queue_->asyncAfter(kExitReportDelay, [weak, code = status.terminationStatus()] {
        if (auto self = weak.lock()) self->didExit(code);
      });
    });
    if (!spawned) {
      result = std::unexpected(spawned.error());
      return;
    }
    auto process = std::move(*spawned);
    // The write queue only starts using the descriptor after this task has ended.
    input_->fd = process->takeStandardInput();

    auto reader = [weak, budget = budget_](bool isStdout) {
      return [weak, budget, isStdout](std::string chunk) {
        if (chunk.empty()) return;  // end of the stream
        const std::size_t size = chunk.size();
        // Holds up the reader while too much is unhandled. The pipe then fills and the plugin's
        // own writes block, so a flood of output does not pile up in memory.
        if (!budget->acquire(size)) return;
        auto self = weak.lock();
        if (!self) {
          // Nothing will be queued for this chunk, so its share goes back here.
          budget->release(size);
          return;
        }
        self->queue_->async([weak, budget, isStdout, chunk = std::move(chunk)] {
          if (auto self = weak.lock()) {
            if (isStdout) {
              self->consume(chunk);
            } else {
              self->handleStderr(chunk);
            }
          }
          // Released even when the connection is gone, and only after consume() has returned:
          // deliver() has by then counted the lines it passed on, so the bytes do not drop out of
          // the budget in between.
          budget->release(chunk.size());
        });
      };
    };
    auto out = PipeReader::start(process->takeStandardOutput(), reader(true));
    auto err = PipeReader::start(process->takeStandardError(), reader(false));
    if (!out || !err) {
      // A plugin without both readers is of no use, so it is killed. process_ and started_ stay
      // unset, and the connection counts as not started.
      process->signal(SIGKILL);
      result = std::unexpected(ProcessLaunchError{launch_.executable, out ? err.error() : out.error()});
      return;
    }
    stdoutReader_ = std::move(*out);
    stderrReader_ = std::move(*err);
    {
      std::lock_guard lock(processMutex_);
      process_ = std::move(process);
    }
    // Set last, once process and readers are in place; until then request() answers that the
    // plugin is not running.
    started_ = true;
  });
  return result;
}

bool PluginConnection::childRunning() const {
  std::lock_guard lock(processMutex_);
  return process_ && process_->isRunning();
}

// Copies the pointer under the lock and signals outside it, as the methods below do, so a slow
// call does not hold up others. The group comes first, to reach the plugin's own children, then
// the process alone if that fails.
bool PluginConnection::signalChild(int signalNumber) const {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(processMutex_);
    process = process_;
  }
  if (!process || !process->isRunning()) return false;
  return process->signalGroup(signalNumber) || process->signal(signalNumber);
}

bool PluginConnection::signalProcessGroup(int signalNumber) const {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(processMutex_);
    process = process_;
  }
  // Does not ask whether the plugin itself still runs, so processes it left behind in its group
  // can be reached.
  return process && process->signalGroup(signalNumber);
}

bool PluginConnection::isRunning() const { return childRunning(); }

void PluginConnection::endRun(double grace) const {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(processMutex_);
    process = process_;
  }
  if (process) process->stopRun(grace);
}

bool PluginConnection::waitForRunEnd(double seconds) const {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(processMutex_);
    process = process_;
  }
  // Without a process there is nothing to wait for, which counts as ended.
  return !process || process->waitForRunEnd(seconds);
}

pid_t PluginConnection::processIdentifier() const {
  std::lock_guard lock(processMutex_);
  // 0 stands for no process. Check for it before passing the result to kill(), where 0 means the
  // caller's own process group.
  return process_ ? process_->pid() : 0;
}

bool PluginConnection::runTimedOut() const {
  std::lock_guard lock(processMutex_);
  return process_ && process_->runTimedOut();
}

std::string PluginConnection::stderrTail() const {
  std::string tail;
  // Only the copy is made on queue_; the trimming in lastLines() happens on the caller's thread
  // and does not hold up reading.
  queue_->sync([&] { tail = tail_; });
  return lastLines(tail);
}

bool PluginConnection::wasStopRequested() const {
  bool requested = false;
  queue_->sync([&] { requested = stopRequested_; });
  return requested;
}

std::size_t PluginConnection::pendingCount() const {
  std::size_t count = 0;
  queue_->sync([&] { count = pending_.size(); });
  return count;
}

std::size_t PluginConnection::outputInFlight() const { return budget_->bytes(); }

// MARK: - Reading

void PluginConnection::consume(std::string_view chunk) {
  // Created with the first chunk, so the value maxLineBytes has at that moment counts; later
  // changes have no effect. A negative limit becomes 0.
  if (!framer_) framer_.emplace(static_cast<std::size_t>(std::max<std::int64_t>(maxLineBytes, 0)));
  // True means the chunk was taken in. False means a line grew past the limit, and the rest
  // reports that and ends the plugin.
  if (framer_->append(chunk, [this](std::string_view line) { handleLine(line); })) return;
  if (onStderr) {
    onStderr("[sorvex] " + displayName + " sent a message larger than " +
             std::to_string(std::max<std::int64_t>(maxLineBytes, 0) / 1048576) + " MB; stopping it.\n");
  }
  // Set before the kill, so the exit that follows counts as requested. Pending requests are not
  // touched here; didExit() fails them.
  stopRequested_ = true;
  signalChild(SIGKILL);
}

void PluginConnection::handleStderr(std::string_view chunk) {
  tail_.append(chunk);
  // Keeps the newest bytes. The cut may fall inside a UTF-8 character, which lastLines() handles
  // by sanitizing the text first.
  if (tail_.size() > kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
  if (onStderr) onStderr(chunk);
}

void PluginConnection::handleLine(std::string_view raw) {
  std::string withoutReturns;
  std::string_view line = raw;
  // Copies only when there is a carriage return to drop. Removing them all does not alter valid
  // JSON, where a raw one can only be whitespace and one inside a string is escaped.
  if (raw.find('\r') != std::string_view::npos) {
    withoutReturns.reserve(raw.size());
    for (char c : raw) {
      if (c != '\r') withoutReturns += c;
    }
    line = withoutReturns;
  }
  if (line.empty()) return;

  auto message = JSONRPC::parse(line);
  if (!message) {
    // Printed text that is no JSON-RPC message. The handler runs right here on queue_, unlike
    // those for notifications and requests, so a slow one holds up reading.
    if (onStrayOutput && unicode::isValidUTF8(line)) onStrayOutput(std::string(line));
    return;
  }
  if (auto* notification = std::get_if<JSONRPC::Notification>(&*message)) {
    if (!onNotification) return;
    // The handler is copied into the task, so the task does not depend on the connection still
    // being there. The length of the line stands in for the memory the parsed message takes.
    deliver([handler = onNotification, method = std::move(notification->method),
             params = std::move(notification->params)] { handler(method, params); },
            line.size());
  } else if (auto* request = std::get_if<JSONRPC::Request>(&*message)) {
    answer(std::move(*request), line.size());
  } else {
    settle(std::get<JSONRPC::Response>(*message));
  }
}

// Hands a task to the callback queue, counting `heldBytes` against the reading budget until it
// has run.
void PluginConnection::deliver(std::function<void()> task, std::size_t heldBytes) {
  // Counted before the task is queued; otherwise the task could run and release first, the clamp
  // in release() would swallow that, and the count would stay too high.
  budget_->add(heldBytes);
  callbackQueue_->async([task = std::move(task), budget = budget_, heldBytes] {
    task();
    budget->release(heldBytes);
  });
}

// MARK: - Writing

void PluginConnection::write(const Node& message) {
  // Callers are already on queue_, so lines enter the write queue in the order of the calls. A
  // message that cannot be encoded is dropped.
  auto line = JSONRPC::encode(message);
  if (!line) return;
  writeQueue_->async([input = input_, weak = weak_from_this(), line = std::move(*line)] {
    // Looked at when the turn comes, not when queued: after the connection is gone the remaining
    // lines are skipped, and the close queued by the destructor comes sooner.
    if (weak.expired() || input->inputClosed || !input->fd) return;
    (void)writeAll(input->fd.get(), line);
  });
}

// MARK: - Requests to the plugin

std::int64_t PluginConnection::request(std::string method, Dictionary params, std::optional<double> timeout,
                                       Completion completion) {
  std::int64_t id = 0;
  // Runs synchronously so the id can be returned for cancel(). The entry is stored before the line
  // is written, and settle() also runs on queue_, so an answer cannot arrive ahead of its entry.
  queue_->sync([&] {
    id = nextID_++;
    if (!started_ || exited_) {
      // The failure goes through the callback queue like any other result. The id is used up all
      // the same.
      callbackQueue_->async([completion = std::move(completion),
                             error = PluginRPCError(PluginRPCError::stoppedCode, displayName + " is not running.")] {
        if (completion) completion(std::unexpected(error));
      });
      return;
    }
    // `method` is copied, not moved, as it is still needed for the message below; the entry keeps
    // its copy for the timeout text.
    Pending entry{method, std::move(completion), nullptr};
    if (timeout) {
      entry.timer = std::make_shared<DispatchWorkItem>([weak = weak_from_this(), id, seconds = *timeout] {
        if (auto self = weak.lock()) self->timedOut(id, seconds);
      });
      queue_->asyncAfter(*timeout, entry.timer);
    }
    pending_.insert_or_assign(id, std::move(entry));
    write(JSONRPC::request(id, method, std::move(params)));
  });
  return id;
}

void PluginConnection::settle(const JSONRPC::Response& response) {
  auto id = intID(response.id);
  if (!id) return;
  // Done before the lookup, because a request that timed out or was cancelled has already left
  // pending_. Its late answer is not delivered, but it stops the escalation.
  unansweredAfterCancel_.erase(*id);
  auto found = pending_.find(*id);
  if (found == pending_.end()) return;
  // Whoever takes the entry out of pending_ runs its completion: settle(), timedOut(), cancel() or
  // didExit(). As all of them work on queue_, a completion runs once.
  Pending entry = std::move(found->second);
  pending_.erase(found);
  if (entry.timer) entry.timer->cancel();

  Result result = resultOf(response);
  callbackQueue_->async([completion = std::move(entry.completion), result = std::move(result)]() mutable {
    if (completion) completion(std::move(result));
  });
}

void PluginConnection::timedOut(std::int64_t id, double timeout) {
  auto found = pending_.find(id);
  // The answer may have been handled just before the timer fired; then there is nothing left to
  // do.
  if (found == pending_.end()) return;
  Pending entry = std::move(found->second);
  pending_.erase(found);
  PluginRPCError error(PluginRPCError::timeoutCode,
                       displayName + " did not answer " + entry.method + " within " + secondsText(timeout) + " s.");
  callbackQueue_->async([completion = std::move(entry.completion), error = std::move(error)] {
    if (completion) completion(std::unexpected(error));
  });
  // The caller has its error by now. The plugin is told to give up and gets signals if it still
  // does not answer.
  sendCancelled(id, "timeout");
  escalate(id, 0);
}

void PluginConnection::cancel(std::int64_t id, std::string reason) {
  queue_->async([self = shared_from_this(), id, reason = std::move(reason)] {
    auto found = self->pending_.find(id);
    // An unknown id, or one already settled, is ignored, so a late cancel does no harm and sends
    // nothing.
    if (found == self->pending_.end()) return;
    Pending entry = std::move(found->second);
    self->pending_.erase(found);
    if (entry.timer) entry.timer->cancel();
    self->callbackQueue_->async([completion = std::move(entry.completion)] {
      if (completion) completion(std::unexpected(PluginRPCError::cancelled("Cancelled")));
    });
    self->sendCancelled(id, reason);
    self->escalate(id, 0);
  });
}

void PluginConnection::sendCancelled(std::int64_t id, const std::string& reason) {
  // Marks the id for escalate(), which goes on only while it is in this set. An answer or the
  // plugin's exit takes it out.
  unansweredAfterCancel_.insert(id);
  write(JSONRPC::notification("notifications/cancelled", Dictionary{{"requestId", id}, {"reason", reason}}));
}

void PluginConnection::escalate(std::int64_t id, std::size_t step) {
  if (step >= cancelEscalation.size()) return;
  // Each delay counts from the step before: with delays of 2, 3 and 5 seconds the signals come 2,
  // 5 and 10 seconds after the cancellation.
  queue_->asyncAfter(cancelEscalation[step], [weak = weak_from_this(), id, step] {
    auto self = weak.lock();
    // Checked anew at each step, so an answer that came in the meantime spares the plugin the next
    // signal.
    if (!self || self->exited_ || !self->childRunning() || !self->unansweredAfterCancel_.contains(id)) return;
    // SIGINT may end just the one piece of work, so it is not counted as a stop. From SIGTERM on,
    // an exit counts as requested.
    if (step >= 1) self->stopRequested_ = true;
    self->signalChild(escalationSignal(step));
    self->escalate(id, step + 1);
  });
}

// MARK: - Requests from the plugin

void PluginConnection::answer(JSONRPC::Request request, std::size_t lineBytes) {
  // Shared by all copies of the reply function, which may be called more than once and from
  // different threads. Only the first call sends an answer, as a request takes one response.
  struct Once {
    std::mutex mutex;
    bool used = false;
  };
  auto once = std::make_shared<Once>();
  Reply reply = [weak = weak_from_this(), once, id = request.id](Result result) {
    {
      std::lock_guard lock(once->mutex);
      if (once->used) return;
      once->used = true;
    }
    auto self = weak.lock();
    if (!self) return;
    // Back to queue_, where exited_ may be read and where write() keeps its order. A reply after
    // the exit is dropped.
    self->queue_->async([weak = std::weak_ptr<PluginConnection>(self), id, result = std::move(result)] {
      auto self = weak.lock();
      if (!self || self->exited_) return;
      if (result) {
        self->write(JSONRPC::response(id, *result));
      } else {
        self->write(JSONRPC::errorResponse(id, result.error().code, result.error().message));
      }
    });
  };
  if (onRequest) {
    deliver([handler = onRequest, method = std::move(request.method), params = std::move(request.params),
             reply = std::move(reply)] { handler(method, params, reply); },
            lineBytes);
  } else {
    // Without a handler the plugin still gets an answer, so it does not wait in vain. It takes the
    // same way over the callback queue and counts against the budget likewise.
    deliver([method = std::move(request.method), reply = std::move(reply)] {
      reply(std::unexpected(PluginRPCError(PluginRPCError::methodNotFoundCode, "Method not found: " + method)));
    },
            lineBytes);
  }
}

// MARK: - Notifications, stopping, the end

void PluginConnection::notify(std::string method, Dictionary params) {
  queue_->async([self = shared_from_this(), method = std::move(method), params = std::move(params)]() mutable {
    // Before the start and after the exit a notification is dropped, and the caller is not told.
    if (!self->started_ || self->exited_) return;
    self->write(JSONRPC::notification(method, std::move(params)));
  });
}

// Ends the plugin in three stages: its input closes, SIGTERM follows after `grace` seconds and
// SIGKILL two seconds later. With a grace of 5 these come at 0, 5 and 7 seconds, and an exit in
// between ends the sequence.
void PluginConnection::stop(double grace) {
  queue_->async([self = shared_from_this(), grace] {
    if (!self->started_ || self->exited_) return;
    self->stopRequested_ = true;
    // Queued behind lines already waiting, so those still go out first. A write that blocks delays
    // the close but not the signals, which are timed on queue_.
    self->writeQueue_->async([input = self->input_] {
      input->inputClosed = true;
      input->fd.reset();
    });
    self->queue_->asyncAfter(grace, [weak = std::weak_ptr<PluginConnection>(self)] {
      auto self = weak.lock();
      if (!self || self->exited_ || !self->childRunning()) return;
      self->signalChild(SIGTERM);
      self->queue_->asyncAfter(kKillDelayAfterTerminate, [weak] {
        auto self = weak.lock();
        if (!self || self->exited_ || !self->childRunning()) return;
        self->signalChild(SIGKILL);
      });
    });
  });
}

void PluginConnection::kill9() {
  queue_->async([self = shared_from_this()] {
    if (!self->started_ || self->exited_ || !self->childRunning()) return;
    self->stopRequested_ = true;
    self->signalChild(SIGKILL);
  });
}

void PluginConnection::didExit(std::int32_t status) {
  // The exit is reported once, and after this flag replies, notifications and signals still queued
  // do nothing.
  if (exited_) return;
  exited_ = true;
  auto taken = std::move(pending_);
  // A moved-from container is in an unspecified state; clearing it makes sure that a timer firing
  // later finds no entry.
  pending_.clear();
  unansweredAfterCancel_.clear();
  std::string stopped = displayName + " stopped.";
  std::string last = lastLines(tail_);
  callbackQueue_->async([handler = onExit, status, last = std::move(last), stopped = std::move(stopped),
                         taken = std::move(taken)]() mutable {
    // The exit handler runs before the failed completions, so the owner knows of the exit when
    // they arrive.
    if (handler) handler(status, last);
    for (auto& [id, entry] : taken) {
      if (entry.timer) entry.timer->cancel();
      if (entry.completion) entry.completion(std::unexpected(PluginRPCError(PluginRPCError::stoppedCode, stopped)));
    }
  });
}

// MARK: - Helpers

PluginConnection::Result PluginConnection::resultOf(const JSONRPC::Response& response) {
  // A response with neither error nor result counts as a success with null.
  if (!response.error) return response.result.value_or(Node(nullptr));
  const auto& error = *response.error;
  // Stands in when the code is missing, not a number or outside int64.
  std::int64_t code = -32000;
  if (auto member = error.find("code"); member != error.end() && member->second.is_number()) {
    code = integerOfNumber(member->second).value_or(-32000);
  }
  std::string text = "error";
  if (auto member = error.find("message"); member != error.end() && member->second.is_string()) {
    text = member->second.get<std::string>();
  }
  return std::unexpected(PluginRPCError(code, std::move(text)));
}

// Maps the id of a response to the number request() gave out. A plugin may send it back in another
// shape: 7, 7.0, "7" and "+7" all give 7. Other text, such as "7a" or an empty string, gives none,
// and settle() ignores the response.
std::optional<std::int64_t> PluginConnection::intID(const Node& id) {
  if (id.is_number()) return integerOfNumber(id);
  if (!id.is_string()) return std::nullopt;
  const auto& text = id.get_ref<const std::string&>();
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Makes sure that ten times the magnitude plus a digit fits in 64 bits. Whatever is refused
    // here would be far above INT64_MAX anyway.
    if (magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The magnitude of INT64_MIN, 2^63, has no positive int64 to negate, so that one value is
    // returned directly.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Shortens stderr text for display: the last 12 lines that are not empty, then at most the last
// 1500 characters of those. The pieces are views into `text`, so it must stay unchanged until they
// are joined.
std::string PluginConnection::lastLines(std::string_view bytes) {
  std::string text = unicode::sanitizedUTF8(bytes);
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t feed = rest.find('\n');
    std::string_view piece = rest.substr(0, feed);
    // Blank lines are skipped before counting and do not use up any of the 12.
    if (!piece.empty()) pieces.push_back(piece);
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  std::size_t first = pieces.size() > 12 ? pieces.size() - 12 : 0;
  std::string joined;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) joined += '\n';
    joined.append(pieces[i]);
  }
  constexpr std::size_t kMaxCharacters = 1500;
  // Cheap test first: fewer bytes than the limit are fewer characters too.
  if (joined.size() > kMaxCharacters && unicode::graphemeCount(joined) > kMaxCharacters) {
    // Cuts from the front, so the newest output stays; the first line kept may lose its beginning.
    joined.erase(0, suffixStart(joined, kMaxCharacters));
  }
  return joined;
}

}  // namespace sorvex
