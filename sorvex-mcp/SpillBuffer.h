#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/AnonymousFile.h"

namespace sorvex {

// Bytes appended in order and read back by position. The first `memoryBytes` stay in memory and
// the rest go to an anonymous file, so that what the relay must remember of a line of any length
// costs it a fixed amount of memory. Appends reach the file a piece at a time: records of a few
// bytes each would otherwise cost a write each. When no file can be had, everything stays in
// memory: what is read back is still right, only the bound is lost.
class SpillBuffer {
 public:
  static constexpr std::size_t pieceBytes = 65'536;

  explicit SpillBuffer(std::size_t memoryBytes) : memoryBytes_(memoryBytes) {}

  std::uint64_t size() const { return size_; }
  // Where the bytes went.
  std::uint64_t append(std::string_view bytes);
  // Hands [offset, offset + length) to `piece` in pieces of at most pieceBytes; the views live
  // for the call.
  void read(std::uint64_t offset, std::uint64_t length, const std::function<void(std::string_view)>& piece) const;
  std::string read(std::uint64_t offset, std::uint64_t length) const;
  // Copies up to `length` bytes from `offset` into `into`; how many there were.
  std::size_t copy(std::uint64_t offset, char* into, std::size_t length) const;
  // Writes over bytes already appended, [offset, offset + bytes.size()).
  void overwrite(std::uint64_t offset, std::string_view bytes);
  // Keeps the first `size` bytes only.
  void truncate(std::uint64_t size);
  void clear() { truncate(0); }
  // The file's room for a range that is no longer read (memory is given back by truncate only).
  void release(std::uint64_t offset, std::uint64_t length);

  // Reads from a position on, in order, a window at a time.
  class Cursor {
   public:
    Cursor(const SpillBuffer& buffer, std::uint64_t offset) : buffer_(buffer), offset_(offset) {}
    // The next `length` bytes; false (and `into` as it was) past the end.
    bool take(char* into, std::size_t length);
    bool atEnd() const { return offset_ >= buffer_.size(); }

   private:
    const SpillBuffer& buffer_;
    std::uint64_t offset_;
    std::string window_;
    std::uint64_t windowStart_ = 0;
  };

 private:
  // Bytes at `offset` on, as many as one look gives (at most `length`).
  std::string_view look(std::uint64_t offset, std::uint64_t length, std::string& scratch) const;
  bool spills() const { return file_.has_value(); }
  void writePending();

  const std::size_t memoryBytes_;
  std::string memory_;  // [0, memory_.size()); everything when there is no file
  std::optional<AnonymousFile> file_;  // [memoryBytes_, size_) at offset − memoryBytes_
  std::string pending_;  // [pendingStart_, size_): appended, not yet written to the file
  std::uint64_t pendingStart_ = 0;
  bool fileRefused_ = false;
  std::uint64_t size_ = 0;
};

}  // namespace sorvex
