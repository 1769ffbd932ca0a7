#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace sorvex {

// Rules out lines of plain ASCII that no match of a regular expression can lie in, without the
// expression library: most lines of most files, read byte by byte instead of converted to UTF-16.
// It reads an expression that is a sequence of characters, classes and "." (each perhaps repeated)
// as a chain of byte classes, looser than the expression (more repeats, no boundaries or anchors),
// so a line it rules out never holds a match; any line it keeps goes to the expression.
class LineSieve {
 public:
  // Nothing for an expression it cannot read that way (groups, alternatives, Unicode classes,
  // non-ASCII text, ...). `source` is the expression as given, without a whole-word wrapping.
  static std::optional<LineSieve> make(std::string_view source, bool caseSensitive);

  // False only when the bytes (one line, without its line feed) hold no match. A byte from 0x80
  // may be part of a character the classes do not describe: such a line may always match.
  bool mayMatch(const std::uint8_t* bytes, std::int64_t count) const;

  // The first position of [from, to) holding a byte every match holds one of (the narrowest
  // class the chain needs once) or a byte from 0x80; `to` when there is none.
  std::int64_t nextAnchor(const std::uint8_t* bytes, std::int64_t from, std::int64_t to) const;

 private:
  LineSieve() = default;

  // Per ASCII byte, the links whose class holds it; bit n (the link count) is a whole match.
  std::array<std::uint64_t, 128> links_{};
  std::uint64_t repeats_ = 0;  // links that take any number of bytes, none included
  std::uint64_t done_ = 0;
  // The anchor class as ranges of bytes, the last one 0x80-0xFF.
  std::array<std::pair<std::uint8_t, std::uint8_t>, 5> anchor_{};
  int anchorRanges_ = 0;
  std::array<bool, 256> anchorBytes_{};
};

}  // namespace sorvex
