#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvexCore/Agent/MCPSession.h"

namespace sorvex {

// The way back to the client for the answer to one received line, and the pace at which the
// line's requests may start. A batch line starts its members one by one while there is room, so
// that what a client's requests produce stays within its connection's bound whatever their
// framing. Main queue only.
class MCPAnswerStream {
 public:
  virtual ~MCPAnswerStream() = default;

  // Whether one more request may start now: the answers waiting for the client are within their
  // bound, and few enough requests are being answered.
  virtual bool hasRoom() const = 0;
  // Calls `resume` once there is room again, on the main queue; never when the connection ends
  // first. One call at a time.
  virtual void whenRoom(std::function<void()> resume) = 0;
  // A request of the line (a member of a batch) starts, and later has its answer.
  virtual void requestStarted() = 0;
  virtual void requestAnswered() = 0;
  // Bytes of answer the line keeps back before it writes them (a batch's answers that came before
  // those of earlier members): positive when kept, negative when let go.
  virtual void hold(std::ptrdiff_t bytes) = 0;
  // The next bytes of the line's answer; together they make one line ending in "\n".
  virtual void write(std::string bytes) = 0;
  // The answer is complete, or there is none: exactly once, last.
  virtual void end() = 0;
};

// What the agent socket server needs of the MCP server: one answer per received line.
class MCPLineHandler {
 public:
  // The encoded answer line with its "\n", or none (notifications, blank lines).
  using Reply = std::function<void(std::optional<std::string>)>;

  virtual ~MCPLineHandler() = default;

  // Called on the main queue with one received line (without its line feed, carriage returns
  // kept). Must call `reply` exactly once, on the main queue, now or later: the connection stays
  // open for a peer that stopped sending until every reply it is owed has come.
  virtual void handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) = 0;

  // The socket server's entry: the same, paced by the stream and answered through it. By default
  // the line is one request whose whole answer is written at once.
  virtual void serve(std::string line, std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream) {
    handle(std::move(line), std::move(session), [stream](std::optional<std::string> answer) {
      if (answer) stream->write(std::move(*answer));
      stream->end();
    });
  }
};

}  // namespace sorvex
