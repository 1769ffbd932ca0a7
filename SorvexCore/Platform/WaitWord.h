#pragma once

#include <atomic>
#include <cstdint>

namespace sorvex {

// A 32-bit word that threads of this process sleep on until it changes, with no spinning: a
// sleeper costs nothing until woken, and a wake with nobody asleep costs one load, not a system
// call. std::atomic::wait spins and yields before it sleeps, and wakes every waiter that shares
// its table slot, which made handing work between a few threads cost more than the work.
class WaitWord {
 public:
  explicit WaitWord(std::uint32_t value = 0) : value_(value) {}
  WaitWord(const WaitWord&) = delete;
  WaitWord& operator=(const WaitWord&) = delete;

  std::uint32_t load(std::memory_order order = std::memory_order_acquire) const { return value_.load(order); }
  // Sets the value and wakes every sleeper.
  void store(std::uint32_t value) {
    value_.store(value, std::memory_order_seq_cst);
    wakeSleepers();
  }
  // Sets the value; sleepers are woken only when `wake` says so (wakeAll() later wakes them).
  void storeQuietly(std::uint32_t value) { value_.store(value, std::memory_order_seq_cst); }
  void wakeAll() { wakeSleepers(); }

  // Returns once the value is no longer `seen` (at once when it already is not); a wake that leaves
  // it `seen` returns too, so callers look again.
  void waitWhile(std::uint32_t seen);

 private:
  void wakeSleepers() {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) wake();
  }
  void wake();

  std::atomic<std::uint32_t> value_;
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace sorvex
