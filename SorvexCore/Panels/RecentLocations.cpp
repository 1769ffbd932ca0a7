/*
 * Keeps a list of visited folders in memory and writes it to disk in the background. Changes edit
 * paths_ under mutex_ and then go through scheduleSave, which saves at once or starts one timer on
 * the main queue. saveNow copies the list, turns it into JSON and hands the bytes to the serial
 * queue. The mutex is released before each of these calls, because they lock it again and
 * std::mutex is not recursive.
 */
#include "SorvexCore/Panels/RecentLocations.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {

namespace {

// A list of a hundred paths is a few kilobytes; nothing larger is read.
constexpr std::size_t kMaxRecentFileBytes = 16 << 20;

std::vector<std::string> loadPaths(const std::filesystem::path& fileURL, std::size_t limit) {
  auto text = readWholeFile(fileURL, kMaxRecentFileBytes);
  if (!text) return {};
  auto root = parseJSONObjectGraph(*text);
  if (!root || !root->is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& element : *root) {
    // One element that is not a string discards the whole list, even past the limit: with limit 2,
    // ["a","b","c"] gives a and b, but ["a","b",3] gives nothing.
    if (!element.is_string()) return {};
    if (paths.size() < limit) paths.push_back(element.get<std::string>());
  }
  return paths;
}

}  // namespace

std::filesystem::path RecentLocations::defaultFileURL() { return supportDirectory() / "recent.json"; }

RecentLocations& RecentLocations::shared() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static auto* const recent = new std::shared_ptr<RecentLocations>(make(defaultFileURL(), defaultLimit));
  return **recent;
}

std::shared_ptr<RecentLocations> RecentLocations::make(std::filesystem::path fileURL, std::size_t limit) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object for
  // weak_from_this in scheduleSave to work.
  return std::shared_ptr<RecentLocations>(new RecentLocations(std::move(fileURL), limit));
}

RecentLocations::RecentLocations(std::filesystem::path fileURL, std::size_t limit)
    : fileURL_(std::move(fileURL)),
      limit_(limit),
      ioQueue_(DispatchQueue::makeSerial("sorvex.recent", QualityOfService::utility)),
      paths_(loadPaths(fileURL_, limit_)) {}

RecentLocations::~RecentLocations() = default;

std::vector<std::string> RecentLocations::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::vector<std::filesystem::path> RecentLocations::urls() const {
  std::vector<std::filesystem::path> urls;
  // paths() returns a copy, so moving its strings out leaves the stored list intact.
  for (auto& path : paths()) urls.emplace_back(std::move(path));
  return urls;
}

double RecentLocations::saveDelay() const {
  std::lock_guard lock(mutex_);
  return saveDelay_;
}

// Applies to later changes; a timer already running keeps its delay.
void RecentLocations::setSaveDelay(double seconds) {
  std::lock_guard lock(mutex_);
  saveDelay_ = seconds;
}

void RecentLocations::record(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return;
  std::string path = standardizedPath(folder).string();
  {
    std::lock_guard lock(mutex_);
    if (!paths_.empty() && paths_.front() == path) return;
    // Erasing first keeps entries unique, and cutting after the insert drops the oldest: with
    // limit 3, [a, b, c] becomes [c, a, b] on recording c, and [d, a, b] on recording d.
    std::erase(paths_, path);
    paths_.insert(paths_.begin(), path);
    if (paths_.size() > limit_) paths_.resize(limit_);
  }
  scheduleSave();
}

void RecentLocations::remove(std::string_view path) {
  {
    std::lock_guard lock(mutex_);
    if (std::erase(paths_, path) == 0) return;
  }
  scheduleSave();
}

void RecentLocations::clear() {
  {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }
  scheduleSave();
}

void RecentLocations::scheduleSave() {
  double delay = 0;
  {
    std::lock_guard lock(mutex_);
    delay = saveDelay_;
    if (delay > 0) {
      // The pending save reads the list when it fires, so it also covers this change. With a delay
      // of 1 second, changes at 0, 0.4 and 0.9 lead to one write.
      if (saveScheduled_) return;
      saveScheduled_ = true;
    }
  }
  if (delay <= 0) {
    saveNow();
    return;
  }
  // A weak pointer, so a waiting timer does not keep the list alive; if the list is gone, the
  // timer does nothing.
  std::weak_ptr<RecentLocations> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(delay, [weak] {
    auto recent = weak.lock();
    if (!recent) return;
    {
      std::lock_guard lock(recent->mutex_);
      // Cleared before the list is copied, so a change that comes after the copy starts a new
      // timer instead of relying on this save.
      recent->saveScheduled_ = false;
    }
    recent->saveNow();
  });
}

void RecentLocations::saveNow() {
  nlohmann::json array = nlohmann::json::array();
  for (auto& path : paths()) array.push_back(std::move(path));
  auto data = JSONWriter::write(array);
  if (!data) return;
  // Only the bytes and the file's location cross to the write queue.
  ioQueue_->async([fileURL = fileURL_, data = std::move(*data)] {
    auto fail = [](const std::string& description) {
      logLine("Sorvex: failed to save recent locations: " + description);
    };
    if (auto created = createDirectories(fileURL.parent_path()); !created) {
      return fail("could not create the folder " + fileURL.parent_path().string() + ": " + created.error().message);
    }
    if (auto written = writeFileAtomically(fileURL, data); !written) {
      return fail("could not write " + fileURL.string() + ": " + written.error().message);
    }
  });
}

// The empty block runs only after the blocks queued before it, so its return means they are done.
void RecentLocations::flush() { ioQueue_->sync([] {}); }

}  // namespace sorvex
