#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sorvex {

class DispatchQueue;

struct Notification {
  std::string name;
  std::any object;
  std::map<std::string, std::any, std::less<>> userInfo;
};

// The in-process notification centre.
class NotificationCenter {
 public:
  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& shared();

  // The observer stays registered until the token is released; after that it is never called again,
  // not even for posts already on their way to its queue.
  using Token = std::shared_ptr<void>;
  // With a queue, the observer runs on it: at once when the posting thread is already running that
  // queue's work, else asynchronously. Without one it runs synchronously on the posting thread.
  [[nodiscard]] Token addObserver(std::string name, DispatchQueue* queue,
                                  std::function<void(const Notification&)> block);
  void post(std::string name, std::any object = {}, std::map<std::string, std::any, std::less<>> userInfo = {});

  struct Registry;

 private:
  // Shared with the tokens, which may outlive the centre.
  std::shared_ptr<Registry> registry_;
};

}  // namespace sorvex
