#include "Relay.h"

#include "SorvexCore/Agent/MessageIDScanner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/AgentPaths.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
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

// The answer the relay gives itself to a request the file manager cannot take, under the id
// exactly as the client wrote it.
std::string notRunningAnswer(std::string_view id) {
  static const std::string head = [] {
    nlohmann::json error = {{"code", -32000}, {"message", std::string(Relay::notRunningMessage)}};
    return R"({"error":)" + JSONWriter::write(error, kCompact).value_or("{}") + R"(,"id":)";
  }();
  std::string answer = head;
  answer.append(id).append(",\"jsonrpc\":\"2.0\"}\n");
  return answer;
}

// One text per id value, whichever way either side writes it: 7 and 7.0, "a" and "\u0061", and
// objects whatever their key order are the same request. Short plain ids are their own key.
std::string idKey(std::string_view id) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view digits = id.starts_with('-') ? id.substr(1) : id;
  bool plainInteger = !digits.empty() && digits.size() <= 15 && std::all_of(digits.begin(), digits.end(), isDigit) &&
                      (digits.size() == 1 || digits.front() != '0') && id != "-0";
  bool plainText = id.size() >= 2 && id.front() == '"' && id.back() == '"' && id.find('\\') == std::string_view::npos;
  if (plainInteger || plainText) return std::string(id);
  auto value = parseJSONObjectGraph(id, JSONTopLevel::anyValue);
  if (!value) return std::string(id);
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (number == std::trunc(number) && std::fabs(number) < 9e15) return std::to_string(static_cast<std::int64_t>(number));
  }
  return value->dump();
}

bool isBlankLine(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether a JSON text may mean `word` somewhere: it holds it literally, or holds an escape that
// could spell it. Saves parsing the lines that plainly cannot.
bool mayMention(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

// One connection; closed when the last holder lets go, so a descriptor that the main thread is
// still writing to is never closed (and its number handed out again) under it.
//
// It also keeps the requests forwarded on it that have not been answered yet: when the connection
// ends, its reader answers each of them with the not-running error, so that no client waits for
// an answer that cannot come.
struct Relay::Socket {
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() { closeDescriptor(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;

  using Messages = std::span<const MessageIDScanner::Message>;

  // Records the requests of a line about to be written; false when the connection has ended already.
  bool owe(Messages messages) {
    std::lock_guard guard(mutex_);
    if (ended_) return false;
    for (const auto& message : messages) {
      if (message.isRequest()) owed_.emplace(idKey(message.id), message.id);
    }
    owedCount_.store(owed_.size(), std::memory_order_release);
    return true;
  }
  // Takes back requests whose writing failed; false when the reader has answered them already.
  bool takeBack(Messages messages) {
    std::lock_guard guard(mutex_);
    if (ended_) return false;
    for (const auto& message : messages) {
      if (message.isRequest()) erase(idKey(message.id));
    }
    return true;
  }
  // Whether any request waits for its answer: lines are scanned only then.
  bool owesAnything() const { return owedCount_.load(std::memory_order_acquire) > 0; }
  void answered(std::string_view id) {
    std::string key = idKey(id);
    std::lock_guard guard(mutex_);
    erase(key);
  }
  // The ids, as the client wrote them, of the requests still owed when the connection ends; none
  // can be added after.
  std::vector<std::string> end() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    std::vector<std::string> ids;
    for (auto& [key, id] : owed_) ids.push_back(std::move(id));
    owed_.clear();
    owedCount_ = 0;
    return ids;
  }

 private:
  void erase(const std::string& key) {
    if (auto found = owed_.find(key); found != owed_.end()) owed_.erase(found);
    owedCount_.store(owed_.size(), std::memory_order_release);
  }

  std::mutex mutex_;
  std::unordered_multimap<std::string, std::string> owed_;  // key → the id as written
  std::atomic<std::size_t> owedCount_{0};
  bool ended_ = false;
};

// What the reader threads share with the main thread; they keep it alive.
struct Relay::Shared {
  std::mutex lock;  // guards socket and readers; held for the whole of connecting
  std::shared_ptr<Socket> socket;
  int readers = 0;
  DispatchSemaphore readersDone{0};
  std::mutex outLock;  // keeps every line on standard output whole

  void writeStdout(std::string_view data) {
    std::lock_guard guard(outLock);
    (void)writeAll(kStandardOutput, data);
  }

  static void read(const std::shared_ptr<Shared>& shared, std::shared_ptr<Socket> socket);
};

namespace {

// The answer to the relay's own replayed "initialize", which the client never asked for.
bool isReinitializeAnswer(std::string_view line) {
  if (line.size() >= Relay::examinedAnswerBytes || !mayMention(line, Relay::reinitializeID)) return false;
  auto message = parseJSONObjectGraph(line, JSONTopLevel::objectOrArray);
  if (!message || !message->is_object()) return false;
  auto id = message->find("id");
  return id != message->end() && id->is_string() && id->get_ref<const std::string&>() == Relay::reinitializeID;
}

}  // namespace

void Relay::Shared::read(const std::shared_ptr<Shared>& shared, std::shared_ptr<Socket> socket) {
  std::string buffer;
  // Room for the longest line kept whole, taken once: growing by doubling would hold twice that.
  buffer.reserve(maxLineBytes + readBytes);
  std::vector<char> chunkBuffer(readBytes);
  std::size_t scanned = 0;
  // Held while a line too long to keep whole is copied out in pieces.
  std::unique_lock<std::mutex> oversizedLine(shared->outLock, std::defer_lock);
  MessageIDScanner oversizedIDs;
  MessageIDScanner lineIDs;
  auto settle = [&socket](const MessageIDScanner& scanner) {
    for (const auto& message : scanner.messages()) {
      if (message.isAnswer()) socket->answered(message.id);
    }
  };

  while (true) {
    auto got = readInto(socket->fd, chunkBuffer);
    if (!got || *got == 0) break;
    std::string_view chunk(chunkBuffer.data(), *got);
    if (oversizedLine.owns_lock()) {
      auto end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1);
      oversizedIDs.feed(piece);
      (void)writeAll(kStandardOutput, piece);
      if (end == std::string_view::npos) continue;
      oversizedLine.unlock();
      settle(oversizedIDs);
      oversizedIDs.reset();
      chunk.remove_prefix(end + 1);
    }
    buffer.append(chunk);

    // Runs of whole lines go out as they are, one write per run.
    std::size_t start = 0;
    std::size_t runStart = 0;
    auto writeRun = [&](std::size_t from, std::size_t to) {
      if (to > from) shared->writeStdout(std::string_view(buffer).substr(from, to - from));
    };
    for (std::size_t end = buffer.find('\n', scanned); end != std::string::npos; end = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, end + 1 - start);
      if (isReinitializeAnswer(line)) {
        writeRun(runStart, start);
        runStart = end + 1;
      } else if (socket->owesAnything()) {
        lineIDs.reset();
        lineIDs.feed(line);
        settle(lineIDs);
      }
      start = end + 1;
    }
    writeRun(runStart, start);
    if (start > 0) buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > maxLineBytes) {
      oversizedLine.lock();
      oversizedIDs.reset();
      oversizedIDs.feed(buffer);
      (void)writeAll(kStandardOutput, buffer);
      buffer.clear();
      scanned = 0;
    }
  }
  // An answer cut off in the middle is ended here, so the next line on standard output starts
  // on its own; the client sees one line it cannot read. Bytes after the last line feed that
  // were still held are dropped.
  if (oversizedLine.owns_lock()) {
    (void)writeAll(kStandardOutput, "\n");
    oversizedLine.unlock();
  }

  {
    std::lock_guard guard(shared->lock);
    if (shared->socket == socket) shared->socket.reset();
  }
  std::string answers;
  for (const auto& id : socket->end()) answers += notRunningAnswer(id);
  if (!answers.empty()) shared->writeStdout(answers);
  {
    std::lock_guard guard(shared->lock);
    shared->readers -= 1;
  }
  socket.reset();
  shared->readersDone.signal();
}

Relay::Relay() : socketPath_(AgentPaths::socketURL()), shared_(std::make_shared<Shared>()) {}

Relay::~Relay() = default;

int Relay::runLoop() {
  // Connect (or start the file manager and wait for it) before the client's first line.
  (void)connection();

  std::string buffer;
  buffer.reserve(maxLineBytes + readBytes);
  std::vector<char> chunk(readBytes);
  std::size_t scanned = 0;
  while (true) {
    auto got = readInto(kStandardInput, chunk);
    if (!got || *got == 0) break;
    buffer.append(chunk.data(), *got);
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\n', scanned); end != std::string::npos; end = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, end + 1 - start);
      if (oversized_ != Oversized::none) {
        finishOversizedLine(line);
      } else {
        handle(line);
      }
      start = end + 1;
    }
    if (start > 0) buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > maxLineBytes) {
      forwardPiece(buffer);
      buffer.clear();
      scanned = 0;
    }
  }
  if (oversized_ != Oversized::none || !buffer.empty()) {
    buffer.push_back('\n');
    if (oversized_ != Oversized::none) {
      finishOversizedLine(buffer);
    } else {
      handle(buffer);
    }
  }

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
  if (isBlankLine(line)) return;
  requestIDs_.reset();
  requestIDs_.feed(line);
  noteInitialize(line);
  const auto messages = requestIDs_.messages();

  // Every request written is owed by its connection until answered, so an ending connection
  // answers it; one taken back after a failed write is answered here instead, never twice.
  auto deliver = [&](const std::shared_ptr<Socket>& socket, bool& answered) {
    if (socket->owe(messages) && sendAll(socket->fd, line)) return true;
    answered = !socket->takeBack(messages);
    return false;
  };
  bool answered = false;
  auto socket = connection();
  if (!socket) {
    notRunning(messages);
    return;
  }
  if (deliver(socket, answered) || answered) return;
  // The file manager went away: one new connection (launching it when needed), one more try.
  dropConnection(socket);
  socket = connection();
  if (socket && (deliver(socket, answered) || answered)) return;
  notRunning(messages);
}

void Relay::noteInitialize(std::string_view line) {
  // Only a line whose method may spell "initialize" is parsed.
  bool mayInitialize = false;
  for (const auto& message : requestIDs_.messages()) {
    if (message.method == "\"initialize\"" || message.method.find('\\') != std::string::npos) mayInitialize = true;
  }
  if (!mayInitialize || !requestIDs_.isObjectLine()) return;
  auto message = parseJSONObjectGraph(line, JSONTopLevel::anyValue);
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
      (void)sendAll(fd, *text);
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
  std::lock_guard guard(shared_->lock);
  if (shared_->socket != socket) return;
  // Its reader then sees the end, counts itself out and lets the socket close.
  shutdownSocket(socket->fd, SocketDirection::both);
  shared_->socket.reset();
}

void Relay::notRunning(std::span<const MessageIDScanner::Message> messages) {
  std::string answers;
  for (const auto& message : messages) {
    if (message.isRequest()) answers += notRunningAnswer(message.id);
  }
  if (!answers.empty()) shared_->writeStdout(answers);
}

void Relay::forwardPiece(std::string_view piece) {
  if (oversized_ == Oversized::none) {
    oversizedIDs_.reset();
    oversizedSocket_ = connection();
    oversized_ = oversizedSocket_ ? Oversized::forwarding : Oversized::dropping;
  }
  // The line is not kept: its ids are picked up on the way, for the answer it is owed.
  oversizedIDs_.feed(piece);
  if (oversized_ == Oversized::dropping) return;
  // The start of the line is gone already: a failure cannot be retried, the rest is dropped.
  if (!sendAll(oversizedSocket_->fd, piece)) {
    dropConnection(oversizedSocket_);
    oversized_ = Oversized::dropping;
  }
}

void Relay::finishOversizedLine(std::string_view tail) {
  oversizedIDs_.feed(tail);
  const auto messages = oversizedIDs_.messages();
  bool answered = false;
  if (oversized_ == Oversized::forwarding) {
    // Owed before its end is written: the answer cannot come earlier than that.
    if (oversizedSocket_->owe(messages) && sendAll(oversizedSocket_->fd, tail)) {
      answered = true;
    } else {
      answered = !oversizedSocket_->takeBack(messages);
      dropConnection(oversizedSocket_);
    }
  }
  if (!answered) notRunning(messages);
  oversized_ = Oversized::none;
  oversizedSocket_.reset();
}

}  // namespace sorvex
