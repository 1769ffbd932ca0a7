#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvex {

// Which process made a file, written into the file's name or content: the machine, its boot, the
// process id namespace, the process id and the process's start time. It tells whether that maker
// still runs without asking a lock, which some file systems refuse and others grant to everyone.
// The text is five lowercase hexadecimal fields joined by "-", a form no person types by chance.
struct OwnerMark {
  std::uint64_t machine = 0;      // leading bits of the machine id
  std::uint64_t boot = 0;         // leading bits of the boot id
  std::uint64_t namespaceId = 0;  // inode of the process id namespace
  std::uint64_t pid = 0;
  std::uint64_t started = 0;  // clock ticks after boot, as /proc gives them

  // This process: taken anew after a fork, so a child never carries its parent's mark.
  static OwnerMark current();
  // A mark's text, exactly; anything else is none.
  static std::optional<OwnerMark> parse(std::string_view text);
  std::string text() const;

  enum class Liveness {
    alive,
    dead,     // gone, or of an earlier boot of this machine
    unknown,  // of another machine or process id namespace, or /proc could not tell
  };
  Liveness liveness() const;

  bool operator==(const OwnerMark&) const = default;
};

}  // namespace sorvex
