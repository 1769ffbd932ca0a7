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
  // `foundBy`: the byte the caller finds lines by, when not by the anchor (a literal's); lines
  // are first checked for a needed class without it, a vector at a time.
  static std::optional<LineSieve> make(std::string_view source, bool caseSensitive,
                                       std::optional<std::uint8_t> foundBy = std::nullopt);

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
  // A class of bytes as at most five ranges, the last one 0x80-0xFF, and as a table.
  struct Ranges {
    std::array<std::pair<std::uint8_t, std::uint8_t>, 5> ranges{};
    int count = 0;
    std::array<bool, 256> bytes{};

    std::int64_t firstIn(const std::uint8_t* bytes, std::int64_t from, std::int64_t to) const;
  };

  Ranges anchor_;
  // A second needed class that lines found by the anchor or the caller's byte must hold; none
  // (count 0) when there is no narrow one.
  Ranges check_;
};

}  // namespace sorvex
