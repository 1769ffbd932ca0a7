#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/SystemFileManager.h"

namespace sorvex::testing {

// The system's file manager with failures on demand: a chosen call fails with a chosen errno, a
// copy can fail or stop after some bytes, a copy's data can be corrupted, and any call can be held
// at a gate until the test opens it. Everything else reaches the real file system.
class ScriptedFileManager : public FileManager {
 public:
  // Fails the next `times` calls named `call` ("openFolder", "status", "contents", "createDirectory",
  // "moveItem", "removeItem", "removeCopied", "flush", "trashItem", "trashCopied", "copyItem", ...) whose first
  // path ends with `suffix`.
  void fail(const std::string& call, int error, int times = 1, std::string suffix = {}) {
    std::lock_guard guard(lock_);
    failures_[call] = {error, times, std::move(suffix)};
  }
  // A copy of a regular file that fails with `error` once `after` bytes have been written.
  void failCopyAfter(std::int64_t after, int error, int times = 1) {
    std::lock_guard guard(lock_);
    copyFailure_ = {error, times, {}};
    copyFailAfter_ = after;
  }
  // Flips one byte of the next `times` copies of regular files.
  void corruptCopies(int times) {
    std::lock_guard guard(lock_);
    corruptions_ = times;
  }
  // Called with each chunk a copy reports (after it was counted), on the worker.
  std::function<void(std::int64_t total)> onChunk;
  // Called on the worker before each call reaches the system, with the call's name and its first
  // path: where a test changes the tree under a running walk.
  std::function<void(const std::string& call, const std::filesystem::path& path)> beforeCall;
  // Holds calls named `call` until open() (a later call of it passes).
  void gate(const std::string& call) {
    std::lock_guard guard(lock_);
    gated_ = call;
    opened_ = false;
    arrived_ = false;
  }
  void waitForGate() {
    std::unique_lock guard(lock_);
    condition_.wait(guard, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    opened_ = true;
    condition_.notify_all();
  }
  int calls(const std::string& call) {
    std::lock_guard guard(lock_);
    return counts_[call];
  }

  using FileManager::contents;
  using FileManager::copyItem;
  using FileManager::copyMetadata;
  using FileManager::createDirectory;
  using FileManager::exchangeItems;
  using FileManager::moveItem;
  using FileManager::openForReading;
  using FileManager::removeItem;
  using FileManager::replaceItem;
  using FileManager::status;
  using FileManager::statusFollowingLinks;
  using FileManager::trashCopied;
  using FileManager::trashItem;

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override {
    if (int e = enter("openFolder", [&] { return path; })) return std::unexpected(e);
    return system().openFolder(path);
  }
  std::expected<OpenFolder, int> openFolder(const Place& place) override {
    if (int e = enter("openFolder", [&] { return place.path(); })) return std::unexpected(e);
    return system().openFolder(place);
  }
  std::expected<ItemStatus, int> status(const Place& place) override {
    if (int e = enter("status", [&] { return place.path(); })) return std::unexpected(e);
    return system().status(place);
  }
  std::expected<ItemStatus, int> statusFollowingLinks(const Place& place) override {
    if (int e = enter("statusFollowingLinks", [&] { return place.path(); })) return std::unexpected(e);
    return system().statusFollowingLinks(place);
  }
  std::expected<std::vector<std::string>, int> contents(const OpenFolder& folder) override {
    if (int e = enter("contents", [&] { return folder.path(); })) return std::unexpected(e);
    return system().contents(folder);
  }
  std::expected<void, int> createDirectory(const Place& place) override {
    if (int e = enter("createDirectory", [&] { return place.path(); })) return std::unexpected(e);
    return system().createDirectory(place);
  }
  std::expected<void, int> moveItem(const Place& from, const Place& to) override {
    if (int e = enter("moveItem", [&] { return from.path(); })) return std::unexpected(e);
    return system().moveItem(from, to);
  }
  std::expected<void, int> exchangeItems(const Place& a, const Place& b) override {
    if (int e = enter("exchangeItems", [&] { return a.path(); })) return std::unexpected(e);
    return system().exchangeItems(a, b);
  }
  std::expected<void, int> replaceItem(const Place& from, const Place& to) override {
    if (int e = enter("replaceItem", [&] { return from.path(); })) return std::unexpected(e);
    return system().replaceItem(from, to);
  }
  std::expected<void, int> removeItem(const Place& place) override {
    if (int e = enter("removeItem", [&] { return place.path(); })) return std::unexpected(e);
    return system().removeItem(place);
  }
  std::expected<CopiedRemoval, int> removeCopied(const Place& place, const CopiedObject& copied) override {
    if (int e = enter("removeCopied", [&] { return place.path(); })) return std::unexpected(e);
    return system().removeCopied(place, copied);
  }
  std::expected<void, int> flush(const OpenFolder& folder) override {
    if (int e = enter("flush", [&] { return folder.path(); })) return std::unexpected(e);
    return system().flush(folder);
  }
  std::expected<std::filesystem::path, int> trashItem(const Place& place) override {
    if (int e = enter("trashItem", [&] { return place.path(); })) return std::unexpected(e);
    return system().trashItem(place);
  }
  std::expected<std::optional<std::filesystem::path>, int> trashCopied(const Place& place,
                                                                       const CopiedObject& copied) override {
    if (int e = enter("trashCopied", [&] { return place.path(); })) return std::unexpected(e);
    return system().trashCopied(place, copied);
  }
  std::expected<CopiedObject, int> copyItem(const Place& from, const Place& to, const ChunkCallback& chunk,
                                            bool regularFile, bool sourceGoes) override {
    if (int e = enter("copyItem", [&] { return from.path(); })) return std::unexpected(e);
    std::int64_t total = 0;
    int failWith = 0;
    std::int64_t failAfter = 0;
    {
      std::lock_guard guard(lock_);
      if (copyFailure_.times > 0) {
        failWith = copyFailure_.error;
        failAfter = copyFailAfter_;
      }
    }
    bool injected = false;
    auto copied = system().copyItem(from, to, [&](std::int64_t bytes) {
      total += bytes;
      if (!chunk(bytes)) return false;
      if (onChunk) onChunk(total);
      if (failWith != 0 && total >= failAfter) {
        injected = true;
        return false;
      }
      return true;
    }, regularFile, sourceGoes);
    if (injected) {
      std::lock_guard guard(lock_);
      copyFailure_.times -= 1;
      return std::unexpected(failWith);
    }
    if (copied && corruptNow()) flipFirstByte(to.path());
    return copied;
  }
  std::expected<void, int> copyMetadata(const Place& from, const Place& to,
                                        const std::optional<ItemStatus>& before) override {
    if (int e = enter("copyMetadata", [&] { return from.path(); })) return std::unexpected(e);
    return system().copyMetadata(from, to, before);
  }
  std::expected<RegularFile, int> openForReading(const Place& place) override {
    if (int e = enter("openForReading", [&] { return place.path(); })) return std::unexpected(e);
    return system().openForReading(place);
  }
  std::expected<std::string, int> linkTarget(const Place& place) override {
    if (int e = enter("linkTarget", [&] { return place.path(); })) return std::unexpected(e);
    return system().linkTarget(place);
  }

 private:
  struct Failure {
    int error = 0;
    int times = 0;
    std::string suffix;
  };
  static FileManager& system() { return SystemFileManager::shared(); }

  // `where` makes the call's path, only when a hook or a failure by suffix asks for it: a path is
  // as long as the tree is deep, and a deep walk makes thousands of calls.
  template <class Where>
  int enter(const std::string& call, const Where& where) {
    if (beforeCall) beforeCall(call, where());
    std::unique_lock guard(lock_);
    counts_[call] += 1;
    if (gated_ == call && !opened_) {
      arrived_ = true;
      condition_.notify_all();
      condition_.wait(guard, [this] { return opened_; });
    }
    auto found = failures_.find(call);
    if (found == failures_.end() || found->second.times <= 0) return 0;
    if (!found->second.suffix.empty() && !where().native().ends_with(found->second.suffix)) return 0;
    found->second.times -= 1;
    return found->second.error;
  }
  bool corruptNow() {
    std::lock_guard guard(lock_);
    if (corruptions_ <= 0) return false;
    corruptions_ -= 1;
    return true;
  }
  static void flipFirstByte(const std::filesystem::path& path) {
    auto status = SystemFileManager::shared().status(path);
    if (!status || !status->isRegular() || status->status.size == 0) return;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(0);
    byte = static_cast<char>(byte ^ 0x5A);
    file.write(&byte, 1);
  }

  std::mutex lock_;
  std::condition_variable condition_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, int> counts_;
  Failure copyFailure_;
  std::int64_t copyFailAfter_ = 0;
  int corruptions_ = 0;
  std::string gated_;
  bool opened_ = true;
  bool arrived_ = false;
};

}  // namespace sorvex::testing
