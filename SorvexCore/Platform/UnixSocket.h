#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/SystemError.h"

// Local stream sockets: the agent socket's server side and the relay's client side, and the plain
// descriptor reads and writes both of them need.
//
// Linux has no SO_NOSIGPIPE: writes to sockets go through send(MSG_NOSIGNAL), so a vanished peer
// shows as EPIPE and never as a signal.
namespace sorvex {

// Bytes of path a local socket address holds, without its NUL (sun_path is 108 bytes on Linux).
inline constexpr std::size_t kMaxUnixSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// The zero-filled address of a path socket; none when the path's bytes (plus the NUL) do not fit
// or hold a NUL byte.
std::optional<sockaddr_un> makeUnixAddress(std::string_view path);

// The client side: a connected, blocking stream socket (not close-on-exec), or -1 with nothing
// left open.
int connectUnixSocket(const std::filesystem::path& path);

// Whether a server accepts connections on the path right now (the probe connects and closes).
bool isUnixSocketLive(const std::filesystem::path& path);

// What stands at a path, looked at without following a symbolic link.
enum class SocketPathState {
  missing,
  ownSocket,    // a socket file owned by this user: a stale one may be removed
  otherFile,    // anything else, which is never ours to remove
};
std::expected<SocketPathState, SystemError> inspectSocketPath(const std::filesystem::path& path);

// Removes a file (unlink); a file already gone is no error.
std::expected<void, SystemError> removeSocketFile(const std::filesystem::path& path);

// A failed step of setting up a listening socket: the operation's name and the errno value.
struct SocketStepError {
  std::string operation;
  int code = 0;
};

// Creates the listening socket of the server: a stream socket bound to `address` with the
// process's file-creation mask at 077 during the bind, the socket file set to mode 0600, listening
// with the given backlog, non-blocking and close-on-exec. Fails with the step's name ("socket",
// "bind <path>", "listen"); a failed listen removes the file the bind created.
std::expected<int, SocketStepError> listenOnUnixSocket(const std::filesystem::path& path, const sockaddr_un& address,
                                                       int backlog);

// One pending client of a non-blocking listening socket: a blocking, close-on-exec descriptor;
// EAGAIN when none is pending, EMFILE or ENFILE when no descriptor is left for it.
std::expected<int, SystemError> acceptUnixClient(int listenFD);

// Whether an error means that the process or the system has no descriptor or memory left for one
// more (EMFILE, ENFILE, ENOBUFS, ENOMEM): trying again at once fails again.
bool isDescriptorShortage(int code);

// Reads at most maxBytes; retries after EINTR, and on a non-blocking descriptor waits for data
// instead of failing with EAGAIN. Empty at end of input.
std::expected<std::string, SystemError> readSome(int fd, std::size_t maxBytes);

// readSome into the caller's buffer, which is reused from read to read: the number of bytes read.
std::expected<std::size_t, SystemError> readInto(int fd, std::span<char> buffer);

// Sends every byte to a socket (MSG_NOSIGNAL), retrying after EINTR and short writes.
std::expected<void, SystemError> sendAll(int fd, std::string_view data);

// Sends what the socket takes now without waiting (MSG_DONTWAIT | MSG_NOSIGNAL), retrying after
// EINTR: the number of bytes taken, or EAGAIN when it has no room.
std::expected<std::size_t, SystemError> sendAvailable(int fd, std::string_view data);

// A second, close-on-exec descriptor for the same open socket (F_DUPFD_CLOEXEC).
std::expected<int, SystemError> duplicateDescriptor(int fd);

// shutdown(2) of one or both directions; errors are of no use to the callers and are dropped.
enum class SocketDirection { reading = SHUT_RD, writing = SHUT_WR, both = SHUT_RDWR };
void shutdownSocket(int fd, SocketDirection direction);

void closeDescriptor(int fd);

// Whether the other end of a connected socket has closed it altogether (POLLHUP), even while
// bytes it sent are still unread; without waiting.
bool peerHasClosed(int fd);

// What the other end of a connected socket has done, seen without waiting.
struct SocketPeerState {
  bool closed = false;          // closed its end altogether (POLLHUP)
  bool stoppedSending = false;  // shut its writing side, or closed (POLLRDHUP), even with bytes unread
  bool full = false;            // has not taken what was sent: no room for more now (not POLLOUT)
  // What was sent and not taken yet, as the kernel charges it (SIOCOUTQ: a unix socket counts its
  // buffers whole, so it falls only as the peer finishes taking each of them).
  std::size_t queued = 0;
};
SocketPeerState socketPeerState(int fd);

// Turns an accepted client away without waiting: `line` is sent as far as the socket takes it, the
// writing side shut, what the client has sent so far discarded (unread bytes at the close would
// reset the connection before the client reads the line), and the descriptor closed.
void refuseClient(int fd, std::string_view line);

// Makes writes to closed pipes and sockets fail with EPIPE instead of ending the process.
void ignoreBrokenPipeSignal();
// Whether ignoreBrokenPipeSignal() has made SIGPIPE ignored. Nothing in the process sets it back,
// so a write need not block the signal around itself.
bool brokenPipeSignalIgnored();

}  // namespace sorvex
