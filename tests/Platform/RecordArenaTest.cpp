#include "SorvexCore/Platform/RecordArena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorvex {
namespace {

struct Piece {
  void* memory;
  std::size_t bytes;
};

std::uintptr_t blockOf(const void* piece) {
  return reinterpret_cast<std::uintptr_t>(piece) & ~(RecordArena::blockSize - 1);
}

// Whether the system has the block's first page mapped: mincore fails with ENOMEM where nothing is.
bool isMapped(std::uintptr_t block) {
  unsigned char resident = 0;
  if (::mincore(reinterpret_cast<void*>(block), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), &resident) == 0) {
    return true;
  }
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

void fill(const Piece& piece, unsigned char value) { std::memset(piece.memory, value, piece.bytes); }

bool holds(const Piece& piece, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(piece.memory);
  for (std::size_t index = 0; index < piece.bytes; ++index) {
    if (bytes[index] != value) return false;
  }
  return true;
}

TEST(RecordArenaTest, PiecesAreAlignedApartAndKeepTheirBytes) {
  RecordArena arena;
  std::vector<Piece> pieces;
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                  std::size_t{1000}, RecordArena::largestPiece, std::size_t{3}}) {
    void* memory = arena.carve(bytes);
    ASSERT_NE(memory, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << bytes;
    // A piece lies inside the block its address rounds down to.
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(memory) + bytes, blockOf(memory) + RecordArena::blockSize);
    pieces.push_back({memory, bytes});
  }
  for (std::size_t index = 0; index < pieces.size(); ++index) fill(pieces[index], static_cast<unsigned char>(index + 1));
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    EXPECT_TRUE(holds(pieces[index], static_cast<unsigned char>(index + 1))) << index;
    for (std::size_t other = index + 1; other < pieces.size(); ++other) {
      EXPECT_NE(pieces[index].memory, pieces[other].memory);
    }
  }
  for (const auto& piece : pieces) RecordArena::free(piece.memory, piece.bytes);
}

TEST(RecordArenaTest, APieceAboveTheLargestIsRefused) {
  RecordArena arena;
  EXPECT_EQ(arena.carve(RecordArena::largestPiece + 1), nullptr);
  EXPECT_EQ(arena.carve(RecordArena::blockSize), nullptr);
}

// The block is let go with the last of its holders, the arena or a piece, in every order, and
// pieces freed on another thread count as on the arena's: until then it stays whatever spare blocks
// go back to the system.
TEST(RecordArenaTest, ABlockIsLetGoWithItsLastHolder) {
  enum class Last { arena, pieceHere, pieceElsewhere };
  for (const Last last : {Last::arena, Last::pieceHere, Last::pieceElsewhere}) {
    SCOPED_TRACE(static_cast<int>(last));
    std::optional<RecordArena> arena(std::in_place);
    std::vector<Piece> pieces;
    for (std::size_t index = 0; index < 100; ++index) pieces.push_back({arena->carve(200), 200});
    const std::uintptr_t block = blockOf(pieces.front().memory);
    for (const auto& piece : pieces) {
      ASSERT_EQ(blockOf(piece.memory), block);
      fill(piece, 0x5a);
    }
    const Piece kept = pieces.back();
    pieces.pop_back();
    for (const auto& piece : pieces) RecordArena::free(piece.memory, piece.bytes);
    RecordArena::releaseSpareBlocks();
    EXPECT_TRUE(isMapped(block));
    if (last == Last::arena) {
      RecordArena::free(kept.memory, kept.bytes);
      RecordArena::releaseSpareBlocks();
      EXPECT_TRUE(isMapped(block));
      arena.reset();
    } else {
      arena.reset();
      RecordArena::releaseSpareBlocks();
      EXPECT_TRUE(isMapped(block));
      EXPECT_TRUE(holds(kept, 0x5a));
      if (last == Last::pieceHere) {
        RecordArena::free(kept.memory, kept.bytes);
      } else {
        std::thread([kept] { RecordArena::free(kept.memory, kept.bytes); }).join();
      }
    }
    RecordArena::releaseSpareBlocks();
    EXPECT_FALSE(isMapped(block));
  }
}

// A full block hands over to a new one; each then goes with its own pieces.
TEST(RecordArenaTest, AFullBlockStaysWhileItsPiecesAreHeld) {
  RecordArena arena;
  std::vector<Piece> first;
  void* memory = arena.carve(RecordArena::largestPiece);
  ASSERT_NE(memory, nullptr);
  const std::uintptr_t firstBlock = blockOf(memory);
  first.push_back({memory, RecordArena::largestPiece});
  Piece second{};
  for (;;) {
    memory = arena.carve(RecordArena::largestPiece);
    ASSERT_NE(memory, nullptr);
    if (blockOf(memory) != firstBlock) {
      second = {memory, RecordArena::largestPiece};
      break;
    }
    first.push_back({memory, RecordArena::largestPiece});
  }
  EXPECT_GE(first.size() * RecordArena::largestPiece, RecordArena::blockSize / 2);
  fill(second, 0x11);
  for (const auto& piece : first) fill(piece, 0x22);
  RecordArena::releaseSpareBlocks();
  EXPECT_TRUE(isMapped(firstBlock));
  for (const auto& piece : first) RecordArena::free(piece.memory, piece.bytes);
  // The arena carves from the second block now: the first has no holder left.
  RecordArena::releaseSpareBlocks();
  EXPECT_FALSE(isMapped(firstBlock));
  EXPECT_TRUE(isMapped(blockOf(second.memory)));
  EXPECT_TRUE(holds(second, 0x11));
  RecordArena::free(second.memory, second.bytes);
}

// Blocks let go serve the next arenas, up to `spareBlocks` of them; the rest go back at once.
TEST(RecordArenaTest, LetGoBlocksServeTheNextArenasUpToABound) {
  RecordArena::releaseSpareBlocks();
  std::vector<std::uintptr_t> blocks;
  {
    std::vector<std::unique_ptr<RecordArena>> arenas;
    std::vector<Piece> pieces;
    for (std::size_t index = 0; index < RecordArena::spareBlocks + 3; ++index) {
      arenas.push_back(std::make_unique<RecordArena>());
      pieces.push_back({arenas.back()->carve(64), 64});
      blocks.push_back(blockOf(pieces.back().memory));
    }
    for (const auto& piece : pieces) RecordArena::free(piece.memory, piece.bytes);
  }
  std::size_t mapped = 0;
  for (const auto block : blocks) mapped += isMapped(block) ? 1 : 0;
  EXPECT_EQ(mapped, RecordArena::spareBlocks);

  {
    RecordArena again;
    void* piece = again.carve(100);
    ASSERT_NE(piece, nullptr);
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), blockOf(piece)), blocks.end());
    std::memset(piece, 0x33, 100);
    RecordArena::free(piece, 100);
  }
  RecordArena::releaseSpareBlocks();
  for (const auto block : blocks) EXPECT_FALSE(isMapped(block));
}

}  // namespace
}  // namespace sorvex
