#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvex {

// The memory that the agent socket's clients together make the host hold: the lines being
// received and read, and the answers waiting for their clients. One budget serves every
// connection of a server, so that 64 clients cannot multiply what one may take.
//
// Each connection keeps its floor whatever the others do: a client with small requests is never
// slowed by a greedy one. Beyond its floor a connection draws on one shared pool. What cannot be
// had at once is waited for in order of arrival, and is handed over already taken, so that no
// later, smaller want overtakes it; only a want within its own floor goes first, as soon as its
// connection has given enough back. A line being received or read waits for the pool only for
// room that what is held apart from other lines can give back: answers and requests end by
// themselves, a line whose client stops sending never does, nor does one received and waiting to
// be read, nor room handed to a line waiting ahead. A request's work waits by the same rule: the
// line it was read from holds its reading's room until its requests are answered, so work that
// waited behind a line could keep that line from ever having its room. Each want that waits is so
// sure to be handed its room in its turn, however many wait; one that would have to wait otherwise
// is refused by its connection, giving back what it holds, so that no two wants hold the pool
// against each other. Any thread; one mutex, held only to move the counts.
class MCPMemoryBudget : public std::enable_shared_from_this<MCPMemoryBudget> {
 public:
  // What the host process may hold at most while its clients press it: all the pool, every
  // connection's floor, and what the process keeps beside the bytes counted.
  static constexpr std::size_t processBytes = std::size_t{704} << 20;
  // A read, a request line of this size read as JSON, and its answer, never wait for the pool.
  static constexpr std::size_t floorBytes = std::size_t{1} << 20;
  // The connections one server takes at most by default, each with its floor.
  static constexpr std::size_t floorsKept = 64;
  // What the heaps may keep freed and resident before a trim hands it back (see lookAtHeaps).
  static constexpr std::size_t keptFreeBytes = std::size_t{32} << 20;
  // What the process holds that no connection counts: its code, threads' stacks and tables, and the
  // pieces of a request's work too small to count (10 and 16 MiB measured under 64 clients).
  static constexpr std::size_t ownBytes = std::size_t{32} << 20;
  // The pool: what the figure leaves beside the floors and the process's own. The longest line the
  // framing takes (32 MiB) read as JSON of small numbers (a node of 16 bytes in its array, grown by
  // doubling, for each number and its comma: under 400 MiB) still fits it once; so do 64 clients
  // that never read, each with its answers' bound of 4 MiB and one request's work beside it.
  static constexpr std::size_t defaultPoolBytes = processBytes - floorsKept * floorBytes - keptFreeBytes - ownBytes;

  class Account;
  // What a want is for: an answer or a request's work, the line being received (its bytes count as
  // the line's at once), or reading a line received.
  enum class For { answer, line, read };

  // The allocator keeps what the worker threads' heaps freed for their later use, and a heap often
  // cannot use another's: with 63 clients' searches given back and the next 63 listings made, a host
  // held 1166 MiB while its connections held 699. So the heaps are looked at each time what
  // connections hold has fallen by a look's step since the last look, and each time a want starts
  // to wait (the pool is full, the process at its height); once what they keep free has grown by
  // keptFreeBytes over the least they kept since the last trim, they are trimmed. A look walks
  // every arena under its lock, so it is taken off the caller's thread, one at a time.
  static constexpr std::size_t lookStepBytes = std::size_t{4} << 20;
  // Blocks from this size up are mappings of their own, handed back to the system when freed (the
  // allocator's own first figure, which it otherwise raises after each large free until lines,
  // answers' texts and result lists of up to 32 MiB come from the heaps and stay there).
  static constexpr std::size_t ownMappingBytes = std::size_t{128} << 10;

  // Called off the caller's thread, one at a time, each time the heaps are to be trimmed; by default
  // the trim itself.
  using Trim = std::function<void()>;

  static std::shared_ptr<MCPMemoryBudget> make(std::size_t poolBytes = defaultPoolBytes, Trim trim = {});
  MCPMemoryBudget(const MCPMemoryBudget&) = delete;
  MCPMemoryBudget& operator=(const MCPMemoryBudget&) = delete;

  // A connection's share; what it holds is given back when it goes.
  std::shared_ptr<Account> open();

  std::size_t poolBytes() const { return poolBytes_; }
  // Of the pool, what connections hold beyond their floors now.
  std::size_t poolUsed() const;
  // What every connection together has held at most, floors included.
  std::size_t peakBytes() const;
  // Wants waiting for the pool.
  std::size_t waiting() const;
  // Whether a look at the heaps, or the trim it called for, is waiting or under way.
  bool looking() const;
  // Whether one connection holding `bytes` could ever be given them: its floor and the whole pool.
  bool couldHold(std::size_t bytes) const { return bytes <= floorBytes + poolBytes_; }

  // Room held by answers no one reads never comes back by itself, so a want waiting behind it would
  // wait for ever. Called, outside the mutex, on the want's thread, each time a want starts to wait
  // for the pool, so that the owner of the accounts can have some give way.
  void setOnWait(std::function<void()> onWait);
  // Of `candidates` (accounts whose connections may give way, the costliest first), the positions of
  // the fewest, taken in order, whose going (all they hold given back, their wants dropped) lets
  // every want waiting for the pool be had in its turn; none is taken for its own want. As far as
  // the candidates reach when they cannot free enough. The accounts `leaving` are counted as gone.
  std::vector<std::size_t> toGiveWay(const std::vector<const Account*>& candidates,
                                     const std::vector<const Account*>& leaving = {}) const;

 private:
  MCPMemoryBudget(std::size_t poolBytes, Trim trim);
  friend class Account;

  // Under the mutex: whether a look at the heaps is to be taken now, `waits` for a want that starts
  // to wait, else for what has fallen since the last look.
  bool asksLook(bool waits);
  // A look at the heaps off this thread, and the trim it calls for.
  void lookAtHeaps();

  struct Want {
    Account* account;
    std::size_t bytes;
    For use;
    std::function<void()> granted;
  };

  // Under the mutex: the wants that may be had now, taken for their accounts, in order.
  std::vector<std::function<void()>> grant();
  // Under the mutex: of the pool, what lines other than `account`'s hold or are to be handed.
  std::size_t linesHeldBeside(const Account& account) const;

  const std::size_t poolBytes_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;
  std::deque<Want> wants_;
  std::size_t linesInPool_ = 0;  // of used_, what lines received and not read yet hold
  const Trim trim_;
  std::size_t fallenSinceLook_ = 0;
  bool lookAsked_ = false;  // a look (and its trim) is waiting or under way
  std::size_t keptLeast_;   // the least the heaps kept free since the last trim
  std::function<void()> onWait_;  // under the mutex
};

class MCPMemoryBudget::Account {
 public:
  explicit Account(std::shared_ptr<MCPMemoryBudget> budget) : budget_(std::move(budget)) {}
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  using For = MCPMemoryBudget::For;

  // Takes `bytes` when they fit within the floor, or in the pool with no earlier want waiting.
  bool take(std::size_t bytes, For use = For::answer);
  // Whether take(bytes) would take them now.
  bool canTake(std::size_t bytes) const;
  // Takes `bytes` as soon as they fit, in order of arrival, and then calls `granted` with them
  // taken: at once when they fit now, else on the thread that gives room back. False, calling
  // nothing, for a want that only other lines could make room for.
  bool whenRoom(std::size_t bytes, std::function<void()> granted, For use = For::answer);
  // Whether whenRoom(bytes) would take them or wait for them, rather than refuse.
  bool mayWait(std::size_t bytes) const;
  // Its connection has ended: its wants are dropped at once, uncalled, and those behind them looked
  // at again; from now on whenRoom takes what fits at once and refuses what would wait. What it
  // holds stays counted until given back.
  void leave();
  // Counts bytes already held (an answer made), even past the pool.
  void add(std::size_t bytes);
  void give(std::size_t bytes);
  // Of what the account holds, the bytes of its lines received and not read yet: the one being
  // received and those waiting for their reading's room.
  void holdLine(std::size_t bytes);
  std::size_t bytes() const;
  const MCPMemoryBudget& budget() const { return *budget_; }

 private:
  friend class MCPMemoryBudget;
  static std::size_t beyondFloor(std::size_t bytes) { return bytes > floorBytes ? bytes - floorBytes : 0; }
  // Under the budget's mutex.
  std::size_t grown(std::size_t bytes) const { return beyondFloor(bytes_ + bytes) - beyondFloor(bytes_); }
  bool fits(std::size_t bytes) const;
  // Whether the room for `bytes`, if it does not fit now, would come back without this want.
  bool waitable(std::size_t bytes) const;
  void set(std::size_t bytes);
  void growLine(std::size_t bytes);
  // Moves its wants out to `dropped`; returns those behind them that may be had now.
  std::vector<std::function<void()>> dropWants(std::deque<Want>& dropped);
  // What its lines not read yet hold of the pool: their part beyond the floor.
  std::size_t lineInPool() const { return std::min(lineBytes_, beyondFloor(bytes_)); }

  const std::shared_ptr<MCPMemoryBudget> budget_;
  std::size_t bytes_ = 0;      // under the budget's mutex
  std::size_t lineBytes_ = 0;  // the same
  bool left_ = false;          // the same
};

}  // namespace sorvex
