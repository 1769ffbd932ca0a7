#include "SorvexCore/Agent/MCPSocketConnection.h"

#include <array>
#include <cerrno>
#include <utility>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex {

// A descriptor of the socket, shut down or closed exactly once whichever thread gets there
// first, so that abort() never touches a descriptor number that was closed and handed out again.
struct MCPSocketConnection::Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}

  void shutdown() {
    std::lock_guard lock(mutex);
    if (fd) shutdownSocket(fd.get(), SocketDirection::both);
  }
  void close() {
    std::lock_guard lock(mutex);
    fd.reset();
  }
  // Looked at under the mutex, so never a number closed and handed out again; a socket closed
  // already has nobody behind it.
  SocketPeerState peer() {
    std::lock_guard lock(mutex);
    if (!fd) return {.closed = true, .stoppedSending = true};
    return socketPeerState(fd.get());
  }

  OwnedFD fd;
  std::mutex mutex;
};

// The stream of one line's answer, and the bytes it waits to write while another line is being
// written. Main queue only.
class MCPSocketConnection::Answer final : public MCPAnswerStream, public std::enable_shared_from_this<Answer> {
 public:
  Answer(std::shared_ptr<MCPSocketConnection> connection, std::size_t charged)
      : connection(std::move(connection)), charged(charged) {}
  // What was read of the line is let go by now, or on its way to be freed.
  ~Answer() override { connection->account_->give(charged); }

  bool hasRoom(std::size_t workBytes) const override {
    return connection->roomFor(this, workBytes) == Room::available;
  }
  bool mayWaitFor(std::size_t workBytes) const override { return connection->roomFor(this, workBytes) != Room::never; }
  void whenRoom(std::function<void()> resume, std::size_t workBytes) override {
    connection->waitForRoom(shared_from_this(), std::move(resume), workBytes);
  }
  void requestStarted(std::size_t workBytes) override {
    ++connection->running_;
    connection->startWork(workBytes);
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

  // What it wrote while another line was open, written when its turn comes.
  struct KeptBack {
    std::vector<Piece> pieces;
    std::size_t bytes = 0;  // of the pieces made
    int later = 0;          // pieces still to be made
  };

  const std::shared_ptr<MCPSocketConnection> connection;
  const std::size_t charged;  // of the budget, for its line
  KeptBack keptBack;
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
void MCPSocketConnection::addKeptBack(std::size_t bytes) {
  keptBackBytes_ += bytes;
  account_->add(bytes);
}
void MCPSocketConnection::dropKeptBack(std::size_t bytes) {
  keptBackBytes_ -= bytes;
  account_->give(bytes);
}

MCPSocketConnection::Judgement MCPSocketConnection::mayGiveWay(double now, double idleSeconds) {
  // Neither a client gone altogether nor one that stopped sending and leaves what it is owed unread
  // can ask for anything more or is taking anything now: holding their places until they have been
  // idle long enough turns fresh clients away meanwhile. The socket says so itself: reading may
  // wait behind unanswered lines and learn of the end only much later.
  const SocketPeerState peer = descriptor_->peer();
  if (peer.closed) return Judgement::yes;
  Judgement unread = Judgement::no;
  if (peer.stoppedSending || requests_ != Requests::open) unread = leftUnread(now, peer.full, peer.queued);
  if (unread == Judgement::yes) return unread;
  if (isFinished() || now - lastProgress() < idleSeconds) return unread;
  if (backlogBytes() > 0) return Judgement::yes;
  // A request being answered holds its work for the client, which waits for it.
  if (running_ > 0 || making_.load() > 0) return unread;
  return heldBytes() > 0 || !spoke_ ? Judgement::yes : unread;
}

bool MCPSocketConnection::clientIsGone() const { return descriptor_->peer().closed; }

MCPSocketConnection::Judgement MCPSocketConnection::leavesAnswersUnread(double now) {
  const SocketPeerState peer = descriptor_->peer();
  if (peer.closed) return Judgement::yes;
  return leftUnread(now, peer.full, peer.queued);
}

MCPSocketConnection::Judgement MCPSocketConnection::leftUnread(double now, bool full, std::size_t queued) {
  if (!full || backlogBytes() == 0) {
    look_.reset();
    return Judgement::no;
  }
  const Look seen{now, written_.load(std::memory_order_relaxed), queued};
  if (!look_) {
    look_ = seen;
    return Judgement::unjudged;
  }
  // Nothing but the client's taking makes room for more writes or empties the socket.
  if (seen.written != look_->written || seen.queued < look_->queued) {
    look_ = seen;
    return Judgement::no;
  }
  return now - look_->at >= lookSeconds ? Judgement::yes : Judgement::unjudged;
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

namespace {

using For = MCPMemoryBudget::Account::For;

// What a text holds of the heap: its capacity, once past the room inside the string itself.
std::size_t heapBytes(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; }

// The unfinished line's buffer grows by doubling from here, so that its last size holds exactly
// the longest line kept and one read: it never holds twice that.
constexpr std::size_t kFirstBufferBytes = (MCPSocketConnection::maxLineBytes + MCPSocketConnection::readBytes) >> 9;
static_assert(kFirstBufferBytes << 9 == MCPSocketConnection::maxLineBytes + MCPSocketConnection::readBytes);
static_assert(kFirstBufferBytes >= MCPSocketConnection::readBytes);

}  // namespace

// The capacity the buffer needs to take `bytes` more, or 0 when it has it.
std::size_t MCPSocketConnection::growthFor(std::size_t bytes) const {
  const std::size_t needed = buffer_.size() + bytes;
  if (needed <= buffer_.capacity()) return 0;
  std::size_t capacity = kFirstBufferBytes;
  while (capacity < needed || capacity <= buffer_.capacity()) capacity *= 2;
  return capacity;
}

// The budget counts the buffer as it is now.
void MCPSocketConnection::chargeBuffer() {
  const std::size_t now = heapBytes(buffer_);
  if (now > bufferCharged_) account_->add(now - bufferCharged_);
  if (now < bufferCharged_) account_->give(bufferCharged_ - now);
  bufferCharged_ = now;
  holdLines();
}

// A line received holds its bytes until its reading is given room: the budget must know them from
// the line's, which no answer gives back.
void MCPSocketConnection::holdLines() { account_->holdLine(bufferCharged_ + cutHeld_); }

void MCPSocketConnection::cutLine(std::string text, std::size_t charged) {
  cutHeld_ += charged;
  cut_.push_back(CutLine{std::move(text), charged});
}

void MCPSocketConnection::readAvailable() {
  if (socket_ == Socket::closed || reading_ != Reading::active) return;
  if (skipping_) return skipRefused();
  // Room for the buffer to take one more read: its new capacity beside the old one while the
  // bytes move over.
  const std::size_t wanted = growthFor(readBytes);
  const std::size_t granted = std::exchange(readGranted_, 0);
  if (granted > wanted) account_->give(granted - wanted);
  if (granted < wanted && !account_->take(wanted - granted, For::line)) {
    account_->give(granted);
    if (starve(wanted, &MCPSocketConnection::fed, For::line)) return;
    // Another line waits for the pool: this one gives back what it holds and is refused, keeping
    // what its refusal needs of it.
    refusedStart_ = CutLine{.refused = true};
    if (onCutShort) refusedStart_.text = onCutShort(buffer_);
    refusedStart_.charged = heapBytes(refusedStart_.text);
    account_->add(refusedStart_.charged);
    std::string().swap(buffer_);
    chargeBuffer();
    scanned_ = 0;
    skipping_ = true;
    return skipRefused();
  }
  if (wanted > 0) {
    buffer_.reserve(wanted);
    account_->give(std::exchange(bufferCharged_, wanted));
    chargeBuffer();
  }
  const std::size_t before = buffer_.size();
  buffer_.resize(before + readBytes);
  auto got = readInto(fd_, std::span<char>(buffer_.data() + before, readBytes));
  buffer_.resize(before + (got ? *got : 0));
  if (!got || *got == 0) return readFailed(got);
  cutLines();
  handOverCut();
}

// The rest of a refused line is read and dropped up to its line feed, which ends it: its answer
// is the refusal.
void MCPSocketConnection::skipRefused() {
  std::array<char, readBytes> scratch;
  auto got = readInto(fd_, scratch);
  if (!got || *got == 0) return readFailed(got);
  const std::string_view bytes(scratch.data(), *got);
  const std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return;
  skipping_ = false;
  cut_.push_back(std::exchange(refusedStart_, CutLine{}));
  // What follows is at most one read: the buffer takes it without waiting.
  buffer_.append(bytes.substr(end + 1));
  chargeBuffer();
  cutLines();
  handOverCut();
}

// Reading waits until the main queue has started every line cut.
void MCPSocketConnection::handOverCut() {
  if (cut_.empty()) return;
  lastLine_.store(Clock::shared()->uptime(), std::memory_order_relaxed);
  spoke_.store(true, std::memory_order_relaxed);
  reading_ = Reading::paused;
  source_->suspend();
  readCut();
}

void MCPSocketConnection::readFailed(const std::expected<std::size_t, SystemError>& got) {
  if (!got && (got.error().code == EAGAIN || got.error().code == EINTR)) return;
  // End of input, or a read error that counts as one.
  reading_ = Reading::ended;
  source_->suspend();
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->inputEnded();
  });
}

// Cuts the complete lines off the buffer. Only the new bytes are searched: a long line costs one
// pass, not one pass per read. A buffer that is one whole line becomes that line, not a copy.
void MCPSocketConnection::cutLines() {
  std::size_t start = 0;
  for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos; end = buffer_.find('\n', start)) {
    if (start == 0 && end + 1 == buffer_.size()) {
      std::string line = std::exchange(buffer_, std::string());
      line.pop_back();
      cutLine(std::move(line), std::exchange(bufferCharged_, 0));
      break;
    }
    std::string line(buffer_, start, end - start);
    // A copy of bytes the buffer already counts: at most twice what it holds.
    const std::size_t charged = heapBytes(line);
    account_->add(charged);
    cutLine(std::move(line), charged);
    start = end + 1;
  }
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.empty()) {
    // A client between lines holds nothing.
    std::string().swap(buffer_);
  } else if (buffer_.size() > maxLineBytes) {
    // Too long to keep: its bytes up to the next line feed form a line of their own.
    std::string().swap(buffer_);
    scanned_ = 0;
  } else if (buffer_.capacity() > kFirstBufferBytes && buffer_.size() < buffer_.capacity() / 4) {
    // What is left of a long line's buffer goes back.
    std::string rest;
    rest.reserve(kFirstBufferBytes);
    rest = buffer_;
    buffer_.swap(rest);
  }
  chargeBuffer();
}

// Reads the lines cut, in order, each once the budget has given what reading it takes. A line that
// no client could be given that much is refused instead, and so is one that would have to wait
// while another line waits for the pool.
void MCPSocketConnection::readCut() {
  const MCPMemoryBudget& budget = account_->budget();
  const std::size_t limit = budget.floorBytes + budget.poolBytes();
  while (socket_ != Socket::closed && !cut_.empty()) {
    CutLine& line = cut_.front();
    if (!line.cost) line.cost = line.refused || !onMeasure ? 0 : onMeasure(line.text);
    const std::size_t needed = line.charged + *line.cost;
    if (!line.refused && !line.costTaken) cutHeld_ -= line.charged;
    std::unique_ptr<MCPReadLine> read;
    std::size_t charged = 0;
    if (line.refused || (!line.costTaken && !budget.couldHold(needed))) {
      if (onRefuse) read = onRefuse(std::move(line.text), line.refused ? 0 : needed, limit);
    } else if (!line.costTaken && !account_->take(*line.cost)) {
      cutHeld_ += line.charged;
      holdLines();
      if (starve(*line.cost, &MCPSocketConnection::costGranted, For::read)) return;
      cutHeld_ -= line.charged;
      if (onRefuse) read = onRefuse(std::move(line.text), 0, limit);
    } else {
      charged = *line.cost;
      if (onRead) {
        read = onRead(std::move(line.text));
      } else {
        read = std::make_unique<MCPTextLine>(std::move(line.text));
        charged += std::exchange(line.charged, 0);
      }
    }
    account_->give(line.charged);
    cut_.pop_front();
    read_.push_back(Received{std::move(read), charged});
  }
  holdLines();
  handOver();
}

void MCPSocketConnection::handOver() {
  if (read_.empty()) return;
  // Shared: queued work is copyable.
  auto handed = std::make_shared<std::vector<Received>>(std::exchange(read_, {}));
  DispatchQueue::main().async([weak = weak_from_this(), handed] {
    if (auto self = weak.lock()) self->receive(std::move(*handed));
  });
}

// The budget has no room for a read, or for reading the next line: reading waits until it hands
// the bytes over, unless another line waits already (false). Meanwhile nothing reads the socket,
// so a look now and then tells whether the client has gone: its connection must not hold its
// share of the budget on for ever.
bool MCPSocketConnection::starve(std::size_t wanted, void (MCPSocketConnection::*granted)(std::size_t),
                                 MCPMemoryBudget::Account::For use) {
  const Reading before = std::exchange(reading_, Reading::starved);
  const bool waits = account_->whenRoom(
      wanted,
      [weak = weak_from_this(), granted, wanted] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak = std::weak_ptr<MCPSocketConnection>(self), granted, wanted] {
          auto self = weak.lock();
          if (!self) return;
          if (self->socket_ == Socket::closed || self->reading_ != Reading::starved) {
            return self->account_->give(wanted);
          }
          ((*self).*granted)(wanted);
        });
      },
      use);
  if (!waits) {
    reading_ = before;
    return false;
  }
  // Granted at once, the wait is over already.
  if (reading_ != Reading::starved) return true;
  source_->suspend();
  queue_->asyncAfter(starvedLookSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookWhileStarved();
  });
  return true;
}

void MCPSocketConnection::lookWhileStarved() {
  if (socket_ == Socket::closed || reading_ != Reading::starved) return;
  if (peerHasClosed(fd_)) return closeNow();
  queue_->asyncAfter(starvedLookSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookWhileStarved();
  });
}

void MCPSocketConnection::fed(std::size_t granted) {
  readGranted_ = granted;
  if (!source_) return;
  reading_ = Reading::active;
  source_->resume();
}

void MCPSocketConnection::costGranted(std::size_t) {
  cut_.front().costTaken = true;
  cutHeld_ -= cut_.front().charged;
  reading_ = Reading::paused;
  readCut();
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
MCPSocketConnection::Room MCPSocketConnection::roomFor(const Answer* answer, std::size_t workBytes) const {
  const bool open = answer && answer == open_.get();
  if (isFinished() || running_ + making_.load() + (open ? 0 : keptBackLater_) >= maxRequestsInFlight) return Room::full;
  if (unsentBytes_.load() + pendingBytes_.load() + (open ? 0 : keptBackBytes_.load()) > maxBacklogBytes) return Room::full;
  // A request's work beyond the connection's floor waits for the budget to hand it over, in its
  // turn: many clients' first requests together cannot pass the pool. Only work that could never
  // be handed over (beyond a floor and the whole pool) starts, alone, on a connection with nothing
  // else running or waiting for its client, so that no client waits for ever.
  const int others = running_ - (answer ? 1 : 0);
  const bool alone = others + making_.load() == 0 && backlogBytes() == 0;
  if (workBytes <= granted_ || (alone && !account_->budget().couldHold(workBytes))) return Room::available;
  // Room handed over reaches this queue a turn later, already taken for it: until then the work
  // waits for its own want, not judged again beside the room that want took.
  if (roomAsked_) return Room::budget;
  if (account_->canTake(workBytes - granted_)) return Room::available;
  return account_->mayWait(workBytes - granted_) ? Room::budget : Room::never;
}

// A request's work is counted from what the budget handed over for it first.
void MCPSocketConnection::startWork(std::size_t workBytes) {
  const std::size_t handed = std::min(granted_, workBytes);
  granted_ -= handed;
  account_->add(workBytes - handed);
}

// The budget hands `bytes` over, in their turn among every connection's wants, and wakes pump().
// The want holds the connection weakly: a connection that ends drops its wants with it.
void MCPSocketConnection::askRoom(std::size_t bytes) {
  if (std::exchange(roomAsked_, true)) return;
  const bool waits = account_->whenRoom(bytes, [weak = weak_from_this(), bytes,
                                                account = std::weak_ptr<MCPMemoryBudget::Account>(account_)] {
    DispatchQueue::main().async([weak, bytes, account] {
      auto self = weak.lock();
      if (!self || self->isFinished()) {
        // Once the account is gone, so is everything it held.
        if (auto held = account.lock()) held->give(bytes);
        return;
      }
      self->roomAsked_ = false;
      self->granted_ += bytes;
      self->pump();
    });
  });
  if (waits) {
    if (roomAsked_ && !std::exchange(lookingWhileWaiting_, true)) lookWhileWaiting();
    return;
  }
  // Another line came to wait since the work was found to have room to wait for: looked at again,
  // it is refused.
  roomAsked_ = false;
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pump();
  });
}

// Meanwhile nothing reads the socket (reading waits until every line read has started), so a
// look now and then tells whether the client has gone altogether: nothing it is owed could reach
// it, and its want must not hold every want behind it.
void MCPSocketConnection::lookWhileWaiting() {
  if (!roomAsked_ || isFinished()) {
    lookingWhileWaiting_ = false;
    return;
  }
  if (clientIsGone()) {
    lookingWhileWaiting_ = false;
    return abort();
  }
  DispatchQueue::main().asyncAfter(starvedLookSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookWhileWaiting();
  });
}

void MCPSocketConnection::waitForRoom(std::shared_ptr<Answer> answer, std::function<void()> resume,
                                      std::size_t workBytes) {
  if (isFinished()) return;
  batch_ = WaitingBatch{std::move(answer), std::move(resume), workBytes};
  pump();
}

// Starts what waits, in order, while there is room. Nested calls (a request answered at once)
// find the loop running and leave it to go on.
void MCPSocketConnection::pump() {
  if (pumping_ || isFinished()) return;
  pumping_ = true;
  Waiting waiting = runWaiting();
  if (waiting.any && !isFinished()) {
    // The flag comes before the second look, so a client that takes the last bytes in between
    // still wakes this queue: the writer looks at the flag after each write.
    roomWanted_ = true;
    waiting = runWaiting();
  }
  if (!isFinished()) {
    if (waiting.budgetBytes > granted_) {
      askRoom(waiting.budgetBytes - granted_);
    } else if (!roomAsked_ && granted_ > waiting.workBytes) {
      // Nothing waits for what was handed over beyond the waiting work. What that work was handed
      // stays with it while something else holds it back: asked for again, it would wait behind
      // every want that came since.
      account_->give(granted_ - waiting.workBytes);
      granted_ = waiting.workBytes;
    }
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

MCPSocketConnection::Waiting MCPSocketConnection::runWaiting() {
  if (!overdue_.empty() && backlogBytes() <= maxBacklogBytes) {
    for (const auto& line : overdue_) writeWhole(line);
    overdue_.clear();
  }
  while (!isFinished()) {
    if (batch_) {
      const Room room = roomFor(batch_->answer.get(), batch_->workBytes);
      // Work that may not wait is resumed to be refused.
      if (room != Room::available && room != Room::never) {
        return {true, room == Room::budget ? batch_->workBytes : 0, batch_->workBytes};
      }
      auto resume = std::move(batch_->resume);
      batch_.reset();
      resume();
      continue;
    }
    if (lines_.empty()) return {!overdue_.empty(), 0};
    if (roomFor(nullptr, 0) != Room::available) return {true, 0};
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
  return {};
}

// MARK: - Answers (main queue)

void MCPSocketConnection::write(const std::shared_ptr<Answer>& answer, Piece piece) {
  if (isFinished() || (!piece.pieces && piece.bytes.empty())) return account_->give(piece.charged);
  if (!open_ && !answer->behind) open_ = answer;
  if (open_ == answer) return transmit(std::move(piece));
  Answer::KeptBack& kept = answer->keptBack;
  if (piece.pieces) {
    ++kept.later;
    ++keptBackLater_;
  } else {
    kept.bytes += piece.bytes.size();
    addKeptBack(piece.bytes.size());
    if (!kept.pieces.empty() && !kept.pieces.back().pieces) {
      kept.pieces.back().bytes += piece.bytes;
      piece.bytes.clear();
    }
  }
  if (piece.pieces || !piece.bytes.empty()) kept.pieces.push_back(std::move(piece));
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
    Answer::KeptBack kept = std::exchange(next->keptBack, {});
    dropKeptBack(kept.bytes);
    keptBackLater_ -= kept.later;
    for (auto& piece : kept.pieces) transmit(std::move(piece));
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
  batch_.reset();
  account_->leave();
  account_->give(std::exchange(granted_, 0));
  open_.reset();
  for (const auto& answer : behind_) {
    for (const auto& piece : answer->keptBack.pieces) account_->give(piece.charged);
  }
  behind_.clear();
  overdue_.clear();
  dropKeptBack(keptBackBytes_.load());
  keptBackLater_ = 0;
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
    written_.fetch_add(*sent, std::memory_order_relaxed);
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
  // What was received and not handed over goes too.
  for (const auto& line : cut_) account_->give(line.charged + (line.costTaken ? *line.cost : 0));
  cut_.clear();
  cutHeld_ = 0;
  for (const auto& line : read_) account_->give(line.charged);
  read_.clear();
  account_->give(std::exchange(readGranted_, 0));
  std::string().swap(buffer_);
  chargeBuffer();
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
