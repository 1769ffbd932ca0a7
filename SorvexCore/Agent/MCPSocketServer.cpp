#include "SorvexCore/Agent/MCPSocketServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "SorvexCore/Platform/Clock.h"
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
    if (!held) watched->suspend();
    reserve.release();
    retryLater();
  }

  // While the main queue has as many accepted clients still to decide on as it may take and the
  // listen queue beside, the rest wait in the listen queue.
  void hold() {
    auto watched = source.lock();
    if (!watched || std::exchange(held, true)) return;
    if (!paused) watched->suspend();
  }
  void release() {
    auto watched = source.lock();
    if (!watched || !std::exchange(held, false)) return;
    if (!paused) watched->resume();
  }

  // Only with the reserve back and room for one more connection's two descriptors: a client
  // accepted without them would be closed at once. Room is counted before anything is opened, and
  // one descriptor is left over, so that the look itself never leaves the clients already served
  // without one; without room the reserve goes back at once.
  void resume() {
    auto watched = source.lock();
    if (!watched || !paused) return;
    if (auto free = DescriptorReserve::available(); free && *free <= reservedDescriptors + 2) return retryLater();
    if (!reserve.refill()) return retryLater();
    if (!DescriptorReserve(2).isFull()) {
      reserve.release();
      return retryLater();
    }
    paused = false;
    if (!held) watched->resume();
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
  bool held = false;
  bool retrying = false;
};

// Everything but the accept loop lives on the main queue; the callbacks hold the state weakly, so
// a released server stops receiving work without further checks.
struct MCPSocketServer::State : std::enable_shared_from_this<State> {
  State(std::filesystem::path socketURL, std::shared_ptr<MCPLineHandler> server,
        std::shared_ptr<MCPMemoryBudget> budget)
      : socketURL(std::move(socketURL)),
        server(std::move(server)),
        budget(budget ? std::move(budget) : MCPMemoryBudget::make()),
        acceptQueue(DispatchQueue::makeSerial("sorvex.mcp.accept", QualityOfService::userInteractive)) {}

  const std::filesystem::path socketURL;
  const std::shared_ptr<MCPLineHandler> server;
  const std::shared_ptr<MCPMemoryBudget> budget;
  std::function<void(std::size_t)> onClientCountChange;
  bool isRunning = false;
  int listenFD = -1;
  std::shared_ptr<ReadSource> acceptSource;
  std::shared_ptr<AcceptWatch> acceptWatch;
  const std::shared_ptr<DispatchQueue> acceptQueue;
  std::map<std::int64_t, std::shared_ptr<Connection>> connections;  // ordered: names come out by number
  std::int64_t nextID = 1;  // never reused, not even after a restart
  std::atomic<std::size_t> maxConnections{defaultMaxConnections};
  // Clients accepted that the main queue has not taken or turned away yet. Connections that have
  // ended are not counted, whatever still holds them: they hold no place.
  std::atomic<std::size_t> undecided{0};
  bool relieveDue = false;  // relieve() looks again at connections not judged yet
  double idleSeconds = defaultIdleSeconds;
  std::vector<std::weak_ptr<Connection>> leaving;  // closed to make room in the pool, not gone yet

  void clientCountChanged() {
    if (auto callback = onClientCountChange) callback(connections.size());
  }

  // On acceptQueue: takes every pending client of the non-blocking listening socket.
  void acceptPending(int fd, const std::shared_ptr<AcceptWatch>& watch) {
    while (true) {
      // Clients past the limit wait for the main queue, which may make room; a flood beyond that
      // waits in the listen queue. The main queue's decision on each one releases the watch again.
      if (undecided.load() >= maxConnections.load() + listenBacklog) return watch->hold();
      auto client = acceptUnixClient(fd);
      if (!client) {
        if (isDescriptorShortage(client.error().code)) watch->pause();
        return;
      }
      // The connection watches a second descriptor for room to write; without one it could not
      // write without holding a thread.
      auto writeFD = duplicateDescriptor(*client);
      if (!writeFD) {
        closeDescriptor(*client);
        if (isDescriptorShortage(writeFD.error().code)) watch->pause();
        return;
      }
      ++undecided;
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

  // A client accepted has been taken or turned away.
  void decided() {
    --undecided;
    if (auto watch = acceptWatch) acceptQueue->async([watch] { watch->release(); });
  }

  void connectionGone() {
    if (auto watch = acceptWatch) acceptQueue->async([watch] { watch->resume(); });
  }

  // At the limit, a connection that may give way: one whose client has gone altogether (its end
  // may not have been read yet), then the one that holds the most of what the others share (a
  // line, answers its client does not take), then one that never said anything, and of those the
  // one idle longest. `unjudged` when none may, but a look a moment later may find one that does.
  Connection::Judgement makeRoom() {
    using Judgement = Connection::Judgement;
    if (connections.size() < maxConnections.load()) return Judgement::yes;
    const double now = Clock::shared()->uptime();
    std::shared_ptr<Connection> stalest;
    using Rank = std::tuple<bool, std::size_t, bool, double>;
    Rank stalestRank;
    bool unjudged = false;
    for (const auto& [id, connection] : connections) {
      const Judgement mayGo = connection->mayGiveWay(now, idleSeconds);
      unjudged = unjudged || mayGo == Judgement::unjudged;
      if (mayGo != Judgement::yes) continue;
      const Rank rank(!connection->clientIsGone(), ~connection->heldBytes(), connection->hasSpoken(),
                      connection->lastProgress());
      if (!stalest || rank < stalestRank) {
        stalest = connection;
        stalestRank = rank;
      }
    }
    if (!stalest) return unjudged ? Judgement::unjudged : Judgement::no;
    // Its close callback finds nothing more to remove.
    connections.erase(stalest->id());
    stalest->abort();
    return Judgement::yes;
  }

  // A client gone altogether can take nothing more: its connection leaves before any other, its
  // wants with it, so that no one gives way for a want nobody is left to use.
  bool dropGoneClients() {
    bool dropped = false;
    for (auto entry = connections.begin(); entry != connections.end();) {
      if (!entry->second->clientIsGone()) {
        ++entry;
        continue;
      }
      entry->second->abort();
      leaving.push_back(entry->second);
      entry = connections.erase(entry);
      dropped = true;
    }
    return dropped;
  }

  // A want waits for the pool: connections whose answers hold it unread give way, the one holding
  // the most first, until every want waiting can be had in its turn. One that reads keeps its
  // place: the room it holds comes back as its client takes its answers.
  void relieve() {
    const bool dropped = dropGoneClients();
    const double now = Clock::shared()->uptime();
    // What each holds, read once: it changes on other threads while they are ranked.
    std::vector<std::pair<std::size_t, std::shared_ptr<Connection>>> ranked;
    bool unjudged = false;
    for (const auto& [id, connection] : connections) {
      const std::size_t held = connection->heldBytes();
      if (held <= MCPMemoryBudget::floorBytes) continue;
      const Connection::Judgement unread = connection->leavesAnswersUnread(now);
      if (unread == Connection::Judgement::yes) ranked.emplace_back(held, connection);
      unjudged = unjudged || unread == Connection::Judgement::unjudged;
    }
    // Nothing else may come to look again: the wants waiting would wait for ever.
    if (unjudged) relieveLater();
    if (ranked.empty()) {
      if (dropped) clientCountChanged();
      return;
    }
    std::ranges::stable_sort(ranked, std::greater{}, [](const auto& entry) { return entry.first; });
    std::vector<std::shared_ptr<Connection>> costly;
    std::vector<const MCPMemoryBudget::Account*> accounts;
    for (auto& [held, connection] : ranked) {
      accounts.push_back(&connection->account());
      costly.push_back(std::move(connection));
    }
    // Those closed before give their room back once their last work lets them go: not again.
    std::erase_if(leaving, [](const auto& weak) { return weak.expired(); });
    std::vector<std::shared_ptr<Connection>> stillLeaving;
    std::vector<const MCPMemoryBudget::Account*> leavingAccounts;
    for (const auto& weak : leaving) {
      if (auto connection = weak.lock()) {
        leavingAccounts.push_back(&connection->account());
        stillLeaving.push_back(std::move(connection));
      }
    }
    const auto going = budget->toGiveWay(accounts, leavingAccounts);
    for (std::size_t index : going) {
      connections.erase(costly[index]->id());
      costly[index]->abort();
      leaving.push_back(costly[index]);
    }
    if (dropped || !going.empty()) clientCountChanged();
  }

  void relieveLater() {
    if (std::exchange(relieveDue, true)) return;
    DispatchQueue::main().asyncAfter(Connection::lookSeconds, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->relieveDue = false;
      if (self->budget->waiting() > 0) self->relieve();
    });
  }

  // A client that only a second look could make room for waits for it, once.
  void registerClient(int fd, int writeFD, bool lookedAgain = false) {
    const Connection::Judgement room = isRunning ? makeRoom() : Connection::Judgement::no;
    if (isRunning && room == Connection::Judgement::unjudged && !lookedAgain) {
      DispatchQueue::main().asyncAfter(Connection::lookSeconds, [weak = weak_from_this(), fd, writeFD] {
        if (auto self = weak.lock()) return self->registerClient(fd, writeFD, true);
        closeDescriptor(fd);
        closeDescriptor(writeFD);
      });
      return;
    }
    decided();
    if (!isRunning) {
      closeDescriptor(fd);
      closeDescriptor(writeFD);
      return;
    }
    if (room != Connection::Judgement::yes) {
      closeDescriptor(writeFD);
      refuseClient(fd, busyLine());
      connectionGone();
      return;
    }
    const std::int64_t id = nextID++;
    auto session = std::make_shared<MCPSession>(id, "client " + std::to_string(id));
    auto connection = Connection::make(id, fd, writeFD, session, budget->open());
    std::weak_ptr<State> weakState = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;

    // On the connection's queue: the handler reads the line there and touches nothing else.
    connection->onRead = [weakState](std::string line) -> std::unique_ptr<MCPReadLine> {
      auto self = weakState.lock();
      if (!self) return nullptr;
      return self->server->read(std::move(line));
    };
    connection->onMeasure = [weakState](std::string_view line) -> std::size_t {
      auto self = weakState.lock();
      return self ? self->server->readCost(line) : 0;
    };
    connection->onRefuse = [weakState](std::string line, std::size_t needed,
                                       std::size_t limit) -> std::unique_ptr<MCPReadLine> {
      auto self = weakState.lock();
      if (!self) return nullptr;
      return self->server->refuse(std::move(line), needed, limit);
    };
    connection->onCutShort = [weakState](std::string_view seen) -> std::string {
      auto self = weakState.lock();
      return self ? self->server->keptOfRefused(seen) : std::string();
    };
    connection->onLine = [weakState, weakConnection](std::unique_ptr<MCPReadLine> line,
                                                     std::shared_ptr<MCPAnswerStream> answer) {
      auto self = weakState.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection) {
        answer->letGo(std::shared_ptr<MCPReadLine>(std::move(line)));
        return answer->end();
      }
      self->server->serve(std::move(line), connection->session(), std::move(answer));
    };
    // Room for another client is looked for only once the connection is gone with everything it
    // held (its handler's captures go last of all): taking a new client may spend the process's
    // last descriptors, and the connection's own teardown must not meet that moment.
    std::shared_ptr<void> gone(nullptr, [weakState](void*) {
      DispatchQueue::main().async([weakState] {
        if (auto self = weakState.lock()) self->connectionGone();
      });
    });
    connection->onClose = [weakState, gone](std::int64_t closedID) {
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

MCPSocketServer::MCPSocketServer(std::filesystem::path socketURL, std::shared_ptr<MCPLineHandler> server,
                                 std::shared_ptr<MCPMemoryBudget> budget)
    : state_(std::make_shared<State>(std::move(socketURL), std::move(server), std::move(budget))) {
  state_->budget->setOnWait([weak = std::weak_ptr<State>(state_)] {
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->relieve();
    });
  });
}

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

void MCPSocketServer::setIdleSeconds(double seconds) { state_->idleSeconds = seconds; }

const std::shared_ptr<MCPMemoryBudget>& MCPSocketServer::budget() const { return state_->budget; }

const std::string& MCPSocketServer::busyLine() {
  static const std::string line = std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")") +
                                  std::string(busyMessage) + "\"}}\n";
  return line;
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

std::size_t MCPSocketServer::unsentBytes() const {
  std::size_t total = 0;
  for (const auto& [id, connection] : state_->connections) total += connection->unsentBytes();
  return total;
}

bool MCPSocketServer::isLive(const std::filesystem::path& path) { return isUnixSocketLive(path); }

}  // namespace sorvex
