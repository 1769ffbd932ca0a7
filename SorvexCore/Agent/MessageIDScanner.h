#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

// Finds the ids of the JSON-RPC messages on one line while its bytes stream past, without
// holding the line: the members "id" and "method" of a top-level object, or of each object in a
// top-level array (a batch). One pass over the bytes, so lines of any length cost no memory, and
// a scanner that is reset and used again allocates nothing for short ids. It does not check that
// the line is valid JSON.
class MessageIDScanner {
 public:
  struct Message {
    std::string id;      // the id's JSON text as sent, blanks around it removed; empty when absent or too long
    std::size_t idOffset = 0;  // where that text starts, counted from the first byte fed after reset()
    std::string method;  // the method's JSON text, quotes included, when short; empty otherwise
    bool hasMethod = false;  // a string "method": a request or a notification

    bool hasID() const { return !id.empty() && id != "null"; }
    bool isRequest() const { return hasMethod && hasID(); }
    bool isAnswer() const { return !hasMethod && hasID(); }
  };

  static constexpr std::size_t maxIDBytes = 4096;
  static constexpr std::size_t maxMethodBytes = 64;

  void feed(std::string_view bytes);
  // The messages of the line fed so far, valid until the next reset().
  std::span<const Message> messages() const { return {messages_.data(), count_}; }
  // Ready for the next line; the room taken so far is kept.
  void reset();

  // Whether the line is one object (not a batch).
  bool isObjectLine() const { return messageDepth_ == 1; }

 private:
  static constexpr std::size_t kMaxKeyBytes = 8;
  enum class Capture { none, id, method };

  Message& current() { return messages_[count_]; }
  void beginMessage();
  void endCapture();

  int depth_ = 0;
  int messageDepth_ = 0;  // 1 for an object line, 2 for a batch; 0 before the first bracket
  bool inString_ = false;
  bool escaped_ = false;
  bool expectKey_ = false;
  bool readingKey_ = false;
  bool inMessage_ = false;
  Capture capture_ = Capture::none;
  std::size_t fed_ = 0;  // bytes fed since reset()
  std::size_t captureOffset_ = 0;
  bool captureTooLong_ = false;
  std::string key_;
  std::string captured_;
  std::vector<Message> messages_;  // slots [0, count_) are this line's; the one at count_ is being read
  std::size_t count_ = 0;
};

namespace messageidscanner {

// The first quotation mark or backslash at or after `from` (the end when there is none), eight
// bytes at a time: a large text inside a string is passed over without looking at each byte.
inline std::size_t nextQuoteOrBackslash(std::string_view bytes, std::size_t from) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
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

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace messageidscanner

inline void MessageIDScanner::reset() {
  depth_ = 0;
  messageDepth_ = 0;
  inString_ = escaped_ = expectKey_ = readingKey_ = inMessage_ = captureTooLong_ = false;
  capture_ = Capture::none;
  fed_ = 0;
  key_.clear();
  captured_.clear();
  count_ = 0;
}

inline void MessageIDScanner::beginMessage() {
  if (messages_.size() <= count_) messages_.emplace_back();
  Message& message = current();
  message.id.clear();
  message.method.clear();
  message.hasMethod = false;
  inMessage_ = true;
}

inline void MessageIDScanner::endCapture() {
  while (!captured_.empty() && messageidscanner::isBlank(captured_.back())) captured_.pop_back();
  Message& message = current();
  if (capture_ == Capture::id) {
    if (captureTooLong_) {
      message.id.clear();
    } else {
      message.id.swap(captured_);
      message.idOffset = captureOffset_;
    }
  } else {
    message.hasMethod = !captured_.empty() && captured_.front() == '"';
    if (!captureTooLong_) message.method.swap(captured_);
  }
  captured_.clear();
  capture_ = Capture::none;
  captureTooLong_ = false;
}

inline void MessageIDScanner::feed(std::string_view bytes) {
  const std::size_t fed = fed_;
  fed_ += bytes.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Inside a value's text only its end and its escapes matter.
    if (inString_ && !escaped_ && !readingKey_ && capture_ == Capture::none) {
      i = messageidscanner::nextQuoteOrBackslash(bytes, i);
      if (i == bytes.size()) break;
    }
    const char c = bytes[i];
    if (capture_ != Capture::none && !(depth_ == messageDepth_ && !inString_ && (c == ',' || c == '}'))) {
      const std::size_t limit = capture_ == Capture::id ? maxIDBytes : maxMethodBytes;
      if (captured_.size() < limit) {
        if (captured_.empty() && !messageidscanner::isBlank(c)) captureOffset_ = fed + i;
        if (!captured_.empty() || !messageidscanner::isBlank(c)) captured_ += c;
      } else {
        captureTooLong_ = true;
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
      if (readingKey_ && key_.size() <= kMaxKeyBytes) key_ += c;
      continue;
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
          beginMessage();
          expectKey_ = true;
        }
        break;
      case '[':
        ++depth_;
        if (messageDepth_ == 0 && depth_ == 1) messageDepth_ = 2;
        break;
      case '}':
      case ']':
        if (depth_ == messageDepth_ && c == '}' && inMessage_) {
          if (capture_ != Capture::none) endCapture();
          ++count_;
          inMessage_ = false;
          expectKey_ = false;
        }
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (depth_ == messageDepth_ && inMessage_) {
          if (capture_ != Capture::none) endCapture();
          expectKey_ = true;
        }
        break;
      case ':':
        if (depth_ == messageDepth_ && inMessage_) {
          if (key_ == "id") {
            capture_ = Capture::id;
          } else if (key_ == "method") {
            capture_ = Capture::method;
          }
          captured_.clear();
          key_.clear();
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace sorvex
