#include "SorvexCore/Foundation/LineFramer.h"

namespace sorvex {

bool LineFramer::append(std::string_view chunk, const std::function<void(std::string_view)>& onLine) {
  buffer_.append(chunk);
  // The search resumes where the last one ended, so each byte is looked at once; the consumed
  // lines leave the buffer in one move.
  std::size_t lineStart = 0;
  for (std::size_t feed = buffer_.find('\n', scanned_); feed != std::string::npos;
       feed = buffer_.find('\n', lineStart)) {
    onLine(std::string_view(buffer_).substr(lineStart, feed - lineStart));
    lineStart = feed + 1;
  }
  if (lineStart > 0) buffer_.erase(0, lineStart);
  scanned_ = buffer_.size();
  if (buffer_.size() <= maxLineBytes_) return true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  scanned_ = 0;
  return false;
}

}  // namespace sorvex
