#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvex {

// The memory that the agent socket's clients together may make the host hold: the lines being
// received and read, and the answers waiting for their clients. One budget serves every
// connection of a server, so that 64 clients cannot multiply what one may take.
//
// Each connection keeps its floor whatever the others do: a client with small requests is never
// slowed by a greedy one. Beyond its floor a connection draws on one shared pool, and one that
// finds the pool spent waits until some of it is given back: the greediest clients are the ones
// that wait. Any thread; one mutex, held only to move the counts.
class MCPMemoryBudget : public std::enable_shared_from_this<MCPMemoryBudget> {
 public:
  // The pool: one line of the longest length the framing takes (32 MiB), which reading as JSON can
  // grow sixteen times over, fits it whole; two such lines, or 64 clients that never read, do
  // not. The interface's process keeps working beside it.
  static constexpr std::size_t defaultPoolBytes = std::size_t{640} << 20;
  // A request line of this size read as JSON, and its answer, never wait for the pool.
  static constexpr std::size_t floorBytes = std::size_t{1} << 20;
  // What a received line's bytes are counted as until its request is done: a line of small
  // numbers or keys takes about this many bytes per byte once read.
  static constexpr std::size_t readBytesPerLineByte = 16;

  class Account;

  static std::shared_ptr<MCPMemoryBudget> make(std::size_t poolBytes = defaultPoolBytes);
  MCPMemoryBudget(const MCPMemoryBudget&) = delete;
  MCPMemoryBudget& operator=(const MCPMemoryBudget&) = delete;

  // A connection's share; what it holds is given back when it goes.
  std::shared_ptr<Account> open();

  std::size_t poolBytes() const { return poolBytes_; }
  // Of the pool, what connections hold beyond their floors now.
  std::size_t poolUsed() const;
  // What every connection together has held at most, floors included.
  std::size_t peakBytes() const;

 private:
  explicit MCPMemoryBudget(std::size_t poolBytes) : poolBytes_(poolBytes) {}
  friend class Account;

  const std::size_t poolBytes_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;
  std::vector<std::function<void()>> wakes_;
};

class MCPMemoryBudget::Account {
 public:
  explicit Account(std::shared_ptr<MCPMemoryBudget> budget) : budget_(std::move(budget)) {}
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Takes `bytes` when they fit within the floor or the pool.
  bool take(std::size_t bytes);
  // Counts bytes already held (an answer made), even past the pool.
  void add(std::size_t bytes);
  void give(std::size_t bytes);
  // Whether this account holds no more than its floor, or the pool is not spent.
  bool hasRoom() const;
  // Whether take(bytes) would take them now.
  bool canTake(std::size_t bytes) const;
  std::size_t bytes() const;
  // Calls `wake` once: at once when `bytes` more would fit now (0: when hasRoom()), else on the
  // thread that gives room back, as soon as anything is given back to the pool. Each call adds
  // one wake.
  void whenRoom(std::size_t bytes, std::function<void()> wake);

 private:
  static std::size_t beyondFloor(std::size_t bytes) { return bytes > floorBytes ? bytes - floorBytes : 0; }
  // Under the budget's mutex.
  bool fits(std::size_t bytes) const;
  // The count becomes `bytes`; true when the pool shrank.
  bool set(std::size_t bytes);
  void wakeIf(bool shrank);

  const std::shared_ptr<MCPMemoryBudget> budget_;
  std::size_t bytes_ = 0;  // under the budget's mutex
};

}  // namespace sorvex
