/*
 * Sends each log line to the installed sink, or to standard error when there is none. The sink is
 * shared state behind a mutex, held only to copy or swap the pointer.
 */
#include "SorvexCore/Platform/Log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

namespace sorvex {
namespace {

struct SinkState {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;  // null: standard error
};

SinkState& sinkState() {
  static SinkState* state = new SinkState;  // lines may be logged until the very end
  return *state;
}

void writeToStandardError(std::string_view line) {
  std::string text(line);
  text += '\n';
  // One write per line: the kernel keeps lines of concurrent writers apart.
  const char* data = text.data();
  std::size_t left = text.size();
  // A partial write continues with the remaining bytes; an error other than an interruption drops
  // the rest of the line.
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void logLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::shared_ptr<const LogSink> sink;
  {
    auto& state = sinkState();
    std::lock_guard lock(state.mutex);
    // The copied pointer keeps the sink alive if another thread replaces it meanwhile. Calling it
    // outside the lock lets a sink log or install another without deadlock.
    sink = state.sink;
  }
  if (sink)
    (*sink)(line);
  else
    writeToStandardError(line);
}

LogSink setLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  {
    auto& state = sinkState();
    std::lock_guard lock(state.mutex);
    // After the swap `next` holds the previous sink, which is copied and released outside the
    // lock.
    state.sink.swap(next);
  }
  return next ? *next : LogSink{};
}

}  // namespace sorvex
