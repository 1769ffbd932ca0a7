#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

// Runs a handler on a serial queue whenever a descriptor has data to read (or its end, or an
// error), like a dispatch read source; a write source instead waits for room to write (or an
// error). One shared epoll thread of the process watches every source; one descriptor takes one
// source, so a write source watches a duplicate of the descriptor. The handler is not submitted
// again before its last run has returned, so it reads at its own pace; data it leaves unread
// fires it again.
//
// A source starts suspended. cancel() stops it for good: the handler is never started afterwards,
// and the cancel handler then runs on the queue, after any run of the handler already submitted,
// so it may close the descriptor. The queue must be serial.
class ReadSource : public std::enable_shared_from_this<ReadSource> {
 public:
  enum class Event { readable, writable };

  static std::shared_ptr<ReadSource> make(int fd, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler,
                                          std::function<void()> cancelHandler = {}, Event event = Event::readable);
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  void resume();
  void suspend();
  void cancel();
  bool isCancelled() const;

  // The epoll thread's entry: the descriptor is ready.
  void fire();

 private:
  ReadSource(int fd, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler,
             std::function<void()> cancelHandler, Event event);
  void armLocked();
  void runHandler();

  const int fd_;
  const Event event_;
  const std::uint64_t token_;
  const std::shared_ptr<DispatchQueue> queue_;
  std::function<void()> handler_;  // called only on the queue
  std::function<void()> cancelHandler_;

  mutable std::mutex mutex_;
  bool registered_ = false;  // added to the epoll set
  bool armed_ = false;       // waiting for one readiness event
  bool inFlight_ = false;    // a run of the handler is submitted or running
  bool suspended_ = true;
  bool cancelled_ = false;
};

}  // namespace sorvex
