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
  // Released without close(): the cancel handler (or the descriptor's own end) closes the socket.
  if (source_) source_->cancel();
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
    self->source_->resume();
  });
}

void MCPSocketConnection::readAvailable() {
  if (closed_) return;
  auto data = readSome(fd_, readBytes);
  if (data && !data->empty()) {
    buffer_.append(*data);
    // Only the new bytes are searched: a long line costs one pass, not one pass per read.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos; end = buffer_.find('\n', start)) {
      lines.emplace_back(buffer_, start, end - start);
      start = end + 1;
    }
    if (start > 0) buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLineBytes) {
      std::string().swap(buffer_);
      scanned_ = 0;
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
    return;
  }
  if (!data && (data.error().code == EAGAIN || data.error().code == EINTR)) return;

  // End of input, or a read error that counts as one.
  if (!suspended_) {
    suspended_ = true;
    source_->suspend();
  }
  DispatchQueue::main().async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->readClosed = true;
    if (self->pending <= 0) self->close();
  });
}

void MCPSocketConnection::send(std::string data) {
  queue_->async([weak = weak_from_this(), data = std::move(data)] {
    if (auto self = weak.lock()) self->write(data);
  });
}

void MCPSocketConnection::write(const std::string& data) {
  if (closed_) return;
  // A failed write loses the rest of this answer; a vanished client also shows as end of input.
  (void)sendAll(fd_, data);
}

void MCPSocketConnection::close() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->closeNow();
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
  if (source_) {
    source_->cancel();
    source_.reset();
  } else {
    descriptor_->close();
  }
  if (onClose) onClose(id_);
}

}  // namespace sorvex
