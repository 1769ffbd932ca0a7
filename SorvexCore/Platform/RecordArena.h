#pragma once

#include <cstddef>

namespace sorvex {

// Memory for the small records a piece of work makes by the thousand and lets go of mostly
// together, such as a listing's: carved in order from blocks of 2 MiB that the system may back with
// one huge page each, so that the records cost a page fault per block, not one per 4 KiB (each
// first touch of a page costs tens of microseconds on some virtual machines). A block goes back to
// the next arena when the last piece carved from it is freed (a few are kept, the rest go back to
// the system): a piece kept longer keeps its block, so what kept pieces hold is at most what the
// work that made them took.
//
// One arena serves one thread at a time; its pieces may be freed on any thread, after the arena.
class RecordArena {
 public:
  static constexpr std::size_t blockSize = std::size_t{2} << 20;
  // The largest piece carved: a larger record comes from the heap.
  static constexpr std::size_t largestPiece = 64 * 1024;
  // The most blocks kept for reuse once their pieces are all freed: about what a listing has in
  // flight, the chunks waiting for their consumer and the one being built.
  static constexpr std::size_t spareBlocks = 8;

  RecordArena() = default;
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;
  // The open block goes once its pieces are freed.
  ~RecordArena();

  // `bytes` aligned as operator new aligns, from the open block or a new one; none when `bytes` is
  // above `largestPiece` or no block can be mapped.
  void* carve(std::size_t bytes) noexcept;

  // Frees a piece of `bytes` that `carve` returned, on any thread.
  static void free(void* piece, std::size_t bytes) noexcept;

  // Hands the blocks kept for reuse back to the system.
  static void releaseSpareBlocks();

  // A whole block, for what a piece of work reads and writes over and over while it runs (a
  // listing's read buffer): a kept one when there is, so that the work touches no fresh page, else
  // a new one that one huge page may back. Its bytes are left as they were. None when no block can
  // be mapped. `giveBlock` takes it back for reuse.
  static void* takeBlock() noexcept;
  static void giveBlock(void* block) noexcept;

 private:
  struct Block;
  // Lets go of the open block, which goes at once when none of its pieces is still held.
  void close() noexcept;

  Block* block_ = nullptr;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  // Pieces carved from the open block, counted here and handed to the block when it is closed.
  std::size_t carved_ = 0;
};

}  // namespace sorvex
