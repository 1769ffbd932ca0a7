#include "Relay.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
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

// One line and its line feed: one write for the common short line; a long one is not copied.
bool sendLine(int fd, std::string_view line) {
  if (line.size() >= Relay::readBytes) return sendAll(fd, line) && sendAll(fd, "\n");
  std::string message;
  message.reserve(line.size() + 1);
  message.append(line).push_back('\n');
  return sendAll(fd, message).has_value();
}

bool isBlankLine(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Whether a JSON text may mean `word` somewhere: it holds it literally, or holds an escape that
// could spell it. Saves parsing the lines that plainly cannot.
bool mayMention(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

// One connection; closed when the last holder lets go, so a descriptor that the main thread is
// still writing to is never closed (and its number handed out again) under it.
struct Relay::Socket {
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() { closeDescriptor(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;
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
  std::size_t scanned = 0;
  // Held while a line too long to keep whole is copied out in pieces.
  std::unique_lock<std::mutex> oversizedLine(shared->outLock, std::defer_lock);

  while (true) {
    auto data = readSome(socket->fd, readBytes);
    if (!data || data->empty()) break;
    std::string_view chunk = *data;
    if (oversizedLine.owns_lock()) {
      auto end = chunk.find('\n');
      (void)writeAll(kStandardOutput, chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1));
      if (end == std::string_view::npos) continue;
      oversizedLine.unlock();
      chunk.remove_prefix(end + 1);
    }
    buffer.append(chunk);

    // Runs of whole lines go out as they are, one write per run, all under one hold of outLock.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t start = 0;
    std::size_t runStart = 0;
    for (std::size_t end = buffer.find('\n', scanned); end != std::string::npos; end = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, end + 1 - start);
      if (isReinitializeAnswer(line)) {
        if (start > runStart) runs.emplace_back(runStart, start);
        runStart = end + 1;
      }
      start = end + 1;
    }
    if (start > runStart) runs.emplace_back(runStart, start);
    if (!runs.empty()) {
      std::lock_guard guard(shared->outLock);
      for (auto [from, to] : runs) (void)writeAll(kStandardOutput, std::string_view(buffer).substr(from, to - from));
    }
    if (start > 0) buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > maxLineBytes) {
      oversizedLine.lock();
      (void)writeAll(kStandardOutput, buffer);
      buffer.clear();
      scanned = 0;
    }
  }
  if (oversizedLine.owns_lock()) oversizedLine.unlock();

  // Bytes after the last line feed are dropped.
  {
    std::lock_guard guard(shared->lock);
    if (shared->socket == socket) shared->socket.reset();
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
  std::size_t scanned = 0;
  while (true) {
    auto data = readSome(kStandardInput, readBytes);
    if (!data || data->empty()) break;
    buffer.append(*data);
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\n', scanned); end != std::string::npos; end = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, end - start);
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
  if (oversized_ != Oversized::none) {
    finishOversizedLine(buffer);
  } else if (!buffer.empty()) {
    handle(buffer);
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
  noteInitialize(line);

  auto socket = connection();
  if (!socket) {
    notRunning(line);
    return;
  }
  if (sendLine(socket->fd, line)) return;
  // The file manager went away: one new connection (launching it when needed), one more try.
  dropConnection(socket);
  socket = connection();
  if (socket && sendLine(socket->fd, line)) return;
  notRunning(line);
}

void Relay::noteInitialize(std::string_view line) {
  if (!mayMention(line, "initialize")) return;
  auto message = parseJSONObjectGraph(line, JSONTopLevel::objectOrArray);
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

void Relay::notRunning(std::string_view line) {
  auto parsed = parseJSONObjectGraph(line, JSONTopLevel::anyValue);
  if (!parsed) return;
  std::vector<const nlohmann::json*> messages;
  if (parsed->is_array()) {
    for (const auto& element : *parsed) messages.push_back(&element);
  } else {
    messages.push_back(&*parsed);
  }
  std::string answers;
  for (const nlohmann::json* message : messages) {
    if (!message->is_object()) continue;
    auto method = message->find("method");
    auto id = message->find("id");
    if (method == message->end() || !method->is_string() || id == message->end() || id->is_null()) continue;
    nlohmann::json answer = {{"jsonrpc", "2.0"},
                             {"id", *id},
                             {"error", {{"code", -32000}, {"message", std::string(notRunningMessage)}}}};
    if (auto text = JSONWriter::write(answer, kCompact)) answers.append(*text).push_back('\n');
  }
  if (!answers.empty()) shared_->writeStdout(answers);
}

void Relay::forwardPiece(std::string_view piece) {
  if (oversized_ == Oversized::dropping) return;
  if (oversized_ == Oversized::none) {
    oversizedSocket_ = connection();
    oversized_ = oversizedSocket_ ? Oversized::forwarding : Oversized::dropping;
    if (!oversizedSocket_) return;
  }
  // The start of the line is gone already: a failure cannot be retried, the rest is dropped.
  if (!sendAll(oversizedSocket_->fd, piece)) {
    dropConnection(oversizedSocket_);
    oversized_ = Oversized::dropping;
  }
}

void Relay::finishOversizedLine(std::string_view tail) {
  if (oversized_ == Oversized::forwarding && !sendLine(oversizedSocket_->fd, tail)) dropConnection(oversizedSocket_);
  oversized_ = Oversized::none;
  oversizedSocket_.reset();
}

}  // namespace sorvex
