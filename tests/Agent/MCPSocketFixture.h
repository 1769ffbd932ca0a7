#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "AgentToolFixture.h"
#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex::testing {

// The fixture's real MCP server behind the real agent socket.
class MCPSocketFixture : public AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    socketPath = dir / "support" / "mcp.sock";
    sockets = std::make_unique<MCPSocketServer>(socketPath, server);
    ASSERT_TRUE(sockets->start());
  }
  void TearDown() override { sockets.reset(); }

  std::filesystem::path socketPath;
  std::unique_ptr<MCPSocketServer> sockets;
};

// The bytes a client has queued and not sent yet. What the socket takes is passed over, not cut
// off the front: a line of 24 MiB goes a few hundred KB at a time, and cutting would move the rest
// each time.
class Unsent {
 public:
  Unsent& operator=(std::string text) {
    text_ = std::move(text);
    sent_ = 0;
    return *this;
  }
  Unsent& operator+=(std::string_view more) {
    text_ += more;
    return *this;
  }
  bool empty() const { return sent_ == text_.size(); }
  std::string_view rest() const { return std::string_view(text_).substr(sent_); }
  void taken(std::size_t count) {
    sent_ += count;
    if (empty()) *this = std::string();
  }

 private:
  std::string text_;
  std::size_t sent_ = 0;
};

// A client that sends as long as the socket takes its bytes and reads no answer until told to.
struct DeafClient {
  explicit DeafClient(const std::filesystem::path& path) : fd(connectUnixSocket(path)) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~DeafClient() {
    if (fd >= 0) ::close(fd);
  }
  // True when the socket took nothing more.
  bool push(const std::function<std::string()>& nextRequest) {
    while (true) {
      if (unsent.empty()) unsent = nextRequest();
      if (!flush()) return true;
    }
  }
  // Sends what the socket takes of what is queued; true once nothing is left.
  bool flush() {
    while (!unsent.empty()) {
      const std::string_view rest = unsent.rest();
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) return false;
      unsent.taken(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what has arrived, for a test that lets the client hear at last: true at the end.
  bool drain() {
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    return n == 0;
  }
  int fd;
  Unsent unsent;
  std::string received;
};

}  // namespace sorvex::testing
