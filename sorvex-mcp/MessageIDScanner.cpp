#include "MessageIDScanner.h"

#include <utility>

namespace sorvex {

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
  for (char c : bytes) {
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
  std::vector<Message> messages = std::move(messages_);
  *this = MessageIDScanner();
  return messages;
}

}  // namespace sorvex
