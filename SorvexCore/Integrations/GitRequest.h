#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace sorvex {

// The handle of one git status request. Cancelling it means its completion never runs; the first
// cancel also runs the handler the provider installed (which drops the request from its run).
class GitRequest {
 public:
  GitRequest();
  GitRequest(const GitRequest&) = delete;
  GitRequest& operator=(const GitRequest&) = delete;

  // A new random UUID per request, in its text form.
  const std::string& id() const { return id_; }

  void cancel();
  bool isCancelled() const;

  // Stores the cancel handler; when the request is already cancelled, runs it at once instead.
  // Runs outside the request's lock either way.
  void setOnCancel(std::function<void()> handler);

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

}  // namespace sorvex
