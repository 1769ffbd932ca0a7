#pragma once

#include <cstdint>

namespace sorvex {

// The calling thread's nice value (per thread on Linux).
int threadNiceValue();

// A failure leaves the thread at the priority it inherited, which only costs the ordering.
void setThreadNiceValue(int nice);

// The calling thread's time slice in nanoseconds as the kernel keeps it; 0 where it keeps none.
std::uint64_t threadSlice();

// Sets the calling thread's time slice; 0 is the kernel's default. A thread whose slice is shorter
// than the running one's takes the core from it as soon as it wakes (kernels from 6.12 on; earlier
// ones ignore the call), and among ready threads the shortest slice goes first. Threads and
// processes started from this thread begin on the default again (unless it runs above the default
// priority): a program the user runs, or a helper, must not inherit what suits this thread. A
// failure only costs that ordering.
void setThreadSlice(std::uint64_t nanoseconds);

// Work that runs for seconds: everything else cuts in on it instead of waiting out a tick.
inline constexpr std::uint64_t kLastingSlice = 20'000'000;

// Threads that answer people and clients: the main thread, interactive work and the threads that
// wait for outside events and hand them on. Below the default, so that a request's way through
// them never waits behind a busy thread for a tick.
inline constexpr std::uint64_t kResponsiveSlice = 300'000;

}  // namespace sorvex
