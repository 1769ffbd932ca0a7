#include "Relay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/AgentPaths.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSocketConnection.h"
#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Launcher.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr JSONWriteOptions kCompact{.withoutEscapingSlashes = true};

double secondsSince(SteadyClock::time_point moment) {
  return std::chrono::duration<double>(SteadyClock::now() - moment).count();
}

bool noLaunch() {
  const char* value = std::getenv("SORVEX_MCP_NO_LAUNCH");
  return value != nullptr && std::string_view(value) == "1";
}

// Whether a JSON text may mean `word` somewhere: it holds it literally, or holds an escape that
// could spell it. Saves parsing the lines that plainly cannot.
bool mayMention(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

// One connection; closed when the last holder lets go, so a descriptor that the main thread is
// still writing to is never closed (and its number handed out again) under it.
//
// It also keeps the requests written on it that have not been answered yet: when the connection
// ends, its reader answers each of them with the not-running error, so that no client waits for
// an answer that cannot come.
struct Relay::Socket {
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() { closeDescriptor(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;

  // Records the requests of a line about to be ended on this connection; where they start, or
  // none when the connection has ended already.
  std::optional<std::uint64_t> owe(const LineRequests& requests, std::uint64_t line) {
    std::lock_guard guard(mutex_);
    if (ended_) return std::nullopt;
    const std::uint64_t mark = owed_.mark();
    requests.forEach([&](const RequestID& id) { owed_.add(id, line); });
    owedCount_.store(owed_.count(), std::memory_order_release);
    return mark;
  }
  // Takes back the requests of a line whose end could not be written; false when the reader has
  // answered them already.
  bool takeBack(std::uint64_t mark) {
    std::lock_guard guard(mutex_);
    if (ended_) return false;
    owed_.takeBack(mark);
    owedCount_.store(owed_.count(), std::memory_order_release);
    return true;
  }
  // The relay's own "initialize" went out first on this connection: its answer is not the
  // client's, whatever the client's ids.
  void replayed() { replayOwed_.store(true, std::memory_order_release); }
  bool replayOwed() const { return replayOwed_.load(std::memory_order_acquire); }
  // Whether any answer is waited for: answer lines are read only then.
  bool owesAnything() const { return owedCount_.load(std::memory_order_acquire) > 0 || replayOwed(); }
  // One answer with this key has come: the replay's, when it is owed and the key is the relay's
  // own; else one request with this key has its answer.
  void answered(std::string_view key, IDStore& store) {
    if (key == reinitializeKey() && replayOwed_.exchange(false, std::memory_order_acq_rel)) return;
    std::lock_guard guard(mutex_);
    owed_.settle(key, store);
    owedCount_.store(owed_.count(), std::memory_order_release);
  }
  // The server turned the connection away: what it owes is answered with the busy error.
  void refused() { busy_.store(true, std::memory_order_release); }
  bool wasRefused() const { return busy_.load(std::memory_order_acquire); }

  // The requests still owed when the connection ends go to `each`; none can be added after.
  void end(const std::function<void(const RequestID&)>& each) {
    {
      std::lock_guard guard(mutex_);
      ended_ = true;
      owed_.drain(each);
      owedCount_ = 0;
    }
    {
      std::lock_guard guard(endMutex_);
      readerEnded_ = true;
    }
    endedCondition_.notify_all();
  }
  // Waits at most `seconds` for the reader to end; whether it has.
  bool waitForEnd(double seconds) {
    std::unique_lock lock(endMutex_);
    return endedCondition_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return readerEnded_; });
  }

  static const std::string& reinitializeKey() {
    static const std::string key = "\"" + std::string(reinitializeID) + "\"";
    return key;
  }

 private:
  std::mutex mutex_;
  OwedRequests owed_;  // under mutex_
  std::atomic<std::size_t> owedCount_{0};
  std::atomic<bool> replayOwed_{false};
  std::atomic<bool> busy_{false};
  bool ended_ = false;
  std::mutex endMutex_;
  std::condition_variable endedCondition_;
  bool readerEnded_ = false;
};

// What the reader threads share with the main thread; they keep it alive.
struct Relay::Shared {
  std::mutex lock;  // guards socket and readers; held for the whole of connecting
  std::shared_ptr<Socket> socket;
  int readers = 0;
  DispatchSemaphore readersDone{0};
  std::mutex outLock;  // keeps every line on standard output whole
  IDStore ids;

  void writeStdout(std::string_view data) {
    std::lock_guard guard(outLock);
    (void)writeAll(kStandardOutput, data);
  }
  // The relay's own error answer of each request, whole lines; the stored texts are let go.
  template <class Requests>
  void writeOwnAnswers(std::string_view message, const Requests& forEach);

  static void read(const std::shared_ptr<Shared>& shared, std::shared_ptr<Socket> socket);
};

template <class Requests>
void Relay::Shared::writeOwnAnswers(std::string_view message, const Requests& forEach) {
  // The answer as the client's id goes into it, in the members' byte order.
  nlohmann::json error = {{"code", -32000}, {"message", std::string(message)}};
  const std::string head = R"({"error":)" + JSONWriter::write(error, kCompact).value_or("{}") + R"(,"id":)";
  static constexpr std::string_view tail = ",\"jsonrpc\":\"2.0\"}\n";
  std::unique_lock<std::mutex> out(outLock, std::defer_lock);
  std::string answers;
  auto flush = [&] {
    if (answers.empty()) return;
    if (!out.owns_lock()) out.lock();
    (void)writeAll(kStandardOutput, answers);
    answers.clear();
  };
  forEach([&](const RequestID& id) {
    answers += head;
    if (id.isStored()) {
      // A long id goes out from the store as it is read; the line stays whole under the lock.
      flush();
      ids.read(id, [](std::string_view piece) { (void)writeAll(kStandardOutput, piece); });
      ids.release(id);
    } else {
      answers += id.text.empty() ? id.key : id.text;
    }
    answers += tail;
    if (answers.size() >= readBytes) flush();
  });
  flush();
}

namespace {

// A short answer under the relay's own id: the answer to its replayed "initialize" when one is
// owed on the connection, else the client's own.
bool isReinitializeAnswer(std::string_view line) {
  if (line.size() >= Relay::examinedAnswerBytes || !mayMention(line, Relay::reinitializeID)) return false;
  auto message = parseJSONObjectGraph(line, JSONTopLevel::objectOrArray);
  if (!message || !message->is_object()) return false;
  auto id = message->find("id");
  return id != message->end() && id->is_string() && id->get_ref<const std::string&>() == Relay::reinitializeID;
}

// The keys of the answers on one line from the file manager, kept until the line has ended.
class AnswerKeys : public MessageIDScanner::Listener {
 public:
  void idStarted(std::size_t) override {}
  void idBytes(std::string_view) override {}
  void messageEnded(const MessageIDScanner::MessageEnd& message) override {
    if (!message.hasID || message.hasMethod) return;
    char length = static_cast<char>(message.key.size());
    keys_.append(std::string_view(&length, 1));
    keys_.append(message.key);
    ++count_;
  }
  template <class Each>
  void forEach(const Each& each) const {
    SpillBuffer::Cursor cursor(keys_, 0);
    std::string key;
    for (std::size_t n = 0; n < count_; ++n) {
      char length = 0;
      if (!cursor.take(&length, 1)) return;
      key.resize(static_cast<unsigned char>(length));
      if (!cursor.take(key.data(), key.size())) return;
      each(key);
    }
  }
  void clear() {
    keys_.clear();
    count_ = 0;
  }

 private:
  SpillBuffer keys_{LineRequests::recordMemoryBytes};
  std::size_t count_ = 0;
};

// The reader's side of one connection: lines from the file manager go to standard output as they
// come (a short line whole, a longer one in pieces while it holds the lock on standard output),
// and each answer settles the request it answers once its line has ended.
class AnswerLines {
 public:
  AnswerLines(Relay::Shared& shared, Relay::Socket& socket) : shared_(shared), socket_(socket), scanner_(keys_) {
    gathered_.reserve(Relay::wholeLineBytes + Relay::readBytes);
  }

  void feed(std::string_view chunk) {
    std::size_t start = 0;
    if (lineOpen()) {
      std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) return continueLine(chunk);
      continueLine(chunk.substr(0, end + 1));
      finishLine();
      start = end + 1;
    }
    // The whole lines of the chunk go out together, but for the relay's own.
    std::size_t run = start;
    for (std::size_t end = chunk.find('\n', start); end != std::string_view::npos; end = chunk.find('\n', start)) {
      std::string_view line = chunk.substr(start, end + 1 - start);
      beginLine();
      if (isOwnLine(line)) {
        writeRun(chunk.substr(run, start - run));
        run = end + 1;
      }
      if (scanning_) scanner_.feed(line);
      settle();
      start = end + 1;
    }
    writeRun(chunk.substr(run, start - run));
    if (start < chunk.size()) {
      beginLine();
      continueLine(chunk.substr(start));
    }
  }

  // The connection has ended. An answer cut off in the middle is ended here, so the next line on
  // standard output starts on its own; the client sees one line it cannot read. Bytes gathered of a
  // line not yet passed on are dropped.
  void end() {
    if (out_.owns_lock()) {
      (void)writeAll(kStandardOutput, "\n");
      out_.unlock();
    }
  }

 private:
  bool lineOpen() const { return !gathered_.empty() || out_.owns_lock(); }

  void beginLine() {
    scanning_ = socket_.owesAnything();
    if (!scanning_) return;
    scanner_.reset();
    keys_.clear();
  }

  void continueLine(std::string_view piece) {
    if (scanning_) scanner_.feed(piece);
    if (out_.owns_lock()) {
      (void)writeAll(kStandardOutput, piece);
      return;
    }
    gathered_.append(piece);
    if (gathered_.size() <= Relay::wholeLineBytes) return;
    out_ = std::unique_lock(shared_.outLock);
    (void)writeAll(kStandardOutput, gathered_);
    gathered_.clear();
  }

  void finishLine() {
    if (out_.owns_lock()) {
      out_.unlock();
    } else if (!isOwnLine(gathered_)) {
      shared_.writeStdout(gathered_);
    }
    gathered_.clear();
    settle();
  }

  // A line the client never asked for: the server turning the connection away, or the answer to
  // the relay's replay. The replay's answer is known by its id as it settles (Socket::answered).
  bool isOwnLine(std::string_view line) {
    if (line == MCPSocketServer::busyLine()) {
      socket_.refused();
      return true;
    }
    return socket_.replayOwed() && isReinitializeAnswer(line);
  }

  void writeRun(std::string_view run) {
    if (!run.empty()) shared_.writeStdout(run);
  }

  void settle() {
    if (scanning_ && scanner_.finish()) {
      keys_.forEach([&](std::string_view key) { socket_.answered(key, shared_.ids); });
    }
    scanning_ = false;
  }

  Relay::Shared& shared_;
  Relay::Socket& socket_;
  std::string gathered_;  // the start of a line that goes on in a later read
  std::unique_lock<std::mutex> out_;  // held while a long line is passed on in pieces
  bool scanning_ = false;  // the line is read for answers: something was owed when it began
  AnswerKeys keys_;
  MessageIDScanner scanner_;
};

}  // namespace

void Relay::Shared::read(const std::shared_ptr<Shared>& shared, std::shared_ptr<Socket> socket) {
  {
    AnswerLines lines(*shared, *socket);
    std::vector<char> chunk(readBytes);
    while (true) {
      auto got = readInto(socket->fd, chunk);
      if (!got || *got == 0) break;
      lines.feed(std::string_view(chunk.data(), *got));
    }
    lines.end();
  }
  {
    std::lock_guard guard(shared->lock);
    if (shared->socket == socket) shared->socket.reset();
  }
  const std::string_view message = socket->wasRefused() ? MCPSocketServer::busyMessage : notRunningMessage;
  shared->writeOwnAnswers(message, [&](const auto& each) { socket->end(each); });
  {
    std::lock_guard guard(shared->lock);
    shared->readers -= 1;
  }
  socket.reset();
  shared->readersDone.signal();
}

Relay::Relay()
    : socketPath_(AgentPaths::socketURL()), shared_(std::make_shared<Shared>()), requests_(shared_->ids),
      scanner_(requests_) {
  // Room for the longest line gathered, taken once: growing by doubling would take twice that.
  gathered_.reserve(wholeLineBytes + readBytes);
}

Relay::~Relay() = default;

int Relay::runLoop() {
  // Connect (or start the file manager and wait for it) before the client's first line.
  (void)connection();

  std::vector<char> chunk(readBytes);
  while (true) {
    auto got = readInto(kStandardInput, chunk);
    if (!got || *got == 0) break;
    const std::string_view data(chunk.data(), *got);
    std::size_t start = 0;
    while (start < data.size()) {
      std::size_t end = data.find('\n', start);
      if (end == std::string_view::npos) {
        lineBytes(data.substr(start));
        break;
      }
      // A line that is all in this read is handled where it lies.
      if (lineIsEmpty()) {
        handle(data.substr(start, end + 1 - start));
      } else {
        lineBytes(data.substr(start, end - start));
        lineEnd();
      }
      start = end + 1;
    }
  }
  // A last line without a line feed is a line too.
  if (!lineIsEmpty()) lineEnd();

  // The file manager sees the end of the requests and can still answer them.
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->socket) shutdownSocket(shared_->socket->fd, SocketDirection::writing);
  }
  const auto waitStart = SteadyClock::now();
  while (secondsSince(waitStart) < readerWaitSeconds) {
    {
      std::lock_guard guard(shared_->lock);
      if (shared_->readers == 0) break;
    }
    shared_->readersDone.wait(0.5);
  }
  return 0;
}

void Relay::handle(std::string_view line) {
  scanner_.feed(line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0)));
  lineBytes_ = line.size();
  finishWholeLine(line);
  nextLine();
}

void Relay::lineBytes(std::string_view bytes) {
  scanner_.feed(bytes);
  lineBytes_ += bytes.size();
  switch (lineState_) {
    case LineState::gathering:
      gathered_.append(bytes);
      if (gathered_.size() > wholeLineBytes) startStreaming();
      break;
    case LineState::streaming:
      if (!sendAll(lineSocket_->fd, bytes)) {
        // The start of the line is gone with the connection: the rest has nowhere to go.
        dropConnection(lineSocket_);
        lineSocket_.reset();
        lineState_ = LineState::dropping;
      }
      break;
    case LineState::dropping: break;
  }
}

void Relay::lineEnd() {
  switch (lineState_) {
    case LineState::gathering:
      gathered_.push_back('\n');
      finishWholeLine(gathered_);
      break;
    case LineState::streaming:
    case LineState::dropping: finishStreamedLine(); break;
  }
  nextLine();
}

// The start of a line longer than is gathered goes out now, on one new connection more when the
// first write fails; what follows is passed on as it comes and is not kept.
void Relay::startStreaming() {
  auto socket = connection();
  if (socket && !sendAll(socket->fd, gathered_)) {
    dropConnection(socket);
    socket = connection();
    if (socket && !sendAll(socket->fd, gathered_)) {
      dropConnection(socket);
      socket.reset();
    }
  }
  lineSocket_ = socket;
  lineState_ = socket ? LineState::streaming : LineState::dropping;
  gathered_.clear();
}

bool Relay::serverTakesRequests(bool valid) const {
  return valid && requests_.count() > 0 && lineBytes_ <= MCPSocketConnection::maxLineBytes &&
         // A batch over the server's bound is answered as a whole with one error under a null id.
         scanner_.batchMembers() <= MCPServer::maxBatchMembers;
}

// Writes the bytes that end a line; its requests are owed by the connection before the line feed
// goes out, since their answers may come at once. True when the line is settled there: written,
// or its requests already answered by the connection as it ended.
bool Relay::sendLineEnd(const std::shared_ptr<Socket>& socket, std::string_view bytes, bool owed) {
  std::optional<std::uint64_t> mark;
  if (owed && !(mark = socket->owe(requests_, lineNumber_))) return false;
  if (sendAll(socket->fd, bytes) || (owed && !socket->takeBack(*mark))) {
    handedOn_ = owed;
    return true;
  }
  return false;
}

void Relay::finishWholeLine(std::string_view line) {
  // A blank line is neither forwarded nor answered.
  if (isJSONBlank(line)) return;
  const bool valid = scanner_.finish();
  if (valid && scanner_.isObjectLine() && requests_.sawInitialize()) noteInitialize(line);
  const bool owed = serverTakesRequests(valid);
  auto socket = connection();
  if (socket && sendLineEnd(socket, line, owed)) return;
  if (socket) {
    // The file manager went away: one new connection (launching it when needed), one more try.
    dropConnection(socket);
    socket = connection();
    if (socket && sendLineEnd(socket, line, owed)) return;
    if (socket) dropConnection(socket);
  }
  if (valid) notRunning();
}

void Relay::finishStreamedLine() {
  const bool valid = scanner_.finish();
  if (lineState_ == LineState::streaming) {
    if (sendLineEnd(lineSocket_, "\n", serverTakesRequests(valid))) return;
    dropConnection(lineSocket_);
  }
  if (valid) notRunning();
}

void Relay::nextLine() {
  requests_.clear(handedOn_);
  handedOn_ = false;
  scanner_.reset();
  gathered_.clear();
  lineBytes_ = 0;
  lineSocket_.reset();
  lastDropped_.reset();
  lineState_ = LineState::gathering;
  ++lineNumber_;
}

void Relay::noteInitialize(std::string_view line) {
  // Read as the server reads it: carriage returns and line feeds taken out.
  std::string text(line);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  auto message = parseJSONObjectGraph(text, JSONTopLevel::objectOrArray);
  if (!message || !message->is_object() || message->empty()) return;
  auto method = message->find("method");
  if (method != message->end() && method->is_string() && method->get_ref<const std::string&>() == "initialize") {
    initializeMessage_ = std::move(*message);
  }
}

std::shared_ptr<Relay::Socket> Relay::connection() {
  std::lock_guard guard(shared_->lock);
  if (shared_->socket) return shared_->socket;
  int fd = connectOrLaunch();
  if (fd < 0) return nullptr;
  auto socket = std::make_shared<Socket>(fd);

  // The new server session learns what the client said when it started; the answer is dropped.
  if (initializeMessage_) {
    nlohmann::json replay = *initializeMessage_;
    replay["id"] = std::string(reinitializeID);
    if (auto text = JSONWriter::write(replay, kCompact)) {
      text->push_back('\n');
      if (sendAll(fd, *text)) socket->replayed();
    }
  }
  try {
    std::thread(&Shared::read, shared_, socket).detach();
  } catch (const std::system_error&) {
    return nullptr;  // without a reader no answer could reach the client
  }
  shared_->socket = socket;
  shared_->readers += 1;
  return socket;
}

int Relay::connectOrLaunch() {
  int fd = connectUnixSocket(socketPath_);
  if (fd >= 0) return fd;
  if (noLaunch()) return -1;
  if (lastLaunch_ && secondsSince(*lastLaunch_) < relaunchPauseSeconds) return -1;
  // Without a launcher that starts, waiting would only delay the answer.
  if (!launchApp()) return -1;
  const auto launched = SteadyClock::now();
  while (secondsSince(launched) < launchWaitSeconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(connectRetrySeconds));
    fd = connectUnixSocket(socketPath_);
    if (fd >= 0) return fd;
  }
  return -1;
}

bool Relay::launchApp() {
  if (noLaunch()) return false;
  lastLaunch_ = SteadyClock::now();
  return launchDesktopApplication(AgentPaths::bundleIdentifier);
}

void Relay::dropConnection(const std::shared_ptr<Socket>& socket) {
  lastDropped_ = socket;
  std::lock_guard guard(shared_->lock);
  if (shared_->socket != socket) return;
  // Its reader then sees the end, counts itself out and lets the socket close.
  shutdownSocket(socket->fd, SocketDirection::both);
  shared_->socket.reset();
}

void Relay::notRunning() {
  // A server that turned the connection away says so before it closes it; its reader ends soon
  // after the failed write.
  std::string_view message = notRunningMessage;
  if (auto dropped = std::exchange(lastDropped_, nullptr);
      dropped && dropped->waitForEnd(refusalWaitSeconds) && dropped->wasRefused()) {
    message = MCPSocketServer::busyMessage;
  }
  shared_->writeOwnAnswers(message, [&](const auto& each) { requests_.forEach(each); });
  // Their stored texts went with the answers.
  handedOn_ = true;
}

}  // namespace sorvex
