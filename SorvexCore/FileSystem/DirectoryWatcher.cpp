#include "SorvexCore/FileSystem/DirectoryWatcher.h"

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Inotify.h"

namespace sorvex {

DirectoryWatcher::DirectoryWatcher(Private, std::filesystem::path url, double coalesce, std::function<void()> handler)
    : url_(std::move(url)), coalesce_(coalesce), handler_(std::move(handler)) {}

DirectoryWatcher::~DirectoryWatcher() { stop(); }

std::shared_ptr<DirectoryWatcher> DirectoryWatcher::make(std::filesystem::path url, double coalesce,
                                                         std::function<void()> handler) {
  auto watcher = std::make_shared<DirectoryWatcher>(Private{}, std::move(url), coalesce, std::move(handler));
  std::weak_ptr<DirectoryWatcher> weak = watcher;
  // Runs on the inotify thread: the event itself is handled on the main queue.
  auto source = watchFolder(watcher->url_, [weak] {
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->eventArrived();
    });
  });
  if (!source) return nullptr;
  watcher->source_ = std::move(*source);
  return watcher;
}

void DirectoryWatcher::stop() { source_.reset(); }

void DirectoryWatcher::eventArrived() {
  // Events already on their way to the main queue when the watcher stopped are dropped.
  if (!source_ || pending_) return;
  pending_ = true;
  std::weak_ptr<DirectoryWatcher> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(coalesce_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->pending_ = false;
    if (self->handler_) self->handler_();
  });
}

}  // namespace sorvex
