#include "SorvexCore/Platform/Memory.h"

#include <malloc.h>

#include <array>
#include <cstdlib>

#include "SorvexCore/Platform/RecordArena.h"

namespace sorvex {

void returnFreeMemoryToSystem() {
  malloc_trim(0);
  RecordArena::releaseSpareBlocks();
}

std::size_t heapKeptFreeBytes() { return mallinfo2().fordblks; }

void boundThreadHeaps(std::size_t count) { mallopt(M_ARENA_MAX, static_cast<int>(count)); }

void mapLargeBlocksApart(std::size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void prepareHeapFor(std::size_t bytes) {
  // Pieces below the size the allocator maps on their own, so they come from this thread's heap,
  // which keeps the grown protection when they are freed.
  constexpr std::size_t kPiece = 120 * 1024;
  // A need of a few pieces costs a few growths at most.
  if (bytes < 4 * kPiece) return;
  std::array<void*, 256> pieces;
  std::size_t count = 0;
  while (count < pieces.size() && count * kPiece < bytes) {
    void* piece = std::malloc(kPiece);
    if (!piece) break;
    // Kept from the optimizer, which may drop an allocation that is freed unused.
    asm volatile("" : : "r"(piece) : "memory");
    pieces[count++] = piece;
  }
  // Freed oldest first: only the last one meets the top of the heap, so it is trimmed once.
  for (std::size_t index = 0; index < count; ++index) std::free(pieces[index]);
}

}  // namespace sorvex
