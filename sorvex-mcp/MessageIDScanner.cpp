/*
 * Picks message ids out of a line with a small state machine that looks at one byte at a time and
 * builds no JSON tree. All state lives in members, so feed may be called with pieces cut anywhere,
 * even inside a string or an escape. Comparing depth_ with messageDepth_ tells a message's own
 * members from nested ones. finish hands over the messages completed so far and resets the state.
 */
#include "MessageIDScanner.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace sorvex {

namespace {

// The first quotation mark or backslash at or after `from` (the end when there is none), eight
// bytes at a time: a large text inside a string is passed over without looking at each byte.
std::size_t nextQuoteOrBackslash(std::string_view bytes, std::size_t from) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // The exclusive or turns a matching byte into 0, and the subtraction then sets its high bit:
  // 0x22 becomes 0x00, then 0xFF, which leaves 0x80. A borrow can mark a higher byte too, so the
  // result only says that the word has a match; the byte loop below finds where.
  auto holds = [](std::uint64_t word, unsigned char byte) {
    std::uint64_t x = word ^ (ones * byte);
    return (x - ones) & ~x & highs;
  };
  for (; from + 8 <= bytes.size(); from += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + from, 8);
    if (holds(word, '"') | holds(word, '\\')) break;
  }
  while (from < bytes.size() && bytes[from] != '"' && bytes[from] != '\\') ++from;
  return from;
}

}  // namespace

// Clearing the id first means that a repeated "id" member replaces the earlier one, even when its
// value is null or too long.
void MessageIDScanner::endID() {
  capturingID_ = false;
  current_.id.reset();
  if (!idTooLong_) {
    auto id = nlohmann::json::parse(idText_, nullptr, false);
    if (id.is_string() || id.is_number()) current_.id = std::move(id);
  }
  idText_.clear();
  idTooLong_ = false;
}

void MessageIDScanner::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Inside a value's text only its end and its escapes matter.
    if (inString_ && !escaped_ && !readingKey_ && !capturingID_) {
      i = nextQuoteOrBackslash(bytes, i);
      // The rest of this piece is string text, and the next call goes on inside the string.
      if (i == bytes.size()) break;
    }
    const char c = bytes[i];
    // A comma or brace ends the id only at the message's own depth and outside a string. In
    // {"id":[1,2]} the inner comma is at depth 2, not 1, and is captured.
    if (capturingID_ && !(depth_ == messageDepth_ && !inString_ && (c == ',' || c == '}'))) {
      if (idText_.size() < kMaxIDBytes) {
        idText_ += c;
      } else {
        idTooLong_ = true;
      }
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        readingKey_ = false;
        continue;
      }
      // Keeps up to nine bytes, enough to tell a longer key from "id" and "method" without storing
      // all of it.
      if (readingKey_ && key_.size() <= kMaxKeyBytes) key_ += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (methodValueNext_) {
      methodValueNext_ = false;
      if (c == '"') current_.hasMethod = true;
    }
    switch (c) {
      case '"':
        inString_ = true;
        if (depth_ == messageDepth_ && expectKey_) {
          expectKey_ = false;
          readingKey_ = true;
          key_.clear();
        }
        break;
      case '{':
        ++depth_;
        if (messageDepth_ == 0 && depth_ == 1) messageDepth_ = 1;
        if (depth_ == messageDepth_) {
          current_ = {};
          expectKey_ = true;
        }
        break;
      case '[':
        ++depth_;
        if (messageDepth_ == 0 && depth_ == 1) messageDepth_ = 2;
        break;
      case '}':
      case ']':
        if (depth_ == messageDepth_ && c == '}') {
          // An id that is the last member has no comma after it, so the brace ends it.
          if (capturingID_) endID();
          messages_.push_back(std::move(current_));
          current_ = {};
          expectKey_ = false;
        }
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (depth_ == messageDepth_) {
          if (capturingID_) endID();
          expectKey_ = true;
        }
        break;
      case ':':
        if (depth_ == messageDepth_) {
          if (key_ == "id") {
            capturingID_ = true;
            idText_.clear();
          } else if (key_ == "method") {
            methodValueNext_ = true;
          }
          key_.clear();
        }
        break;
      default:
        break;
    }
  }
}

std::vector<MessageIDScanner::Message> MessageIDScanner::finish() {
  // Taken out before the reset, which also drops a message left unfinished.
  std::vector<Message> messages = std::move(messages_);
  *this = MessageIDScanner();
  return messages;
}

}  // namespace sorvex
