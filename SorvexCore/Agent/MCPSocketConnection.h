#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvexCore/Agent/MCPSession.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/ReadSource.h"

namespace sorvex {

// One accepted agent client of the socket server. Wire framing, both directions: UTF-8 JSON-RPC,
// one message per line, each ended by one line feed. Incoming bytes are cut at every line feed
// (a carriage return stays in the line); an unfinished line that grows past maxLineBytes is
// discarded, and its bytes up to the next line feed then form a line of their own.
//
// Reading, writing and closing run on the connection's own serial queue; lines go to `onLine` on
// the main queue, the lines of one read in one turn, and each is answered once through answer().
// Writes never block: what the client has not taken yet waits in the connection. Its backlog is
// bounded: while more than maxBacklogBytes of answers wait, or maxLinesInFlight lines are being
// answered, no further line is handed over nor read, so a client that does not read holds a
// fixed amount of memory and no thread. A client that stops sending still gets every answer it
// is owed: the connection closes only after the last one is written.
class MCPSocketConnection : public std::enable_shared_from_this<MCPSocketConnection> {
 public:
  static constexpr std::size_t maxLineBytes = 33'554'432;
  static constexpr std::size_t readBytes = 65'536;
  static constexpr std::size_t maxBacklogBytes = 4u << 20;
  // One read can hold a thousand requests, each with a large answer to come.
  static constexpr int maxLinesInFlight = 16;

  // Takes ownership of `fd`, a connected blocking socket. Nothing starts before start().
  static std::shared_ptr<MCPSocketConnection> make(std::int64_t id, int fd, std::shared_ptr<MCPSession> session);
  ~MCPSocketConnection();
  MCPSocketConnection(const MCPSocketConnection&) = delete;
  MCPSocketConnection& operator=(const MCPSocketConnection&) = delete;

  std::int64_t id() const { return id_; }
  const std::shared_ptr<MCPSession>& session() const { return session_; }

  // Set before start(): a line (main queue) and the end of the connection (its own queue).
  std::function<void(std::string line)> onLine;
  std::function<void(std::int64_t id)> onClose;

  void start();
  // The one reply to a line handed to onLine: its bytes (the caller supplies the "\n"), or none.
  void answer(std::optional<std::string> data);
  // Queues bytes of the server's own, unchanged, for writing.
  void send(std::string data);
  // Queues the closing: after every write queued before it, the socket is shut down and closed.
  void close();
  // For a stopping server: shuts the socket down at once, then closes as close() does. Answers
  // still queued are dropped.
  void abort();

  // Bytes queued for the client and not yet taken by it; any thread.
  std::size_t backlogBytes() const { return backlogBytes_.load(std::memory_order_relaxed); }

 private:
  MCPSocketConnection(std::int64_t id, int fd, std::shared_ptr<MCPSession> session);
  void readAvailable();
  void handOver();
  void enqueue(std::string data);
  void flush();
  void closeWhenDone();
  void closeNow();

  struct Descriptor;

  const std::int64_t id_;
  const int fd_;  // read and written on queue_ only while the connection is not closed
  const std::shared_ptr<Descriptor> descriptor_;  // closed by the read source's cancel handler
  const std::shared_ptr<MCPSession> session_;
  const std::shared_ptr<DispatchQueue> queue_;
  std::atomic<std::size_t> backlogBytes_{0};

  // Touched only on queue_.
  std::shared_ptr<ReadSource> source_;
  std::shared_ptr<ReadSource> writeSource_;  // on a duplicate of fd_: one source per descriptor
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::deque<std::string> waiting_;  // whole lines not handed over yet
  int inFlight_ = 0;                 // lines handed over and not answered yet
  std::deque<std::string> unsent_;
  std::size_t unsentOffset_ = 0;  // bytes of unsent_.front() already written
  bool reading_ = false;
  bool writing_ = false;       // the write source waits for room
  bool inputEnded_ = false;    // end of input, or a read error
  bool writeFailed_ = false;   // the client is gone: the rest is dropped
  bool closeQueued_ = false;
  bool closed_ = false;
};

}  // namespace sorvex
