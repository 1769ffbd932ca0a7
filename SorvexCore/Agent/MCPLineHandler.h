#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // bound, few enough requests are being answered, and the memory budget has room for
  // `workBytes`, about what the request's work may hold until its answer is written.
  virtual bool hasRoom(std::size_t workBytes = 0) const = 0;
  // Calls `resume` once there is room again for `workBytes`, on the main queue; never when the
  // connection ends first. One call at a time.
  virtual void whenRoom(std::function<void()> resume, std::size_t workBytes = 0) = 0;
  // False when the request could not wait for `workBytes` without keeping another client's large
  // request from ever being read (see MCPMemoryBudget): it is then refused, not waited for.
  virtual bool mayWaitFor(std::size_t /*workBytes*/ = 0) const { return true; }
  // A request of the line (a member of a batch) starts, holding `workBytes` of the budget, and
  // later has its answer and gives them back: an answer kept back for an earlier member's counts
  // as being answered until it is written.
  virtual void requestStarted(std::size_t workBytes = 0) = 0;
  virtual void requestAnswered(std::size_t workBytes = 0) = 0;
  // The next bytes of the line's answer; together they make one line ending in "\n".
  virtual void write(std::string bytes) = 0;
  // The same for bytes that take long to make (a large answer's encoding): `pieces` runs off the
  // main queue, in its turn among the line's writes, one piece at a time as the client takes the
  // bytes, so that the bytes are never whole in memory. `heldBytes`: about what `pieces` holds
  // until its last piece (the answer it encodes), counted against the connection's memory
  // meanwhile; `lineBytes`: about how many bytes it will make, counted as waiting for the client
  // until they are made.
  virtual void writeInPieces(std::function<bool(std::string&)> pieces, std::size_t heldBytes = 0,
                             std::size_t lineBytes = 0) = 0;
  // The same made in one piece.
  void writeLater(std::function<std::string()> make, std::size_t heldBytes = 0) {
    writeInPieces([make = std::move(make)](std::string& out) {
      out += make();
      return false;
    }, heldBytes);
  }
  // The answer is complete, or there is none: exactly once, last.
  virtual void end() = 0;
  // Something large that the line no longer needs (what was read of it): released off the main
  // queue where the stream can, since freeing a big parsed value takes as long as building it.
  virtual void letGo(std::shared_ptr<void> value) { value.reset(); }
};

// A received line as its handler read it off the main queue (parsed, say), so that the main queue
// is handed only a finished request.
class MCPReadLine {
 public:
  virtual ~MCPReadLine() = default;
};

// A line kept as received.
struct MCPTextLine final : MCPReadLine {
  explicit MCPTextLine(std::string line) : line(std::move(line)) {}
  std::string line;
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

  // The socket server's entry, in two steps. read() runs on the connection's own queue, any
  // thread, and does what costs time in proportion to the line (parsing); it must not touch state
  // of the main queue. By default it keeps the text.
  virtual std::unique_ptr<MCPReadLine> read(std::string line) const {
    return std::make_unique<MCPTextLine>(std::move(line));
  }
  // At most what read() holds for `line` beyond the line's own bytes, counted before it runs;
  // the same thread. By default it holds nothing more.
  virtual std::size_t readCost(std::string_view line) const {
    (void)line;
    return 0;
  }
  // A line that reading would need `neededBytes` for, more than the `limitBytes` one client may
  // ever hold: what to answer instead, without reading it (the same thread). By default nothing.
  virtual std::unique_ptr<MCPReadLine> refuse(std::string line, std::size_t neededBytes, std::size_t limitBytes) const {
    (void)line, (void)neededBytes, (void)limitBytes;
    return nullptr;
  }
  // For a line refused before its end, whose bytes are dropped as they come: what to keep of the
  // bytes seen so far, handed to refuse() in its place (the same thread). By default nothing.
  virtual std::string keptOfRefused(std::string_view seen) const {
    (void)seen;
    return {};
  }
  // Then, on the main queue, the line is answered, paced by the stream and through it. By default
  // the line is one request whose whole answer is written at once.
  virtual void serve(std::unique_ptr<MCPReadLine> line, std::shared_ptr<MCPSession> session,
                     std::shared_ptr<MCPAnswerStream> stream) {
    auto* text = dynamic_cast<MCPTextLine*>(line.get());
    if (!text) return stream->end();
    handle(std::move(text->line), std::move(session), [stream](std::optional<std::string> answer) {
      if (answer) stream->write(std::move(*answer));
      stream->end();
    });
  }
  // Both steps at once, on the main queue.
  void serveLine(std::string line, std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream) {
    serve(read(std::move(line)), std::move(session), std::move(stream));
  }
};

}  // namespace sorvex
