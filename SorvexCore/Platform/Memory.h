#pragma once

namespace sorvex {

// Hands the heap's free pages back to the system. The allocator keeps what a large piece of work
// freed (tens of megabytes after a big listing) for later use, which an idle process should not
// hold; call it after such a release, off the main thread: it walks every arena.
void returnFreeMemoryToSystem();

}  // namespace sorvex
