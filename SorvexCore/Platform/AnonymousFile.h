#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// A file without a name in the per-user temporary folder (O_TMPFILE, else a random name removed at
// once): nothing else can open it, and it is gone when it is closed, whatever ends the process.
// For bytes that would otherwise have to stay in memory.
class AnonymousFile {
 public:
  static std::expected<AnonymousFile, SystemError> create();

  AnonymousFile(AnonymousFile&&) noexcept = default;
  AnonymousFile& operator=(AnonymousFile&&) noexcept = default;

  // Positioned writes and reads; a read stops early only at the end of the file.
  std::expected<void, SystemError> write(std::string_view bytes, std::uint64_t offset) const;
  std::expected<std::size_t, SystemError> read(std::span<char> into, std::uint64_t offset) const;
  std::expected<void, SystemError> truncate(std::uint64_t size) const;
  // Gives the room of a range back to the file system and leaves a hole (a file system without
  // holes keeps the room until truncate).
  void release(std::uint64_t offset, std::uint64_t length) const;

 private:
  explicit AnonymousFile(int fd) : fd_(fd) {}
  OwnedFD fd_;
};

}  // namespace sorvex
