#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// the main queue, every line of one read in one turn. A client that stops sending still gets
// every reply it is owed: the server closes the connection only after the last one.
class MCPSocketConnection : public std::enable_shared_from_this<MCPSocketConnection> {
 public:
  static constexpr std::size_t maxLineBytes = 33'554'432;
  static constexpr std::size_t readBytes = 65'536;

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
  // Queues the bytes, unchanged, for writing (the caller supplies the "\n").
  void send(std::string data);
  // Queues the closing: after every write queued before it, the socket is shut down and closed.
  void close();
  // For a stopping server: shuts the socket down at once, so that a write stuck on a client that
  // does not read fails now, then closes as close() does. Replies still queued are dropped.
  void abort();

  // Main-queue bookkeeping of the replies owed (see MCPSocketServer).
  int pending = 0;
  bool readClosed = false;

 private:
  MCPSocketConnection(std::int64_t id, int fd, std::shared_ptr<MCPSession> session);
  void readAvailable();
  void write(const std::string& data);
  void closeNow();

  struct Descriptor;

  const std::int64_t id_;
  const int fd_;  // read and written on queue_ only while the connection is not closed
  const std::shared_ptr<Descriptor> descriptor_;  // closed by the read source's cancel handler
  const std::shared_ptr<MCPSession> session_;
  const std::shared_ptr<DispatchQueue> queue_;

  // Touched only on queue_.
  std::shared_ptr<ReadSource> source_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool suspended_ = false;
  bool closed_ = false;
};

}  // namespace sorvex
