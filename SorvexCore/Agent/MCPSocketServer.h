#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Agent/MCPLineHandler.h"
#include "SorvexCore/Agent/MCPMemoryBudget.h"
#include "SorvexCore/Agent/MCPSocketConnection.h"

namespace sorvex {

// Why the agent socket server could not start.
struct MCPSocketError {
  enum class Kind {
    pathTooLong,     // detail: the socket path
    alreadyServing,  // detail: the socket path
    system,          // detail: the failing operation ("socket", "bind <path>", "listen", "mkdir <folder>")
  };
  Kind kind = Kind::system;
  std::string detail;
  int code = 0;  // errno, for `system`

  static MCPSocketError pathTooLong(std::string path) { return {Kind::pathTooLong, std::move(path), 0}; }
  static MCPSocketError alreadyServing(std::string path) { return {Kind::alreadyServing, std::move(path), 0}; }
  static MCPSocketError system(std::string operation, int code) { return {Kind::system, std::move(operation), code}; }

  std::string description() const;
  friend bool operator==(const MCPSocketError&, const MCPSocketError&) = default;
};

// The file manager's agent socket: one local stream socket whose clients each get an MCPSession
// and a connection, and whose every received line goes to the one MCP server (any MCPLineHandler).
//
// start(), stop(), broadcast(), clientCount() and clientNames() are called on the main queue,
// where registration, the lines, the replies and onClientCountChange run too. Destroying the
// server stops it. Work still queued for a released server finds nothing and does nothing.
//
// Out of descriptors (EMFILE, ENFILE), the accept loop stops watching the listening socket until
// a connection closes or a quarter of a second has passed, and gives back a few descriptors it
// keeps for that moment, so that the clients it holds are still served. While the main queue has
// as many clients accepted and not yet taken or turned away as it may take and listenBacklog
// beside, the others wait in the listen queue. Only connections held count against the limit: one that has ended holds no place, even
// while its last work still runs.
//
// At the connection limit a new client takes the place of a connection whose client has gone, or
// has stopped sending and leaves its answers unread in a full socket, or that has made no progress
// for idleSeconds and costs the others (MCPSocketConnection::mayGiveWay), one whose client has
// gone first, then the one holding the most: clients that drip a line, hold answers they never
// take (having stopped sending or not) or never said anything cannot lock agents out, and a quiet
// agent that holds nothing keeps its place beside any number of chattering ones. Whether a client
// leaves its answers unread takes two looks some time apart (MCPSocketConnection::lookSeconds):
// a new client that only the second could make room for waits for it. When none may give way,
// the new client is sent busyLine() and closed.
//
// All connections share one memory budget (MCPMemoryBudget). Each time a want starts to wait for
// its pool, the server relieves it: connections whose clients have gone altogether leave first,
// then those that leave their answers unread in a full socket give way, the one holding the most
// first, until every want waiting can be had in its turn (MCPMemoryBudget::toGiveWay). One whose
// client reads keeps its place, however slowly: what it holds comes back as its answers are taken.
// While wants wait and a connection's judgement needs a second look, the server looks again.
class MCPSocketServer {
 public:
  using Connection = MCPSocketConnection;

  static constexpr int listenBacklog = 16;
  // Connections held at once; one more is closed as soon as it is accepted. Each holds two
  // descriptors, so agents cannot take the application's last ones.
  static constexpr std::size_t defaultMaxConnections = MCPMemoryBudget::floorsKept;
  // An agent may sit idle between requests for long; the relay reconnects by itself when its
  // connection was given to another client, so a short bound costs it nothing.
  static constexpr double defaultIdleSeconds = 10;
  static constexpr std::string_view busyMessage =
      "Sorvex is busy: every agent connection is in use. Try again in a moment.";
  // What a client turned away reads before the connection closes: a -32000 error under a null id.
  static const std::string& busyLine();

  // Without a budget, the server makes its own of the default size.
  MCPSocketServer(std::filesystem::path socketURL, std::shared_ptr<MCPLineHandler> server,
                  std::shared_ptr<MCPMemoryBudget> budget = nullptr);
  ~MCPSocketServer();
  MCPSocketServer(const MCPSocketServer&) = delete;
  MCPSocketServer& operator=(const MCPSocketServer&) = delete;

  const std::filesystem::path& socketURL() const;

  // Creates the socket file (mode 0600) and starts accepting. A leftover socket of this user with
  // nobody behind it is replaced; a live one, or any other file at the path, is left alone and
  // start fails. Does nothing when already running.
  std::expected<void, MCPSocketError> start();
  // Stops accepting, removes the socket file and closes every connection.
  void stop();

  bool isRunning() const;
  std::size_t clientCount() const;
  // By connection number, lowest first.
  std::vector<std::string> clientNames() const;
  void setOnClientCountChange(std::function<void(std::size_t)> callback);
  void setMaxConnections(std::size_t count);
  void setIdleSeconds(double seconds);
  // The budget every connection counts against.
  const std::shared_ptr<MCPMemoryBudget>& budget() const;

  // Queues the bytes (complete lines) on every connection whose session has finished its
  // handshake ("notifications/initialized"). They count against the connection's bound: a client
  // over it gets each distinct line once, when it has taken enough.
  void broadcast(const std::string& bytes);

  // Answer bytes queued for the connected clients, or kept back for them, that they have not
  // taken yet.
  std::size_t backlogBytes() const;
  // Of them, the bytes made and not yet written to the sockets.
  std::size_t unsentBytes() const;

  // Whether a server answers on that path.
  static bool isLive(const std::filesystem::path& path);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sorvex
