#include "SorvexCore/Agent/MCPSocketConnection.h"

#include <cerrno>
#include <utility>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex {

// A descriptor of the socket, shut down or closed exactly once whichever thread gets there
// first, so that abort() never touches a descriptor number that was closed and handed out again.
struct MCPSocketConnection::Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() { close(); }

  void shutdown() {
    std::lock_guard lock(mutex);
    if (!closed) shutdownSocket(fd, SocketDirection::both);
  }
  void close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    closeDescriptor(fd);
  }

  const int fd;
  std::mutex mutex;
  bool closed = false;
};

// The stream of one line's answer, and the bytes it waits to write while another line is being
// written. Main queue only.
class MCPSocketConnection::Answer final : public MCPAnswerStream, public std::enable_shared_from_this<Answer> {
 public:
  Answer(std::shared_ptr<MCPSocketConnection> connection, std::size_t charged)
      : connection(std::move(connection)), charged(charged) {}
  // What was read of the line is let go by now, or on its way to be freed.
  ~Answer() override { connection->account_->give(charged); }

  bool hasRoom(std::size_t workBytes) const override { return connection->hasRoom(this, workBytes); }
  void whenRoom(std::function<void()> resume, std::size_t workBytes) override {
    connection->waitForRoom(shared_from_this(), std::move(resume), workBytes);
  }
  void requestStarted(std::size_t workBytes) override {
    ++connection->running_;
    connection->account_->add(workBytes);
  }
  void requestAnswered(std::size_t workBytes) override {
    --connection->running_;
    connection->account_->give(workBytes);
    connection->pump();
  }
  void write(std::string bytes) override { connection->write(shared_from_this(), Piece{std::move(bytes), {}}); }
  void writeInPieces(std::function<bool(std::string&)> pieces, std::size_t heldBytes, std::size_t lineBytes) override {
    connection->account_->add(heldBytes);
    connection->write(shared_from_this(), Piece{{}, std::move(pieces), heldBytes, lineBytes});
  }
  void end() override {
    if (!std::exchange(ended, true)) connection->ended(*this);
  }
  void letGo(std::shared_ptr<void> value) override {
    connection->queue_->async([value = std::move(value)]() mutable { value.reset(); });
  }

  const std::shared_ptr<MCPSocketConnection> connection;
  const std::size_t charged;  // of the budget, for its line
  std::vector<Piece> waiting;  // written while another line was open
  std::size_t waitingBytes = 0;
  int waitingLater = 0;  // of them still to be made
  bool ended = false;
  bool behind = false;  // in the connection's behind_
};

std::shared_ptr<MCPSocketConnection> MCPSocketConnection::make(std::int64_t id, int fd, int writeFD,
                                                              std::shared_ptr<MCPSession> session,
                                                              std::shared_ptr<MCPMemoryBudget::Account> account) {
  if (!account) account = MCPMemoryBudget::make()->open();
  return std::shared_ptr<MCPSocketConnection>(
      new MCPSocketConnection(id, fd, writeFD, std::move(session), std::move(account)));
}

MCPSocketConnection::MCPSocketConnection(std::int64_t id, int fd, int writeFD, std::shared_ptr<MCPSession> session,
                                         std::shared_ptr<MCPMemoryBudget::Account> account)
    : id_(id),
      fd_(fd),
      writeFD_(writeFD),
      descriptor_(std::make_shared<Descriptor>(fd)),
      writeDescriptor_(std::make_shared<Descriptor>(writeFD)),
      session_(std::move(session)),
      // A client waits on what its queue does: it runs ahead of any listing or search in progress.
      queue_(DispatchQueue::makeSerial("sorvex.mcp.connection." + std::to_string(id), QualityOfService::userInteractive)),
      account_(std::move(account)),
      lastLine_(Clock::shared()->uptime()),
      lastTaken_(lastLine_.load()) {}

void MCPSocketConnection::addUnsent(std::size_t bytes) {
  unsentBytes_ += bytes;
  account_->add(bytes);
}
void MCPSocketConnection::dropUnsent(std::size_t bytes) {
  unsentBytes_ -= bytes;
  account_->give(bytes);
}
void MCPSocketConnection::addHeld(std::size_t bytes) {
  heldBytes_ += bytes;
  account_->add(bytes);
}
void MCPSocketConnection::dropHeld(std::size_t bytes) {
  heldBytes_ -= bytes;
  account_->give(bytes);
}

bool MCPSocketConnection::mayGiveWay(double now, double idleSeconds) const {
  if (requests_ != Requests::open || now - lastProgress() < idleSeconds) return false;
  return owed_ == 0 || backlogBytes() > 0;
}

MCPSocketConnection::~MCPSocketConnection() {
  // Released without close(): the cancel handlers (or the descriptors' own ends) close the socket.
  if (source_) source_->cancel();
  if (writeSource_) writeSource_->cancel();
}

void MCPSocketConnection::start() {
  std::weak_ptr<MCPSocketConnection> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self || self->socket_ == Socket::closed || self->source_) return;
    self->source_ = ReadSource::make(
        self->fd_, self->queue_,
        [weak] {
          if (auto connection = weak.lock()) connection->readAvailable();
        },
        [descriptor = self->descriptor_] { descriptor->close(); });
    self->writeSource_ = ReadSource::make(
        self->writeFD_, self->queue_,
        [weak] {
          if (auto connection = weak.lock()) connection->flush();
        },
        [descriptor = self->writeDescriptor_] { descriptor->close(); }, ReadSource::Event::writable);
    self->reading_ = Reading::active;
    self->source_->resume();
  });
}

// MARK: - Reading (own queue)

void MCPSocketConnection::readAvailable() {
  if (socket_ == Socket::closed || reading_ != Reading::active) return;
  constexpr std::size_t perByte = MCPMemoryBudget::readBytesPerLineByte;
  // Room for what one read can add, counted as if it were read as JSON already.
  const std::size_t wanted = readBytes * perByte;
  if (!account_->take(wanted)) return starve(wanted);
  auto data = readSome(fd_, readBytes);
  const std::size_t got = data ? data->size() : 0;
  account_->give((readBytes - got) * perByte);
  if (got > 0) {
    buffer_.append(*data);
    std::vector<std::string> lines;
    // Only the new bytes are searched: a long line costs one pass, not one pass per read.
    std::size_t start = 0;
    for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos; end = buffer_.find('\n', start)) {
      lines.emplace_back(buffer_, start, end - start);
      start = end + 1;
    }
    std::size_t dropped = start;  // the line feeds go, and a line too long to keep
    if (start > 0) buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLineBytes) {
      dropped += buffer_.size();
      std::string().swap(buffer_);
      scanned_ = 0;
    }
    for (const auto& line : lines) dropped -= line.size();
    account_->give(dropped * perByte);
    if (lines.empty()) return;
    lastLine_.store(Clock::shared()->uptime(), std::memory_order_relaxed);
    std::vector<Received> received;
    received.reserve(lines.size());
    for (auto& line : lines) {
      const std::size_t charged = line.size() * perByte;
      std::unique_ptr<MCPReadLine> read;
      if (onRead) {
        read = onRead(std::move(line));
      } else {
        read = std::make_unique<MCPTextLine>(std::move(line));
      }
      received.push_back(Received{std::move(read), charged});
    }
    // Reading waits until the main queue has started every one of them.
    reading_ = Reading::paused;
    source_->suspend();
    // Shared: queued work is copyable.
    auto handed = std::make_shared<std::vector<Received>>(std::move(received));
    DispatchQueue::main().async([weak = weak_from_this(), handed] {
      if (auto self = weak.lock()) self->receive(std::move(*handed));
    });
    return;
  }
  if (!data && (data.error().code == EAGAIN || data.error().code == EINTR)) return;

  // End of input, or a read error that counts as one.
  reading_ = Reading::ended;
  source_->suspend();
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->inputEnded();
  });
}

// The budget has no room for a read: reading waits until some is given back. Meanwhile nothing
// reads the socket, so a look now and then tells whether the client has gone: its connection
// must not hold its share of the budget on for ever.
void MCPSocketConnection::starve(std::size_t wanted) {
  reading_ = Reading::starved;
  source_->suspend();
  queue_->asyncAfter(starvedLookSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookWhileStarved();
  });
  account_->whenRoom(wanted, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([weak = std::weak_ptr<MCPSocketConnection>(self)] {
      if (auto self = weak.lock()) self->fed();
    });
  });
}

void MCPSocketConnection::lookWhileStarved() {
  if (socket_ == Socket::closed || reading_ != Reading::starved) return;
  if (peerHasClosed(fd_)) return closeNow();
  queue_->asyncAfter(starvedLookSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookWhileStarved();
  });
}

void MCPSocketConnection::fed() {
  if (socket_ == Socket::closed || reading_ != Reading::starved || !source_) return;
  reading_ = Reading::active;
  source_->resume();
}

void MCPSocketConnection::readOn() {
  if (socket_ == Socket::closed || reading_ != Reading::paused || !source_) return;
  reading_ = Reading::active;
  source_->resume();
}

// MARK: - Starting requests (main queue)

void MCPSocketConnection::receive(std::vector<Received> lines) {
  if (isFinished()) {
    for (const auto& line : lines) account_->give(line.charged);
    auto dropped = std::make_shared<std::vector<Received>>(std::move(lines));
    queue_->async([dropped]() mutable { dropped.reset(); });
    return;
  }
  owed_ += lines.size();
  for (auto& line : lines) lines_.push_back(std::move(line));
  readPaused_ = true;
  pump();
}

void MCPSocketConnection::inputEnded() {
  if (requests_ == Requests::open) requests_ = Requests::inputEnded;
  pump();
}

// A batch's line being written waits only for the bytes and answers ahead of it: what completes
// meanwhile waits behind it and cannot be written before it ends. Everything else waits for the
// whole backlog.
bool MCPSocketConnection::hasRoom(const Answer* answer, std::size_t workBytes) const {
  const bool open = answer && answer == open_.get();
  if (isFinished() || running_ + making_.load() + (open ? 0 : waitingLater_) >= maxRequestsInFlight) return false;
  if (unsentBytes_.load() + pendingBytes_.load() + (open ? 0 : heldBytes_.load()) > maxBacklogBytes) return false;
  // Beyond its floor, a connection whose requests are being answered, or whose client has answers
  // waiting, waits for the shared pool, and for room for the request's work; one with neither
  // (the asking line apart) may always start one request, so that no client waits for ever on
  // what it holds itself.
  const int others = running_ - (answer ? 1 : 0);
  if ((others + making_.load() > 0 || backlogBytes() > 0) &&
      !(workBytes > 0 ? account_->canTake(workBytes) : account_->hasRoom())) {
    budgetShort_ = true;
    budgetWanted_ = std::max(budgetWanted_, workBytes);
    return false;
  }
  return true;
}

// The budget wakes pump() once when it has room again for `bytes`.
void MCPSocketConnection::askRoom(std::size_t bytes) {
  if (std::exchange(roomAsked_, true)) return;
  account_->whenRoom(bytes, [weak = weak_from_this()] {
    DispatchQueue::main().async([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->roomAsked_ = false;
      self->pump();
    });
  });
}

void MCPSocketConnection::waitForRoom(std::shared_ptr<Answer> answer, std::function<void()> resume,
                                      std::size_t workBytes) {
  if (isFinished()) return;
  resume_ = std::move(resume);
  resumeFor_ = std::move(answer);
  resumeWork_ = workBytes;
  pump();
}

// Starts what waits, in order, while there is room. Nested calls (a request answered at once)
// find the loop running and leave it to go on.
void MCPSocketConnection::pump() {
  if (pumping_ || isFinished()) return;
  pumping_ = true;
  budgetShort_ = false;
  budgetWanted_ = 0;
  if (runWaiting() && !isFinished()) {
    // The flag comes before the second look, so a client that takes the last bytes in between
    // still wakes this queue: the writer looks at the flag after each write.
    roomWanted_ = true;
    if (runWaiting() && budgetShort_ && !isFinished()) askRoom(budgetWanted_);
  }
  pumping_ = false;
  if (isFinished()) return;
  if (lines_.empty() && readPaused_) {
    readPaused_ = false;
    queue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readOn();
    });
  }
  finishWhenDone();
}

// True when something still waits for room.
bool MCPSocketConnection::runWaiting() {
  if (!overdue_.empty() && backlogBytes() <= maxBacklogBytes) {
    for (const auto& line : overdue_) writeWhole(line);
    overdue_.clear();
  }
  while (!isFinished()) {
    if (resume_) {
      if (!hasRoom(resumeFor_.get(), resumeWork_)) return true;
      auto resume = std::exchange(resume_, nullptr);
      resumeFor_.reset();
      resumeWork_ = 0;
      resume();
      continue;
    }
    if (lines_.empty()) return !overdue_.empty();
    if (!hasRoom(nullptr, 0)) return true;
    Received line = std::move(lines_.front());
    lines_.pop_front();
    ++running_;
    auto answer = std::make_shared<Answer>(shared_from_this(), line.charged);
    if (onLine) {
      onLine(std::move(line.line), std::move(answer));
    } else {
      answer->end();
    }
  }
  return false;
}

// MARK: - Answers (main queue)

void MCPSocketConnection::write(const std::shared_ptr<Answer>& answer, Piece piece) {
  if (isFinished() || (!piece.pieces && piece.bytes.empty())) return account_->give(piece.charged);
  if (!open_ && !answer->behind) open_ = answer;
  if (open_ == answer) return transmit(std::move(piece));
  if (piece.pieces) {
    ++answer->waitingLater;
    ++waitingLater_;
  } else {
    answer->waitingBytes += piece.bytes.size();
    addHeld(piece.bytes.size());
    if (!answer->waiting.empty() && !answer->waiting.back().pieces) {
      answer->waiting.back().bytes += piece.bytes;
      piece.bytes.clear();
    }
  }
  if (piece.pieces || !piece.bytes.empty()) answer->waiting.push_back(std::move(piece));
  if (!std::exchange(answer->behind, true)) behind_.push_back(answer);
}

// A line of the server's own, written whole.
void MCPSocketConnection::writeWhole(std::string bytes) {
  if (!open_) return transmit(Piece{std::move(bytes), {}});
  auto line = std::make_shared<Answer>(shared_from_this(), 0);
  line->ended = true;
  write(line, Piece{std::move(bytes), {}});
}

void MCPSocketConnection::ended(Answer& answer) {
  --running_;
  --owed_;
  if (open_.get() == &answer) {
    open_.reset();
    promote();
  }
  pump();
}

// The lines that waited for the open one, in the order they came, up to the next partial one.
void MCPSocketConnection::promote() {
  while (!open_ && !behind_.empty()) {
    std::shared_ptr<Answer> next = std::move(behind_.front());
    behind_.pop_front();
    next->behind = false;
    dropHeld(std::exchange(next->waitingBytes, 0));
    waitingLater_ -= std::exchange(next->waitingLater, 0);
    for (auto& piece : std::exchange(next->waiting, {})) transmit(std::move(piece));
    if (!next->ended) open_ = std::move(next);
  }
}

void MCPSocketConnection::transmit(Piece piece) {
  if (piece.pieces) {
    ++making_;
    pendingBytes_ += piece.expected;
  } else if (piece.bytes.empty()) {
    return;
  } else {
    addUnsent(piece.bytes.size());
  }
  bool first;
  {
    std::lock_guard lock(outgoingMutex_);
    first = outgoing_.empty();
    // Small pieces in a row travel as one: a batch of pings writes thousands of them.
    if (!first && !piece.pieces && !outgoing_.back().pieces && piece.bytes.size() < readBytes) {
      outgoing_.back().bytes += piece.bytes;
    } else {
      outgoing_.push_back(std::move(piece));
    }
  }
  // One hand-over for everything written in a row: a batch of pings writes thousands of pieces.
  if (first) {
    queue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->takeOutgoing();
    });
  }
}

void MCPSocketConnection::send(std::string data) {
  if (isFinished() || data.empty()) return;
  if (backlogBytes() > maxBacklogBytes) {
    overdue_.insert(std::move(data));
    return pump();
  }
  writeWhole(std::move(data));
}

void MCPSocketConnection::finishWhenDone() {
  if (requests_ == Requests::inputEnded && owed_ == 0 && overdue_.empty()) finish();
}

// Nothing more starts or is written; the socket closes once what was handed over is written.
void MCPSocketConnection::finish() {
  if (std::exchange(requests_, Requests::finished) == Requests::finished) return;
  // What was read of them is freed where it was made.
  for (const auto& line : lines_) account_->give(line.charged);
  auto dropped = std::make_shared<std::vector<Received>>();
  dropped->reserve(lines_.size());
  for (auto& line : lines_) dropped->push_back(std::move(line));
  lines_.clear();
  queue_->async([dropped]() mutable { dropped.reset(); });
  resume_ = nullptr;
  resumeFor_.reset();
  resumeWork_ = 0;
  open_.reset();
  for (const auto& answer : behind_) {
    for (const auto& piece : answer->waiting) account_->give(piece.charged);
  }
  behind_.clear();
  overdue_.clear();
  dropHeld(heldBytes_.load());
  waitingLater_ = 0;
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      if (self->socket_ == Socket::open) self->socket_ = Socket::closing;
      self->flush();
    }
  });
}

void MCPSocketConnection::close() { finish(); }

void MCPSocketConnection::abort() {
  descriptor_->shutdown();
  finish();
}

// MARK: - Writing and closing (own queue)

void MCPSocketConnection::takeOutgoing() {
  std::deque<Piece> pieces;
  {
    std::lock_guard lock(outgoingMutex_);
    pieces.swap(outgoing_);
  }
  bool made = false;
  for (auto& piece : pieces) {
    // An answer whose pieces wait for the writer counts as bytes waiting for the client, no longer
    // as a request being answered.
    if (piece.pieces) {
      --making_;
      made = true;
    }
    if (socket_ == Socket::closed) {
      if (piece.pieces) dropPieces(piece);
      dropUnsent(piece.bytes.size());
    } else if (!piece.pieces && !unsent_.empty() && !unsent_.back().pieces && piece.bytes.size() < readBytes &&
               unsent_.back().bytes.size() < readBytes) {
      unsent_.back().bytes += piece.bytes;
    } else {
      unsent_.push_back(std::move(piece));
    }
  }
  pieces.clear();
  if (made) wakeMain();
  if (!unsent_.empty() && !writing_) flush();
}

// A piece that will make no more: what it holds is given back, released here too, not on the
// main queue.
void MCPSocketConnection::dropPieces(Piece& piece) {
  piece.pieces = nullptr;
  pendingBytes_ -= std::exchange(piece.expected, 0);
  account_->give(std::exchange(piece.charged, 0));
  wakeMain();
}

// The main queue may start more, when it waits for that.
void MCPSocketConnection::wakeMain() {
  if (!roomWanted_.exchange(false)) return;
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pump();
  });
}

// Writes what the client takes now; the write source calls again when it has room.
void MCPSocketConnection::flush() {
  if (socket_ == Socket::closed) return;
  bool progressed = false;
  while (!unsent_.empty()) {
    Piece& front = unsent_.front();
    if (unsentOffset_ == front.bytes.size()) {
      if (!front.pieces) {
        unsent_.pop_front();
        unsentOffset_ = 0;
        continue;
      }
      // The next piece is made only once the last is written: the client's pace bounds it.
      front.bytes.clear();
      unsentOffset_ = 0;
      const bool more = front.pieces(front.bytes);
      addUnsent(front.bytes.size());
      const std::size_t made = std::min(front.expected, front.bytes.size());
      front.expected -= made;
      pendingBytes_ -= made;
      if (!more) dropPieces(front);
      continue;
    }
    std::string_view rest = std::string_view(front.bytes).substr(unsentOffset_);
    auto sent = sendAvailable(fd_, rest);
    if (!sent && (sent.error().code == EAGAIN || sent.error().code == EWOULDBLOCK)) {
      if (!writing_ && writeSource_) {
        writing_ = true;
        writeSource_->resume();
      }
      break;
    }
    if (!sent) {
      // The client is gone (it also shows as end of input): nothing more can reach it.
      closeNow();
      return;
    }
    progressed = progressed || *sent > 0;
    dropUnsent(*sent);
    unsentOffset_ += *sent;
  }
  if (unsent_.empty() && writing_) {
    writing_ = false;
    writeSource_->suspend();
  }
  if (progressed) lastTaken_.store(Clock::shared()->uptime(), std::memory_order_relaxed);
  if (progressed) wakeMain();
  if (socket_ == Socket::closing && unsent_.empty()) closeNow();
}

void MCPSocketConnection::closeNow() {
  if (socket_ == Socket::closed) return;
  socket_ = Socket::closed;
  descriptor_->shutdown();
  std::size_t dropped = 0;
  for (auto& piece : unsent_) {
    dropped += piece.bytes.size();
    if (piece.pieces) dropPieces(piece);
  }
  dropUnsent(dropped - unsentOffset_);
  unsent_.clear();
  unsentOffset_ = 0;
  writing_ = false;
  if (writeSource_) {
    writeSource_->cancel();
    writeSource_.reset();
  } else {
    writeDescriptor_->close();
  }
  if (source_) {
    source_->cancel();
    source_.reset();
  } else {
    descriptor_->close();
  }
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish();
  });
  if (onClose) onClose(id_);
}

}  // namespace sorvex
