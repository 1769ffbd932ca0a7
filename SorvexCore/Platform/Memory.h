#pragma once

#include <cstddef>

namespace sorvex {

// Hands the heap's free pages, and the record blocks kept for reuse, back to the system. The
// allocator keeps what a large piece of work freed (tens of megabytes after a big listing) for later
// use, which an idle process should not hold; call it after such a release, off the main thread: it
// walks every arena.
void returnFreeMemoryToSystem();

// What the heaps hold free for later use, in every arena: freed blocks and the free top of each
// heap, whether their pages are still resident or already handed back by a trim (which leaves the
// blocks free). Walks every arena under its lock: look now and then, not on every free.
std::size_t heapKeptFreeBytes();

// Bounds the number of heaps the allocator makes for the process's threads to `count`. Each heap
// keeps what its threads freed for their own later use, so up to eight per core (the allocator's
// own bound) multiply what many threads' freed work leaves held: 63 agent searches at once held
// 300 MiB more at their height with a heap per thread than with one per core. Call once, before
// the threads start.
void boundThreadHeaps(std::size_t count);

// Makes every block of `bytes` or more a mapping of its own, handed back to the system as soon as it
// is freed. The allocator otherwise raises that size to the largest such block freed so far (up to
// 32 MiB), after which blocks as large come from the heaps and stay held there once freed. Any
// thread, any time; the process keeps it.
void mapLargeBlocksApart(std::size_t bytes);

// Makes the calling thread's heap big enough for about `bytes` of small allocations at once. A
// worker thread's heap otherwise grows a page at a time, and each growth changes the protection of
// a page of a process whose other threads run on other cores: thousands of records cost hundreds
// of such changes, each waiting for every core to drop its stale mappings.
void prepareHeapFor(std::size_t bytes);

}  // namespace sorvex
