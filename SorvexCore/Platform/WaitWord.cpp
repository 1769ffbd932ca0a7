#include "SorvexCore/Platform/WaitWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace sorvex {

namespace {

// Private: the word is never shared with another process.
long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation | FUTEX_PRIVATE_FLAG, value, nullptr,
                   nullptr, 0);
}

}  // namespace

void WaitWord::waitWhile(std::uint32_t seen) {
  // Counted before the value is looked at again: a store after that look finds the sleeper, and
  // one before it leaves a value the kernel refuses to sleep on.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (value_.load(std::memory_order_seq_cst) == seen) (void)futex(value_, FUTEX_WAIT, seen);
  sleepers_.fetch_sub(1, std::memory_order_release);
}

void WaitWord::wake() { (void)futex(value_, FUTEX_WAKE, INT_MAX); }

}  // namespace sorvex
