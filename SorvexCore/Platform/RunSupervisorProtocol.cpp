/*
 * Carries fixed-size control messages over a socket, optionally with one open descriptor attached
 * as SCM_RIGHTS ancillary data. The sender reports no failures to its caller, while the receiver
 * sorts the outcome into a message, nothing yet, or a closed channel.
 */
#include "SorvexCore/Platform/RunSupervisorProtocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace sorvex::supervisor_protocol {

void sendMessage(int socket, Message message, int attached) {
  iovec data{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (attached >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &attached, sizeof attached);
  }
  while (::sendmsg(socket, &header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Received receiveMessage(int socket, Message& message, OwnedFD* attached) {
  iovec data{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t length;
  do {
    length = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (length < 0 && errno == EINTR);
  // Runs even when the message turns out to have the wrong size: a descriptor that arrived is
  // already open in this process and would leak if it were neither handed over nor closed.
  for (cmsghdr* rights = CMSG_FIRSTHDR(&header); length > 0 && rights; rights = CMSG_NXTHDR(&header, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    if (attached) {
      attached->reset(fd);
    } else {
      ::close(fd);
    }
  }
  if (length < 0 && errno == EAGAIN) return Received::nothing;
  // Zero bytes (the peer has closed), an error other than EAGAIN and a length other than that of a
  // Message all count as closed.
  return length == static_cast<ssize_t>(sizeof message) ? Received::message : Received::closed;
}

}  // namespace sorvex::supervisor_protocol
