#include "SorvexCore/Agent/MCPSocketServer.h"

#include <cerrno>
#include <map>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/ReadSource.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Platform/UnixSocket.h"

namespace sorvex {

std::string MCPSocketError::description() const {
  switch (kind) {
    case Kind::pathTooLong:
      return "Socket path is too long: " + detail;
    case Kind::alreadyServing:
      return "Another Sorvex is already serving agents at " + detail;
    case Kind::system:
      break;
  }
  return detail + " failed: " + systemErrorText(code);
}

// Everything but the accept loop lives on the main queue; the callbacks hold the state weakly, so
// a released server stops receiving work without further checks.
struct MCPSocketServer::State : std::enable_shared_from_this<State> {
  State(std::filesystem::path socketURL, std::shared_ptr<MCPLineHandler> server)
      : socketURL(std::move(socketURL)),
        server(std::move(server)),
        acceptQueue(DispatchQueue::makeSerial("sorvex.mcp.accept")) {}

  const std::filesystem::path socketURL;
  const std::shared_ptr<MCPLineHandler> server;
  std::function<void(std::size_t)> onClientCountChange;
  bool isRunning = false;
  int listenFD = -1;
  std::shared_ptr<ReadSource> acceptSource;
  const std::shared_ptr<DispatchQueue> acceptQueue;
  std::map<std::int64_t, std::shared_ptr<Connection>> connections;  // ordered: names come out by number
  std::int64_t nextID = 1;  // never reused, not even after a restart

  void clientCountChanged() {
    if (auto callback = onClientCountChange) callback(connections.size());
  }

  // On acceptQueue: takes every pending client of the non-blocking listening socket.
  void acceptPending(int fd) {
    while (true) {
      int client = acceptUnixClient(fd);
      if (client < 0) return;
      DispatchQueue::main().async([weak = weak_from_this(), client] {
        if (auto self = weak.lock()) {
          self->registerClient(client);
        } else {
          closeDescriptor(client);
        }
      });
    }
  }

  void registerClient(int fd) {
    if (!isRunning) {
      closeDescriptor(fd);
      return;
    }
    const std::int64_t id = nextID++;
    auto session = std::make_shared<MCPSession>(id, "client " + std::to_string(id));
    auto connection = Connection::make(id, fd, session);
    std::weak_ptr<State> weakState = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;

    connection->onLine = [weakState, weakConnection](std::string line) {
      auto self = weakState.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection) return;
      // The reply keeps the connection alive until it comes.
      self->server->handle(std::move(line), connection->session(), [connection](std::optional<std::string> answer) {
        connection->answer(std::move(answer));
      });
    };
    connection->onClose = [weakState](std::int64_t closedID) {
      DispatchQueue::main().async([weakState, closedID] {
        auto self = weakState.lock();
        if (self && self->connections.erase(closedID) > 0) self->clientCountChanged();
      });
    };

    connections[id] = connection;
    connection->start();
    clientCountChanged();
  }
};

MCPSocketServer::MCPSocketServer(std::filesystem::path socketURL, std::shared_ptr<MCPLineHandler> server)
    : state_(std::make_shared<State>(std::move(socketURL), std::move(server))) {}

MCPSocketServer::~MCPSocketServer() { stop(); }

const std::filesystem::path& MCPSocketServer::socketURL() const { return state_->socketURL; }

std::expected<void, MCPSocketError> MCPSocketServer::start() {
  State& state = *state_;
  if (state.isRunning) return {};
  const std::filesystem::path& path = state.socketURL;

  std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto created = createDirectories(folder); !created) {
      return std::unexpected(MCPSocketError::system("mkdir " + folder.native(), created.error().code));
    }
  }
  auto address = makeUnixAddress(path.native());
  if (!address) return std::unexpected(MCPSocketError::pathTooLong(path.native()));

  // Only a leftover socket of our own is removed: never another user's, never some other file
  // that happens to sit at the path.
  auto existing = inspectSocketPath(path);
  if (existing && *existing != SocketPathState::missing) {
    if (isUnixSocketLive(path)) return std::unexpected(MCPSocketError::alreadyServing(path.native()));
    if (*existing != SocketPathState::ownSocket) {
      return std::unexpected(MCPSocketError::system("bind " + path.native(), EEXIST));
    }
    (void)removeSocketFile(path);
  }

  auto listening = listenOnUnixSocket(path, *address, listenBacklog);
  if (!listening) return std::unexpected(MCPSocketError::system(listening.error().operation, listening.error().code));
  const int listenFD = *listening;
  state.listenFD = listenFD;

  state.acceptSource = ReadSource::make(
      listenFD, state.acceptQueue,
      [weak = std::weak_ptr<State>(state_), listenFD] {
        if (auto self = weak.lock()) self->acceptPending(listenFD);
      },
      [listenFD] { closeDescriptor(listenFD); });
  state.acceptSource->resume();
  state.isRunning = true;
  return {};
}

void MCPSocketServer::stop() {
  State& state = *state_;
  if (!state.isRunning) return;
  state.isRunning = false;
  if (state.acceptSource) {
    state.acceptSource->cancel();
    state.acceptSource.reset();
  }
  state.listenFD = -1;
  (void)removeSocketFile(state.socketURL);

  auto connections = std::move(state.connections);
  state.connections.clear();
  // A client that does not read must not hold a stopped server's connection (and a worker
  // thread stuck in its write) forever.
  for (auto& [id, connection] : connections) connection->abort();
  if (!connections.empty()) {
    if (auto callback = state.onClientCountChange) callback(0);
  }
}

bool MCPSocketServer::isRunning() const { return state_->isRunning; }

std::size_t MCPSocketServer::clientCount() const { return state_->connections.size(); }

std::vector<std::string> MCPSocketServer::clientNames() const {
  std::vector<std::string> names;
  names.reserve(state_->connections.size());
  for (const auto& [id, connection] : state_->connections) names.push_back(connection->session()->clientName);
  return names;
}

void MCPSocketServer::setOnClientCountChange(std::function<void(std::size_t)> callback) {
  state_->onClientCountChange = std::move(callback);
}

void MCPSocketServer::broadcast(const std::string& bytes) {
  for (const auto& [id, connection] : state_->connections) {
    if (connection->session()->initialized) connection->send(bytes);
  }
}

std::size_t MCPSocketServer::backlogBytes() const {
  std::size_t total = 0;
  for (const auto& [id, connection] : state_->connections) total += connection->backlogBytes();
  return total;
}

bool MCPSocketServer::isLive(const std::filesystem::path& path) { return isUnixSocketLive(path); }

}  // namespace sorvex
