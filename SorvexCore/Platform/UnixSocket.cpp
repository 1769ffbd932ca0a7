/*
 * Sets up, probes and serves local stream sockets through thin wrappers that turn errno into
 * returned values. A server inspects its path, clears a stale socket file, listens, then accepts
 * clients and moves bytes with the read and send calls. Descriptors are plain ints handed to the
 * caller, who has to close them; only refuseClient closes the one it is given. Calls interrupted
 * by a signal are mostly repeated here, so callers rarely see EINTR. The one piece of shared state
 * is an atomic flag recording that SIGPIPE is ignored.
 */
#include "SorvexCore/Platform/UnixSocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace sorvex {

namespace {

bool connectTo(int fd, const sockaddr_un& address) {
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A connect interrupted by a signal goes on in the kernel; asking again tells how it ended.
    if (errno == EISCONN) return true;
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::optional<sockaddr_un> makeUnixAddress(std::string_view path) {
  // With a 108-byte sun_path the limit is 107: a path of 107 bytes still has its NUL from the zero
  // fill, one of 108 is refused.
  if (path.size() > kMaxUnixSocketPathBytes || path.find('\0') != std::string_view::npos) return std::nullopt;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

int connectUnixSocket(const std::filesystem::path& path) {
  auto address = makeUnixAddress(path.native());
  if (!address) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!connectTo(fd, *address)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Any failure reads as not live, a path too long for an address or a refused permission included,
// so false alone does not prove that the path is free.
bool isUnixSocketLive(const std::filesystem::path& path) {
  auto address = makeUnixAddress(path.native());
  if (!address) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = connectTo(fd, *address);
  ::close(fd);
  return live;
}

std::expected<SocketPathState, SystemError> inspectSocketPath(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT counts as missing; other failures, such as a parent that may not be searched, go
    // back as errors, so that an unreadable path is not taken for a free one.
    if (errno == ENOENT) return SocketPathState::missing;
    return std::unexpected(SystemError::fromErrno(errno));
  }
  // Since lstat describes a link itself, a symbolic link to one's own socket ends up as otherFile.
  if (S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) return SocketPathState::ownSocket;
  return SocketPathState::otherFile;
}

std::expected<void, SystemError> removeSocketFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SystemError::fromErrno(errno));
  return {};
}

std::expected<int, SocketStepError> listenOnUnixSocket(const std::filesystem::path& path, const sockaddr_un& address,
                                                       int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SocketStepError{"socket", errno});

  // The socket file takes its mode from the mask at bind time: no moment in which another user
  // could connect before the chmod below.
  mode_t previousMask = ::umask(077);
  // bind does not replace an existing file but fails with EADDRINUSE, so a stale socket has to be
  // removed before this call.
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept at once, because the close on the failure path may overwrite errno.
  int bindError = errno;
  ::umask(previousMask);
  if (bound != 0) {
    ::close(fd);
    return std::unexpected(SocketStepError{"bind " + path.native(), bindError});
  }
  ::chmod(path.c_str(), 0600);

  if (::listen(fd, backlog) != 0) {
    int listenError = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(SocketStepError{"listen", listenError});
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::expected<int, SystemError> acceptUnixClient(int listenFD) {
  // Linux does not hand the listening socket's O_NONBLOCK on to accepted sockets: they block.
  int fd;
  // Only EINTR is retried. EAGAIN has to reach the caller, or this loop would spin on a
  // non-blocking listener with no client waiting.
  do {
    fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(SystemError::fromErrno(errno));
  return fd;
}

bool isDescriptorShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

std::expected<std::size_t, SystemError> readInto(int fd, std::span<char> buffer) {
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) < 0) {
    if (errno == EAGAIN) {
      // Waits without a time limit. The result of poll is not looked at, since the next read
      // reports data, end of input or the error itself.
      pollfd readable{fd, POLLIN, 0};
      ::poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      return std::unexpected(SystemError::fromErrno(errno));
    }
  }
  // Zero means end of input, but an empty buffer gives zero too, so callers need to pass room for
  // at least one byte.
  return static_cast<std::size_t>(n);
}

std::expected<std::string, SystemError> readSome(int fd, std::size_t maxBytes) {
  std::string data(maxBytes, '\0');
  auto got = readInto(fd, data);
  if (!got) return std::unexpected(got.error());
  // The string starts at maxBytes and shrinks to what arrived: 4096 asked and 10 read leaves 10
  // bytes, end of input leaves none.
  data.resize(*got);
  return data;
}

std::expected<void, SystemError> sendAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Continues after the bytes already taken: of 10 bytes, a send that takes 4 is followed by one
    // for the 6 from offset 4.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN ends up here as well, so this suits blocking sockets; the error does not tell how
      // many bytes went out before it.
      return std::unexpected(SystemError::fromErrno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::size_t, SystemError> sendAvailable(int fd, std::string_view data) {
  while (true) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // May be fewer than data.size(); the caller keeps the rest and offers it again later.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SystemError::fromErrno(errno));
  }
}

std::expected<int, SystemError> duplicateDescriptor(int fd) {
  // Both descriptors share one open socket: O_NONBLOCK and a shutdown apply to both, and the
  // connection ends only when both are closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(SystemError::fromErrno(errno));
  return copy;
}

void shutdownSocket(int fd, SocketDirection direction) { ::shutdown(fd, static_cast<int>(direction)); }

void closeDescriptor(int fd) {
  // Negative values are let through, so the -1 of a failed connectUnixSocket can be passed here.
  if (fd >= 0) ::close(fd);
}

bool peerHasClosed(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  int n;
  while ((n = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) {
  }
  // poll reports these three flags without being asked. A peer that only shut its writing side
  // raises POLLRDHUP alone, which wakes the poll but does not count as closed.
  return n > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

SocketPeerState socketPeerState(int fd) {
  pollfd watched{fd, POLLOUT | POLLRDHUP, 0};
  int n;
  while ((n = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) {
  }
  // If poll fails, no flag is seen: the peer then reads as full and not closed.
  const short seen = n > 0 ? watched.revents : 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return {.closed = (seen & (POLLHUP | POLLERR | POLLNVAL)) != 0,
          .stoppedSending = (seen & (POLLRDHUP | POLLHUP)) != 0,
          .full = (seen & POLLOUT) == 0,
          .queued = static_cast<std::size_t>(queued)};
}

void refuseClient(int fd, std::string_view line) {
  (void)sendAvailable(fd, line);
  ::shutdown(fd, SHUT_WR);
  char discarded[4096];
  // Bounded: a client that keeps sending is closed on all the same.
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT);
    // Stops at end of input or when nothing is pending; 64 rounds of 4096 bytes discard at most
    // 256 KiB.
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

namespace {

std::atomic<bool> brokenPipeIgnored{false};

}  // namespace

void ignoreBrokenPipeSignal() {
  // The flag is set only after the handler is in place, so a thread that reads true can rely on
  // SIGPIPE being ignored.
  if (::signal(SIGPIPE, SIG_IGN) != SIG_ERR) brokenPipeIgnored.store(true, std::memory_order_release);
}

bool brokenPipeSignalIgnored() { return brokenPipeIgnored.load(std::memory_order_acquire); }

}  // namespace sorvex
