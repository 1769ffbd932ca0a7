#include "SorvexCore/Search/LineSieve.h"

#include <bit>
#include <bitset>
#include <limits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sorvex {

namespace {

using ByteClass = std::bitset<128>;

struct Link {
  ByteClass bytes;
  bool repeats;  // any number of bytes from the class, none included
};

constexpr std::size_t kMaxLinks = 63;

bool isPunctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

void addDigits(ByteClass& bytes) {
  for (char c = '0'; c <= '9'; ++c) bytes.set(static_cast<std::size_t>(c));
}

void addWord(ByteClass& bytes) {
  addDigits(bytes);
  for (char c = 'a'; c <= 'z'; ++c) bytes.set(static_cast<std::size_t>(c)).set(static_cast<std::size_t>(c - 32));
  bytes.set('_');
}

// One character of a class that may bound a range: a plain printable character or an escaped
// punctuation mark. Blanks are refused: whether a class reads them is not ours to guess.
std::optional<char> classCharacter(std::string_view source, std::size_t& at) {
  if (at >= source.size()) return std::nullopt;
  const char c = source[at];
  if (c == '\\') {
    if (at + 1 >= source.size() || !isPunctuation(source[at + 1])) return std::nullopt;
    at += 2;
    return source[at - 1];
  }
  if (!isPunctuation(c) && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
    return std::nullopt;
  }
  if (c == '[') return std::nullopt;  // a nested set
  ++at;
  return c;
}

// A class "[...]" from just behind its "[" to just behind its "]"; nothing when it is negated,
// nested, combined with set operators, or holds anything but ASCII characters, ranges, \d and \w.
std::optional<ByteClass> readClass(std::string_view source, std::size_t& at) {
  if (at >= source.size() || source[at] == '^' || source[at] == ']') return std::nullopt;
  ByteClass bytes;
  while (at < source.size() && source[at] != ']') {
    const std::string_view rest = source.substr(at);
    if (rest.starts_with("&&") || rest.starts_with("--")) return std::nullopt;
    if (rest.starts_with("\\d") || rest.starts_with("\\w")) {
      if (rest[1] == 'd') addDigits(bytes);
      else addWord(bytes);
      at += 2;
      if (at < source.size() && source[at] == '-' && at + 1 < source.size() && source[at + 1] != ']') return std::nullopt;
      continue;
    }
    const auto low = classCharacter(source, at);
    if (!low) return std::nullopt;
    char high = *low;
    if (at + 1 < source.size() && source[at] == '-' && source[at + 1] != ']') {
      ++at;
      const auto end = classCharacter(source, at);
      if (!end || *end < *low) return std::nullopt;
      high = *end;
    }
    for (int c = *low; c <= high; ++c) bytes.set(static_cast<std::size_t>(c));
  }
  if (at >= source.size()) return std::nullopt;
  ++at;
  return bytes;
}

// A quantifier at `at`, if any, as its least and most repeats; moves past it and its lazy or
// possessive mark (both only match less).
std::optional<std::pair<std::int64_t, std::int64_t>> readQuantifier(std::string_view source, std::size_t& at,
                                                                   bool& malformed) {
  constexpr std::int64_t many = std::numeric_limits<std::int64_t>::max();
  if (at >= source.size()) return std::nullopt;
  std::pair<std::int64_t, std::int64_t> bounds;
  switch (source[at]) {
    case '*': bounds = {0, many}; ++at; break;
    case '+': bounds = {1, many}; ++at; break;
    case '?': bounds = {0, 1}; ++at; break;
    case '{': {
      auto number = [&](std::int64_t& value) {
        const std::size_t from = at;
        value = 0;
        while (at < source.size() && source[at] >= '0' && source[at] <= '9') {
          value = std::min<std::int64_t>(value * 10 + (source[at] - '0'), 1 << 20);
          ++at;
        }
        return at > from;
      };
      ++at;
      if (!number(bounds.first)) {
        malformed = true;
        return std::nullopt;
      }
      bounds.second = bounds.first;
      if (at < source.size() && source[at] == ',') {
        ++at;
        if (!number(bounds.second)) bounds.second = many;
      }
      if (at >= source.size() || source[at] != '}') {
        malformed = true;
        return std::nullopt;
      }
      ++at;
      break;
    }
    default: return std::nullopt;
  }
  if (at < source.size() && (source[at] == '?' || source[at] == '+')) ++at;
  return bounds;
}

}  // namespace

std::optional<LineSieve> LineSieve::make(std::string_view source, bool caseSensitive,
                                         std::optional<std::uint8_t> foundBy) {
  std::vector<Link> chain;
  for (std::size_t at = 0; at < source.size();) {
    const char c = source[at];
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    std::optional<ByteClass> bytes;  // nothing: a zero-width assertion
    if (c == '^' || c == '$') {
      ++at;
    } else if (c == '\\') {
      if (at + 1 >= source.size()) return std::nullopt;
      const char e = source[at + 1];
      at += 2;
      if (e == 'b' || e == 'B') {
      } else if (e == 'd') {
        addDigits(bytes.emplace());
      } else if (e == 'w') {
        addWord(bytes.emplace());
      } else if (isPunctuation(e)) {
        bytes.emplace().set(static_cast<std::size_t>(e));
      } else {
        return std::nullopt;
      }
    } else if (c == '[') {
      ++at;
      bytes = readClass(source, at);
      if (!bytes) return std::nullopt;
    } else if (c == '.') {
      bytes.emplace().set();
      bytes->reset('\n');
      ++at;
    } else if (c == '(' || c == ')' || c == '|' || c == '*' || c == '+' || c == '?' || c == '{') {
      return std::nullopt;
    } else {
      bytes.emplace().set(static_cast<std::size_t>(c));
      ++at;
    }
    bool malformed = false;
    const auto bounds = readQuantifier(source, at, malformed);
    if (malformed || (bounds && !bytes)) return std::nullopt;
    if (!bytes) continue;
    if (!caseSensitive) {
      for (std::size_t b = 'a'; b <= 'z'; ++b) {
        if ((*bytes)[b] || (*bytes)[b - 32]) bytes->set(b).set(b - 32);
      }
    }
    const auto [least, most] = bounds.value_or(std::pair<std::int64_t, std::int64_t>{1, 1});
    for (std::int64_t i = 0; i < least && chain.size() < kMaxLinks; ++i) chain.push_back({*bytes, false});
    if (most > least && chain.size() < kMaxLinks) {
      // Two repeating links in a row read as one of both classes: looser, and one step apart.
      if (!chain.empty() && chain.back().repeats) chain.back().bytes |= *bytes;
      else chain.push_back({*bytes, true});
    }
  }
  // Repeats at either end do not constrain a line.
  while (!chain.empty() && chain.back().repeats) chain.pop_back();
  std::size_t first = 0;
  while (first < chain.size() && chain[first].repeats) ++first;
  if (first == chain.size()) return std::nullopt;

  LineSieve sieve;
  // The anchor: the needed class of fewest ranges, then of fewest bytes; at most four ranges,
  // else every byte. The check: the same among the other needed classes (those without the
  // caller's byte), at most four ranges, else none.
  auto rangesOf = [](const ByteClass& bytes) {
    std::size_t ranges = 0;
    for (std::size_t b = 0; b < 128; ++b) ranges += bytes[b] && (b == 0 || !bytes[b - 1]) ? 1 : 0;
    return ranges;
  };
  auto narrowest = [&](auto&& eligible) {
    const Link* best = nullptr;
    for (std::size_t i = first; i < chain.size(); ++i) {
      if (chain[i].repeats || !eligible(chain[i])) continue;
      if (!best || std::pair(rangesOf(chain[i].bytes), chain[i].bytes.count()) <
                       std::pair(rangesOf(best->bytes), best->bytes.count())) {
        best = &chain[i];
      }
    }
    return best;
  };
  auto fill = [&](Ranges& ranges, const ByteClass& bytes) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (b < 128 && !bytes[b]) continue;
      ranges.bytes[b] = true;
      if (b == 0 || b == 0x80 || !ranges.bytes[b - 1]) {
        ranges.ranges[static_cast<std::size_t>(ranges.count++)].first = static_cast<std::uint8_t>(b);
      }
      ranges.ranges[static_cast<std::size_t>(ranges.count - 1)].second = static_cast<std::uint8_t>(b);
    }
  };
  const Link* anchor = narrowest([](const Link&) { return true; });
  if (rangesOf(anchor->bytes) > 4) {
    sieve.anchor_.bytes.fill(true);
    sieve.anchor_.ranges[0] = {0x00, 0xFF};
    sieve.anchor_.count = 1;
  } else {
    fill(sieve.anchor_, anchor->bytes);
  }
  const ByteClass& found = anchor->bytes;
  const Link* check = narrowest([&](const Link& link) {
    return foundBy ? *foundBy >= 0x80 || !link.bytes[*foundBy] : link.bytes != found;
  });
  if (check && rangesOf(check->bytes) <= 4) fill(sieve.check_, check->bytes);

  std::uint64_t bit = 1;
  for (std::size_t i = first; i < chain.size(); ++i, bit <<= 1) {
    for (std::size_t b = 0; b < 128; ++b) {
      if (chain[i].bytes[b]) sieve.links_[b] |= bit;
    }
    if (chain[i].repeats) sieve.repeats_ |= bit;
  }
  sieve.done_ = bit;
  return sieve;
}

bool LineSieve::mayMatch(const std::uint8_t* bytes, std::int64_t count) const {
  if (check_.count > 0 && check_.firstIn(bytes, 0, count) == count) return false;
  // The set of links reached: bit i, the links before link i have taken the bytes so far.
  std::uint64_t reached = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    if (byte >= 0x80) return true;
    reached |= 1;
    // No two repeating links are adjacent, so one step passes over any that take nothing.
    reached |= (reached & repeats_) << 1;
    const std::uint64_t takes = reached & links_[byte];
    reached = ((takes & ~repeats_) << 1) | (takes & repeats_);
    if (reached & done_) return true;
  }
  return false;
}

std::int64_t LineSieve::nextAnchor(const std::uint8_t* bytes, std::int64_t from, std::int64_t to) const {
  return anchor_.firstIn(bytes, from, to);
}

std::int64_t LineSieve::Ranges::firstIn(const std::uint8_t* data, std::int64_t from, std::int64_t to) const {
#ifdef __SSE2__
  // A byte b lies in [low, high] when b - low, unsigned, is at most high - low.
  __m128i lows[5], spans[5];
  for (int r = 0; r < count; ++r) {
    const auto [low, high] = ranges[static_cast<std::size_t>(r)];
    lows[r] = _mm_set1_epi8(static_cast<char>(low));
    spans[r] = _mm_set1_epi8(static_cast<char>(high - low));
  }
  for (; from + 16 <= to; from += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    __m128i in = _mm_setzero_si128();
    for (int r = 0; r < count; ++r) {
      const __m128i shifted = _mm_sub_epi8(chunk, lows[r]);
      in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(shifted, spans[r]), shifted));
    }
    if (const int mask = _mm_movemask_epi8(in); mask != 0) return from + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  for (; from < to; ++from) {
    if (bytes[data[from]]) return from;
  }
  return to;
}

}  // namespace sorvex
