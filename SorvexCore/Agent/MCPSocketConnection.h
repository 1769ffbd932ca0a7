#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Agent/MCPLineHandler.h"
#include "SorvexCore/Agent/MCPMemoryBudget.h"
#include "SorvexCore/Agent/MCPSession.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/ReadSource.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// One accepted agent client of the socket server. Wire framing, both directions: UTF-8 JSON-RPC,
// one message per line, each ended by one line feed. Incoming bytes are cut at every line feed
// (a carriage return stays in the line); an unfinished line that grows past maxLineBytes is
// discarded, and its bytes up to the next line feed then form a line of their own.
//
// Reading, writing and closing run on the connection's own serial queue, and so does `onRead`,
// which reads each line (parses it) there: a line of many megabytes takes seconds to parse and to
// free, and the main queue is the interface's. What it makes goes to `onLine` on the main queue,
// the lines of one read in one turn, each with the stream its answer goes back through; what the
// answer no longer needs is freed on the connection's queue again.
//
// Memory is counted against the server's one budget (MCPMemoryBudget) as it is held: the
// unfinished line at its buffer's capacity, each line read at what its handler measured reading
// it takes (readCost) before it is read, and the answers not yet taken. Reading waits while the
// budget has no room for the unfinished line to grow or for the next line's reading; a line that
// one client could never be given room for is not read but refused (the handler's refuse()).
// Requests start only while the budget has room, beyond the connection's floor, for what their
// work may hold until their answers are written. Writes never block: what the client has not taken yet waits in the
// connection. Large answers are encoded on the connection's queue, in their turn among its
// writes and a piece at a time as the client takes them, so that the main queue's work per
// answer stays small and no such answer is ever whole in memory. The backlog is bounded whatever the framing: a request
// starts (a line, or a member of a batch line) only while at most maxBacklogBytes of answers wait
// to be sent or are kept back (an answer still to be encoded counting as about its size), and
// fewer than maxRequestsInFlight requests are being answered, an answer not yet handed to the
// writer counting as one; reading waits until every line read so far has
// started. So a client that does not read holds a fixed amount of memory and no thread,
// its broadcasts included. A client that stops sending still gets every answer it is owed: the
// connection closes only after the last one is written.
//
// Answers leave in the order they complete. A batch's answer is written while its members answer;
// answers that complete meanwhile wait behind it, so that lines never interleave.
class MCPSocketConnection : public std::enable_shared_from_this<MCPSocketConnection> {
 public:
  static constexpr std::size_t maxLineBytes = 33'554'432;
  static constexpr std::size_t readBytes = 65'536;
  static constexpr std::size_t maxBacklogBytes = 4u << 20;
  // A single read can hold a thousand requests, each with a large answer to come.
  static constexpr int maxRequestsInFlight = 16;
  // How often a connection whose reading or requests wait for the budget looks whether its client
  // has gone.
  static constexpr double starvedLookSeconds = 0.25;
  // How long a client whose socket is full must be seen to take nothing before it is judged not to
  // read: one that reads slowly takes something well within it.
  static constexpr double lookSeconds = 0.25;

  // What a look at the connection found; `unjudged`: only a look lookSeconds later can tell.
  enum class Judgement { no, yes, unjudged };

  // Takes ownership of `fd`, a connected blocking socket, and of `writeFD`, a second descriptor of
  // the same socket that is watched for room to write. Nothing starts before start().
  static std::shared_ptr<MCPSocketConnection> make(std::int64_t id, int fd, int writeFD,
                                                   std::shared_ptr<MCPSession> session,
                                                   std::shared_ptr<MCPMemoryBudget::Account> account = nullptr);
  ~MCPSocketConnection();
  MCPSocketConnection(const MCPSocketConnection&) = delete;
  MCPSocketConnection& operator=(const MCPSocketConnection&) = delete;

  std::int64_t id() const { return id_; }
  const std::shared_ptr<MCPSession>& session() const { return session_; }

  // Set before start(): a line read (own queue), handed on (main queue), and the end of the
  // connection (its own queue). Without `onRead` a line goes on as its text.
  std::function<std::unique_ptr<MCPReadLine>(std::string line)> onRead;
  std::function<void(std::unique_ptr<MCPReadLine> line, std::shared_ptr<MCPAnswerStream> answer)> onLine;
  std::function<void(std::int64_t id)> onClose;
  // Own queue, before `onRead`: at most what reading the line holds beyond its bytes (none by
  // default), and, for a line that could never be given that, what goes on instead (nothing by
  // default).
  std::function<std::size_t(std::string_view line)> onMeasure;
  std::function<std::unique_ptr<MCPReadLine>(std::string line, std::size_t neededBytes, std::size_t limitBytes)>
      onRefuse;
  // Own queue: for a line refused before its end, what of its bytes seen so far goes to `onRefuse`
  // in its place (nothing by default).
  std::function<std::string(std::string_view seen)> onCutShort;

  void start();
  // Main queue: queues a line of the server's own (complete, with its "\n"), unchanged. While the
  // backlog is over its bound the line is kept back instead, once whatever the number of times it
  // is sent, and queued when the client has taken enough.
  void send(std::string data);
  // Main queue: the closing: after every byte queued before it, the socket is shut down and closed.
  void close();
  // Main queue, for a stopping server: shuts the socket down at once, then closes as close() does.
  // Answers still queued are dropped.
  void abort();

  // Bytes of answers queued for the client or kept back for it, not yet taken, an answer still to
  // be made counting as what it holds; any thread.
  std::size_t backlogBytes() const {
    return unsentBytes_.load(std::memory_order_relaxed) + pendingBytes_.load(std::memory_order_relaxed) +
           keptBackBytes_.load(std::memory_order_relaxed);
  }
  // Of them, the bytes made and not yet written to the socket; any thread.
  std::size_t unsentBytes() const { return unsentBytes_.load(std::memory_order_relaxed); }
  // Main queue: whether the connection may be closed for a new client, whatever its state: at once
  // when its client has closed its end altogether, or has stopped sending and is judged to leave
  // its answers unread (leavesAnswersUnread); otherwise when for `idleSeconds` its client has
  // completed no line (one that drips a line without ending it completes none) and taken no answer
  // bytes, and it costs the others: it holds bytes (a line, or answers its client does not take),
  // or it never completed a line at all. A quiet client that holds nothing keeps its place; so
  // does one whose request is still being answered with nothing kept for it, and one that stopped
  // sending and reads, however slowly.
  Judgement mayGiveWay(double now, double idleSeconds);
  // Whether its client has closed its end of the socket altogether (or the socket is closed); any
  // thread.
  bool clientIsGone() const;
  // Main queue: whether what it holds stays held for want of a reader: its client has gone, or
  // answers wait for it in a socket it leaves full. A single look cannot tell: a unix socket wakes
  // its writer once three quarters of its buffer are free, so a client that reads is found full
  // again at once. Two looks lookSeconds apart can: the client took something if more was written
  // in between or less waits in the socket.
  Judgement leavesAnswersUnread(double now);
  const MCPMemoryBudget::Account& account() const { return *account_; }
  // What it holds of the budget now, floor included; any thread.
  std::size_t heldBytes() const { return account_->bytes(); }
  // Whether its client has completed a line; any thread.
  bool hasSpoken() const { return spoke_.load(std::memory_order_relaxed); }
  // The uptime of its last completed line or answer bytes taken, or of its start.
  double lastProgress() const {
    return std::max(lastLine_.load(std::memory_order_relaxed), lastTaken_.load(std::memory_order_relaxed));
  }

 private:
  class Answer;
  struct Descriptor;
  // Bytes for the client, or the work that makes them off the main queue.
  struct Piece {
    std::string bytes;
    std::function<bool(std::string&)> pieces;  // more to make after `bytes`
    std::size_t charged = 0;  // of the budget until `pieces` has made its last
    std::size_t expected = 0;  // bytes `pieces` is still expected to make
  };

  // Main queue: how far the client's requests have come.
  enum class Requests {
    open,        // lines come in and are answered
    inputEnded,  // the client stopped sending; what it is owed is still answered
    finished,    // nothing more starts or is written
  };
  // A line cut from the input and not read yet, and what it counts against the budget.
  struct CutLine {
    std::string text;
    std::size_t charged = 0;  // for the text
    std::optional<std::size_t> cost;  // what reading it takes, once measured
    bool costTaken = false;
    bool refused = false;  // its first bytes were given back while another line waited for the pool
  };
  // A line read, and what it counts against the budget until its answer is done.
  struct Received {
    std::unique_ptr<MCPReadLine> line;
    std::size_t charged = 0;
  };

  // Own queue: the socket's two sides.
  enum class Reading {
    paused,   // not started, or until the main queue has started every line read so far
    starved,  // until the budget has room for one more read, or for reading the next line
    active,
    ended,  // end of input, or a read error
  };
  enum class Socket {
    open,
    closing,  // closes once every byte handed over is written
    closed,
  };

  MCPSocketConnection(std::int64_t id, int fd, int writeFD, std::shared_ptr<MCPSession> session,
                      std::shared_ptr<MCPMemoryBudget::Account> account);

  // Any thread: the answer bytes, counted against the budget too.
  void addUnsent(std::size_t bytes);
  void dropUnsent(std::size_t bytes);
  void addKeptBack(std::size_t bytes);
  void dropKeptBack(std::size_t bytes);

  // Main queue.
  void receive(std::vector<Received> lines);
  void askRoom(std::size_t bytes);
  void lookWhileWaiting();
  void inputEnded();
  void pump();
  // What holds the next request back; `never`: the budget would refuse to let its work wait.
  enum class Room { available, full, budget, never };
  struct Waiting {
    bool any = false;
    std::size_t budgetBytes = 0;  // the budget is short of that much for the next one
    std::size_t workBytes = 0;    // of the request waiting, whatever holds it back
  };
  Waiting runWaiting();
  Room roomFor(const Answer* answer, std::size_t workBytes) const;
  void startWork(std::size_t workBytes);
  void waitForRoom(std::shared_ptr<Answer> answer, std::function<void()> resume, std::size_t workBytes);
  void write(const std::shared_ptr<Answer>& answer, Piece piece);
  void writeWhole(std::string bytes);
  void ended(Answer& answer);
  void promote();
  void transmit(Piece piece);
  void finishWhenDone();
  void finish();
  bool isFinished() const { return requests_ == Requests::finished; }

  // Own queue.
  void readAvailable();
  void skipRefused();
  void handOverCut();
  void readFailed(const std::expected<std::size_t, SystemError>& got);
  std::size_t growthFor(std::size_t bytes) const;
  void chargeBuffer();
  void holdLines();
  void cutLine(std::string text, std::size_t charged);
  void cutLines();
  void readCut();
  void handOver();
  void readOn();
  // Reading waits for `wanted` bytes of the budget, then `granted` goes on with them taken.
  bool starve(std::size_t wanted, void (MCPSocketConnection::*granted)(std::size_t),
              MCPMemoryBudget::Account::For use);
  void lookWhileStarved();
  void fed(std::size_t granted);
  void costGranted(std::size_t granted);
  void takeOutgoing();
  void dropPieces(Piece& piece);
  void wakeMain();
  void flush();
  void closeNow();
  // Main queue: the judgement of leavesAnswersUnread for a socket that is still open.
  Judgement leftUnread(double now, bool full, std::size_t queued);

  const std::int64_t id_;
  const int fd_;  // read and written on queue_ only while the connection is not closed
  const int writeFD_;
  const std::shared_ptr<Descriptor> descriptor_;       // closed by the read source's cancel handler
  const std::shared_ptr<Descriptor> writeDescriptor_;  // closed by the write source's
  const std::shared_ptr<MCPSession> session_;
  const std::shared_ptr<DispatchQueue> queue_;
  const std::shared_ptr<MCPMemoryBudget::Account> account_;
  std::atomic<double> lastLine_;   // uptime of the last line completed, or of the start
  std::atomic<double> lastTaken_;  // uptime of the last answer bytes the client took, or of the start
  std::atomic<bool> spoke_{false};  // the client has completed a line

  std::atomic<std::size_t> unsentBytes_{0};  // handed to queue_ and not written yet
  std::atomic<std::size_t> keptBackBytes_{0};    // kept back on the main queue
  std::atomic<std::size_t> pendingBytes_{0};  // expected of pieces handed to queue_ and not made yet
  std::atomic<int> making_{0};               // pieces handed to queue_ and not taken by its writer yet
  std::atomic<bool> roomWanted_{false};      // the main queue waits for the client to take bytes
  std::atomic<std::size_t> written_{0};      // bytes written to the socket, ever

  std::mutex outgoingMutex_;     // held only to move outgoing_ in or out
  std::deque<Piece> outgoing_;  // from the main queue to queue_

  // A batch whose next member waits for room; it goes before the lines not started yet.
  struct WaitingBatch {
    std::shared_ptr<Answer> answer;
    std::function<void()> resume;
    std::size_t workBytes = 0;
  };

  // Main queue.
  std::deque<Received> lines_;  // read, not started yet
  std::optional<WaitingBatch> batch_;
  int running_ = 0;         // requests started and not answered: each line, and each member of a batch
  int keptBackLater_ = 0;   // pieces still to be made that wait behind open_
  std::size_t owed_ = 0;    // lines read whose answer has not ended
  std::shared_ptr<Answer> open_;               // its line is partly written
  std::deque<std::shared_ptr<Answer>> behind_;  // bytes that wait for open_ to end, in arrival order
  std::set<std::string> overdue_;               // broadcasts kept back
  Requests requests_ = Requests::open;
  bool readPaused_ = false;  // queue_ reads on only when told
  bool pumping_ = false;
  bool roomAsked_ = false;    // the budget will hand bytes over and wake pump()
  bool lookingWhileWaiting_ = false;  // a look whether the client has gone is due
  std::size_t granted_ = 0;   // handed over by the budget for the next request's work
  // The first look at a socket found full with answers waiting, or the last one that found its
  // client had taken something.
  struct Look {
    double at = 0;
    std::size_t written = 0;
    std::size_t queued = 0;
  };
  std::optional<Look> look_;

  // Own queue.
  std::shared_ptr<ReadSource> source_;
  std::shared_ptr<ReadSource> writeSource_;  // on writeFD_: one source per descriptor
  std::string buffer_;
  std::size_t bufferCharged_ = 0;  // of the budget, for buffer_'s capacity
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::size_t readGranted_ = 0;  // handed over by the budget for the next read
  bool skipping_ = false;  // the line being received was refused: its bytes go up to its line feed
  CutLine refusedStart_;   // what is kept of it
  std::deque<CutLine> cut_;     // in order, not read yet
  std::size_t cutHeld_ = 0;     // of cut_, the bytes of lines whose reading has no room yet
  std::vector<Received> read_;  // read, not handed to the main queue yet
  std::deque<Piece> unsent_;       // in order; a piece's next bytes are made once its last are written
  std::size_t unsentOffset_ = 0;  // bytes of unsent_.front().bytes already written
  Reading reading_ = Reading::paused;
  Socket socket_ = Socket::open;
  bool writing_ = false;  // the write source waits for room
};

}  // namespace sorvex
