/*
 * Hands a posted notification to the observers registered under its name. Registering adds an
 * observer to a list behind a mutex and returns a token whose release switches the observer off
 * and takes it out. A post copies the matching observers under the mutex, then calls them directly
 * or through their queues.
 */
#include "SorvexCore/Platform/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

struct NotificationCenter::Registry {
  struct Observer {
    std::string name;
    std::shared_ptr<DispatchQueue> queue;  // null: the posting thread
    std::function<void(const Notification&)> block;
    std::atomic<bool> active{true};
  };

  std::mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers;

  void remove(const Observer* observer) {
    std::shared_ptr<Observer> removed;  // released after the lock: it owns the caller's block
    std::lock_guard lock(mutex);
    for (auto it = observers.begin(); it != observers.end(); ++it) {
      if (it->get() == observer) {
        removed = std::move(*it);
        observers.erase(it);
        break;
      }
    }
  }
};

namespace {

using Observer = NotificationCenter::Registry::Observer;

// Releasing the token ends the observation; it may outlive the centre.
class Registration {
 public:
  Registration(std::weak_ptr<NotificationCenter::Registry> registry, std::shared_ptr<Observer> observer)
      : registry(std::move(registry)), observer(std::move(observer)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  ~Registration() {
    // Switched off before the removal, so a post that copied this observer earlier still finds it
    // inactive.
    observer->active.store(false);
    if (auto alive = registry.lock()) alive->remove(observer.get());
  }

 private:
  std::weak_ptr<NotificationCenter::Registry> registry;
  std::shared_ptr<Observer> observer;
};

void deliver(const Observer& observer, const Notification& notification) {
  // Read at delivery, not at the post: a queued block is skipped once the token is gone, but one
  // already begun is not waited for.
  if (observer.active.load()) observer.block(notification);
}

}  // namespace

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter* center = new NotificationCenter;  // posts may come until the very end
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, DispatchQueue* queue,
                                                          std::function<void(const Notification&)> block) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  // Requires a queue already owned by a shared_ptr; the observer then keeps it alive.
  if (queue) observer->queue = queue->shared_from_this();
  observer->block = std::move(block);
  {
    std::lock_guard lock(registry_->mutex);
    registry_->observers.push_back(observer);
  }
  return std::make_shared<Registration>(registry_, std::move(observer));
}

void NotificationCenter::post(std::string name, std::any object, std::map<std::string, std::any, std::less<>> userInfo) {
  // Blocks run from this copy with the mutex free, so one may post, register or release a token
  // without deadlock. An observer added meanwhile misses this post.
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(registry_->mutex);
    for (auto& observer : registry_->observers)
      if (observer->name == name) matching.push_back(observer);
  }
  if (matching.empty()) return;
  // The name is moved only now, after the comparisons; direct and queued deliveries read the same
  // object.
  auto notification = std::make_shared<const Notification>(Notification{std::move(name), std::move(object), std::move(userInfo)});
  for (auto& observer : matching) {
    if (!observer->queue || observer->queue->isCurrent()) {
      deliver(*observer, *notification);
    } else {
      // The closure co-owns both, as it may run after this call has returned.
      observer->queue->async([observer, notification] { deliver(*observer, *notification); });
    }
  }
}

}  // namespace sorvex
