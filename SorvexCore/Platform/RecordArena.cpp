#include "SorvexCore/Platform/RecordArena.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace sorvex {

struct RecordArena::Block {
  // While an arena carves from the block: `kOpen` less the pieces freed so far. Closing subtracts
  // `kOpen` less the pieces carved, which leaves the pieces still held: no count per piece carved.
  static constexpr std::size_t kOpen = std::size_t{1} << 62;
  std::atomic<std::size_t> holders{kOpen};
};

namespace {

constexpr std::size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

constexpr std::size_t rounded(std::size_t bytes) { return (bytes + kAlignment - 1) & ~(kAlignment - 1); }

// Pieces are found in their block by rounding their address down, so a block starts on a multiple
// of its size; that is also where a huge page may back it.
void* mapBlock() {
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  constexpr std::size_t kSize = RecordArena::blockSize;
  void* mapped = ::mmap(nullptr, kSize, kProtection, kFlags, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  if (start % kSize != 0) {
    // Twice the size holds an aligned block; the rest goes back.
    ::munmap(mapped, kSize);
    mapped = ::mmap(nullptr, 2 * kSize, kProtection, kFlags, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kSize - 1) & ~(kSize - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (aligned + kSize < start + 2 * kSize) {
      ::munmap(reinterpret_cast<void*>(aligned + kSize), start + 2 * kSize - aligned - kSize);
    }
    start = aligned;
  }
  // Advice only: where huge pages are off, the block is paged as any memory is.
  ::madvise(reinterpret_cast<void*>(start), kSize, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

// Blocks whose pieces are all freed, kept for the next records: a listing let go chunk by chunk as
// it arrives, or the next folder's, reuses them instead of having the system clear fresh ones.
class SpareBlocks {
 public:
  static SpareBlocks& shared() {
    static auto* spares = new SpareBlocks;
    return *spares;
  }

  void* take() {
    void* block = nullptr;
    {
      std::lock_guard guard(lock_);
      if (count_ > 0) block = blocks_[--count_];
    }
    if (!block) {
      block = mapBlock();
      if (!block) return nullptr;
      poison(block);
    }
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker looks for pointers only in the heap it knows: the records here point into it.
    __lsan_register_root_region(block, RecordArena::blockSize);
#endif
    return block;
  }

  void give(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(block, RecordArena::blockSize);
#endif
    poison(block);
    {
      std::lock_guard guard(lock_);
      if (count_ < blocks_.size()) {
        blocks_[count_++] = block;
        return;
      }
    }
    unmap(block);
  }

  void release() {
    std::array<void*, kKept> blocks;
    std::size_t count = 0;
    {
      std::lock_guard guard(lock_);
      blocks = blocks_;
      count = std::exchange(count_, 0);
    }
    for (std::size_t index = 0; index < count; ++index) unmap(blocks[index]);
  }

 private:
  // A block no piece of which is held reads as freed memory to the address checker, and as
  // ordinary memory again once it goes back to the system.
  static void poison([[maybe_unused]] void* block) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block, RecordArena::blockSize);
#endif
  }
  static void unmap(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, RecordArena::blockSize);
#endif
    ::munmap(block, RecordArena::blockSize);
  }

  static constexpr std::size_t kKept = RecordArena::spareBlocks;
  std::mutex lock_;
  std::array<void*, kKept> blocks_{};
  std::size_t count_ = 0;
};

}  // namespace

RecordArena::~RecordArena() { close(); }

void* RecordArena::carve(std::size_t bytes) noexcept {
  if (bytes > largestPiece) return nullptr;
  // Never empty: an empty piece at a block's end would round down into the next block.
  const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
  if (static_cast<std::size_t>(end_ - next_) < size) {
    void* mapped = SpareBlocks::shared().take();
    if (!mapped) return nullptr;
    close();
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(mapped, sizeof(Block));
#endif
    block_ = new (mapped) Block;
    next_ = static_cast<std::byte*>(mapped) + rounded(sizeof(Block));
    end_ = static_cast<std::byte*>(mapped) + blockSize;
  }
  void* piece = next_;
  next_ += size;
  ++carved_;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(piece, bytes);
#endif
  return piece;
}

void RecordArena::free(void* piece, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(piece, bytes);
#endif
  auto* block = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(piece) & ~(blockSize - 1));
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) SpareBlocks::shared().give(block);
}

void RecordArena::close() noexcept {
  if (!block_) return;
  const std::size_t letGo = Block::kOpen - carved_;
  if (block_->holders.fetch_sub(letGo, std::memory_order_acq_rel) == letGo) SpareBlocks::shared().give(block_);
  block_ = nullptr;
  next_ = end_ = nullptr;
  carved_ = 0;
}

void RecordArena::releaseSpareBlocks() { SpareBlocks::shared().release(); }

void* RecordArena::takeBlock() noexcept {
  void* block = SpareBlocks::shared().take();
#if defined(__SANITIZE_ADDRESS__)
  if (block) ASAN_UNPOISON_MEMORY_REGION(block, blockSize);
#endif
  return block;
}

void RecordArena::giveBlock(void* block) noexcept {
  if (block) SpareBlocks::shared().give(block);
}

}  // namespace sorvex
