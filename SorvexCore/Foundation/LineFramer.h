#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sorvex {

// Cuts a byte stream into lines at line feeds ("\n"), in one pass over the bytes however they are
// split into chunks. An unterminated line may hold at most `maxLineBytes`; when more is waiting
// without a line feed, the waiting bytes are thrown away and the caller is told.
class LineFramer {
 public:
  explicit LineFramer(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Appends a chunk and hands every complete line (without its "\n") to `onLine`, in order.
  // Returns false when the unterminated rest then exceeds the limit (it has been discarded; the
  // next bytes start a new line). A complete line longer than the limit that arrives with its
  // line feed in the same chunk is handed over all the same.
  bool append(std::string_view chunk, const std::function<void(std::string_view line)>& onLine);

  // The bytes of the unterminated line so far.
  std::size_t pendingBytes() const { return buffer_.size(); }
  std::size_t maxLineBytes() const { return maxLineBytes_; }
  void setMaxLineBytes(std::size_t bytes) { maxLineBytes_ = bytes; }

 private:
  std::size_t maxLineBytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes at the front of buffer_ known to hold no line feed
};

}  // namespace sorvex
