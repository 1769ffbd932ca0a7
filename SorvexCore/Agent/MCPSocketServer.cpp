#include "SorvexCore/Agent/MCPSocketServer.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include "SorvexCore/Platform/DescriptorReserve.h"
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

// Whether the accept loop watches the listening socket. Out of descriptors it stops, so that the
// clients still pending do not wake it again and again, and gives back a few descriptors it holds
// for that moment, so that the clients it holds are still served (their tools open files). It
// watches again once a connection has closed or a quarter of a second has passed, and once it has
// its reserve back. Touched only on the accept queue once accepting has started.
struct AcceptWatch : std::enable_shared_from_this<AcceptWatch> {
  static constexpr double retrySeconds = 0.25;
  static constexpr std::size_t reservedDescriptors = 8;

  explicit AcceptWatch(std::shared_ptr<DispatchQueue> queue) : queue(std::move(queue)) {}

  void pause() {
    auto watched = source.lock();
    if (!watched || std::exchange(paused, true)) return;
    watched->suspend();
    reserve.release();
    retryLater();
  }

  // Only with the reserve back and room for one more connection's two descriptors: a client
  // accepted without them would be closed at once.
  void resume() {
    auto watched = source.lock();
    if (!watched || !paused) return;
    if (!reserve.refill() || !DescriptorReserve(2).isFull()) return retryLater();
    paused = false;
    watched->resume();
  }

  void retryLater() {
    if (std::exchange(retrying, true)) return;
    queue->asyncAfter(retrySeconds, [self = shared_from_this()] {
      self->retrying = false;
      self->resume();
    });
  }

  const std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<ReadSource> source;
  DescriptorReserve reserve{reservedDescriptors};
  bool paused = false;
  bool retrying = false;
};

// Everything but the accept loop lives on the main queue; the callbacks hold the state weakly, so
// a released server stops receiving work without further checks.
struct MCPSocketServer::State : std::enable_shared_from_this<State> {
  State(std::filesystem::path socketURL, std::shared_ptr<MCPLineHandler> server)
      : socketURL(std::move(socketURL)),
        server(std::move(server)),
        acceptQueue(DispatchQueue::makeSerial("sorvex.mcp.accept", QualityOfService::userInteractive)) {}

  const std::filesystem::path socketURL;
  const std::shared_ptr<MCPLineHandler> server;
  std::function<void(std::size_t)> onClientCountChange;
  bool isRunning = false;
  int listenFD = -1;
  std::shared_ptr<ReadSource> acceptSource;
  std::shared_ptr<AcceptWatch> acceptWatch;
  const std::shared_ptr<DispatchQueue> acceptQueue;
  std::map<std::int64_t, std::shared_ptr<Connection>> connections;  // ordered: names come out by number
  std::int64_t nextID = 1;  // never reused, not even after a restart
  std::atomic<std::size_t> maxConnections{defaultMaxConnections};
  std::atomic<std::size_t> openConnections{0};  // connections accepted and not closed yet, registered or not

  void clientCountChanged() {
    if (auto callback = onClientCountChange) callback(connections.size());
  }

  // On acceptQueue: takes every pending client of the non-blocking listening socket.
  void acceptPending(int fd, const std::shared_ptr<AcceptWatch>& watch) {
    while (true) {
      auto client = acceptUnixClient(fd);
      if (!client) {
        if (isDescriptorShortage(client.error().code)) watch->pause();
        return;
      }
      if (openConnections.load() >= maxConnections.load()) {
        closeDescriptor(*client);
        continue;
      }
      // The connection watches a second descriptor for room to write; without one it could not
      // write without holding a thread.
      auto writeFD = duplicateDescriptor(*client);
      if (!writeFD) {
        closeDescriptor(*client);
        if (isDescriptorShortage(writeFD.error().code)) watch->pause();
        return;
      }
      ++openConnections;
      DispatchQueue::main().async([weak = weak_from_this(), client = *client, writeFD = *writeFD] {
        if (auto self = weak.lock()) {
          self->registerClient(client, writeFD);
        } else {
          closeDescriptor(client);
          closeDescriptor(writeFD);
        }
      });
    }
  }

  void connectionClosed() {
    --openConnections;
    if (auto watch = acceptWatch) acceptQueue->async([watch] { watch->resume(); });
  }

  void registerClient(int fd, int writeFD) {
    if (!isRunning) {
      closeDescriptor(fd);
      closeDescriptor(writeFD);
      --openConnections;
      return;
    }
    const std::int64_t id = nextID++;
    auto session = std::make_shared<MCPSession>(id, "client " + std::to_string(id));
    auto connection = Connection::make(id, fd, writeFD, session);
    std::weak_ptr<State> weakState = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;

    connection->onLine = [weakState, weakConnection](std::string line, std::shared_ptr<MCPAnswerStream> answer) {
      auto self = weakState.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection) return answer->end();
      self->server->serve(std::move(line), connection->session(), std::move(answer));
    };
    connection->onClose = [weakState](std::int64_t closedID) {
      DispatchQueue::main().async([weakState, closedID] {
        auto self = weakState.lock();
        if (!self) return;
        self->connectionClosed();
        if (self->connections.erase(closedID) > 0) self->clientCountChanged();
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

  auto watch = std::make_shared<AcceptWatch>(state.acceptQueue);
  state.acceptSource = ReadSource::make(
      listenFD, state.acceptQueue,
      [weak = std::weak_ptr<State>(state_), listenFD, watch] {
        if (auto self = weak.lock()) self->acceptPending(listenFD, watch);
      },
      [listenFD] { closeDescriptor(listenFD); });
  // Set before the source can fire, which only the accept queue reads afterwards.
  watch->source = state.acceptSource;
  state.acceptWatch = watch;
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
  state.acceptWatch.reset();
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

void MCPSocketServer::setMaxConnections(std::size_t count) { state_->maxConnections = count; }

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
