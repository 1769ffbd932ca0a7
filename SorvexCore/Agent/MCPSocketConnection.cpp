#include "SorvexCore/Agent/MCPSocketConnection.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex {

// The socket, shut down or closed exactly once whichever thread gets there first, so that abort()
// never touches a descriptor number that was closed and handed out again.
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

std::shared_ptr<MCPSocketConnection> MCPSocketConnection::make(std::int64_t id, int fd,
                                                              std::shared_ptr<MCPSession> session) {
  return std::shared_ptr<MCPSocketConnection>(new MCPSocketConnection(id, fd, std::move(session)));
}

MCPSocketConnection::MCPSocketConnection(std::int64_t id, int fd, std::shared_ptr<MCPSession> session)
    : id_(id),
      fd_(fd),
      descriptor_(std::make_shared<Descriptor>(fd)),
      session_(std::move(session)),
      queue_(DispatchQueue::makeSerial("sorvex.mcp.connection." + std::to_string(id))) {}

MCPSocketConnection::~MCPSocketConnection() {
  // Released without close(): the cancel handlers (or the descriptor's own end) close the socket.
  if (source_) source_->cancel();
  if (writeSource_) writeSource_->cancel();
}

void MCPSocketConnection::start() {
  std::weak_ptr<MCPSocketConnection> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self || self->closed_ || self->source_) return;
    self->source_ = ReadSource::make(
        self->fd_, self->queue_,
        [weak] {
          if (auto connection = weak.lock()) connection->readAvailable();
        },
        [descriptor = self->descriptor_] { descriptor->close(); });
    if (int writeFD = duplicateDescriptor(self->fd_); writeFD >= 0) {
      self->writeSource_ = ReadSource::make(
          writeFD, self->queue_,
          [weak] {
            if (auto connection = weak.lock()) connection->flush();
          },
          [writeFD] { closeDescriptor(writeFD); }, ReadSource::Event::writable);
    }
    self->reading_ = true;
    self->source_->resume();
  });
}

void MCPSocketConnection::readAvailable() {
  if (closed_ || !reading_) return;
  auto data = readSome(fd_, readBytes);
  if (data && !data->empty()) {
    buffer_.append(*data);
    // Only the new bytes are searched: a long line costs one pass, not one pass per read.
    std::size_t start = 0;
    for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos; end = buffer_.find('\n', start)) {
      waiting_.emplace_back(buffer_, start, end - start);
      start = end + 1;
    }
    if (start > 0) buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLineBytes) {
      std::string().swap(buffer_);
      scanned_ = 0;
    }
    handOver();
    return;
  }
  if (!data && (data.error().code == EAGAIN || data.error().code == EINTR)) return;

  // End of input, or a read error that counts as one.
  inputEnded_ = true;
  handOver();
  closeWhenDone();
}

// Hands over the lines the backlog allows, in one main-queue turn, and reads on only when every
// line read so far is handed over and the backlog has room.
void MCPSocketConnection::handOver() {
  auto hasRoom = [this] { return inFlight_ < maxLinesInFlight && backlogBytes() <= maxBacklogBytes; };
  std::vector<std::string> lines;
  while (!waiting_.empty() && hasRoom()) {
    lines.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    ++inFlight_;
  }
  if (!lines.empty()) {
    DispatchQueue::main().async([weak = weak_from_this(), lines = std::move(lines)]() mutable {
      for (auto& line : lines) {
        auto self = weak.lock();
        if (!self || !self->onLine) return;
        self->onLine(std::move(line));
      }
    });
  }
  const bool read = !closed_ && !inputEnded_ && waiting_.empty() && hasRoom();
  if (read == reading_ || !source_) return;
  reading_ = read;
  if (read) {
    source_->resume();
  } else {
    source_->suspend();
  }
}

void MCPSocketConnection::answer(std::optional<std::string> data) {
  queue_->async([weak = weak_from_this(), data = std::move(data)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->inFlight_ -= 1;
    if (data) self->enqueue(std::move(*data));
    self->handOver();
    self->closeWhenDone();
  });
}

void MCPSocketConnection::send(std::string data) {
  queue_->async([weak = weak_from_this(), data = std::move(data)]() mutable {
    if (auto self = weak.lock()) self->enqueue(std::move(data));
  });
}

void MCPSocketConnection::enqueue(std::string data) {
  if (closed_ || writeFailed_ || data.empty()) return;
  backlogBytes_ += data.size();
  unsent_.push_back(std::move(data));
  if (!writing_) flush();
}

// Writes what the client takes now; the write source calls again when it has room.
void MCPSocketConnection::flush() {
  while (!unsent_.empty() && !closed_) {
    std::string_view rest = std::string_view(unsent_.front()).substr(unsentOffset_);
    auto sent = sendAvailable(fd_, rest);
    if (!sent && (sent.error().code == EAGAIN || sent.error().code == EWOULDBLOCK)) {
      if (!writing_ && writeSource_) {
        writing_ = true;
        writeSource_->resume();
      }
      if (writeSource_) return;
      // Without a duplicate descriptor to watch, the write waits.
      if (auto all = sendAll(fd_, rest); all) {
        sent = rest.size();
      } else {
        sent = std::unexpected(all.error());
      }
    }
    if (!sent) {
      // The client is gone; it also shows as end of input.
      writeFailed_ = true;
      unsent_.clear();
      unsentOffset_ = 0;
      backlogBytes_ = 0;
      break;
    }
    backlogBytes_ -= *sent;
    unsentOffset_ += *sent;
    if (unsentOffset_ == unsent_.front().size()) {
      unsent_.pop_front();
      unsentOffset_ = 0;
    }
  }
  if (writing_) {
    writing_ = false;
    writeSource_->suspend();
  }
  handOver();
  closeWhenDone();
}

void MCPSocketConnection::closeWhenDone() {
  if (closed_ || !unsent_.empty()) return;
  if (closeQueued_ || (inputEnded_ && inFlight_ <= 0 && waiting_.empty())) closeNow();
}

void MCPSocketConnection::close() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->closeQueued_ = true;
    self->flush();
  });
}

void MCPSocketConnection::abort() {
  descriptor_->shutdown();
  close();
}

void MCPSocketConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  descriptor_->shutdown();
  unsent_.clear();
  backlogBytes_ = 0;
  if (writeSource_) {
    writeSource_->cancel();
    writeSource_.reset();
  }
  if (source_) {
    source_->cancel();
    source_.reset();
  } else {
    descriptor_->close();
  }
  if (onClose) onClose(id_);
}

}  // namespace sorvex
