#pragma once

#include <memory>
#include <mutex>

namespace sorvex {

// The cancellation token of long file-system work (listings, folder sizes, tag reads, searches),
// shared by the requester and the worker. Once cancelled it stays cancelled; a token serves one
// piece of work. Any thread may call both operations.
class ListingToken {
 public:
  ListingToken() = default;
  ListingToken(const ListingToken&) = delete;
  ListingToken& operator=(const ListingToken&) = delete;

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
};

}  // namespace sorvex
