/*
 * Keeps a process-wide table from path text to the object that path was judged to name, and
 * compares open descriptors with it. pin() adds an entry and returns a hold whose destruction
 * removes exactly that entry. agrees() and isPinned() look paths up under the same mutex.
 */
#include "SorvexCore/Platform/PinnedPlaces.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "SorvexCore/Platform/DescriptorFacts.h"

namespace sorvex {

namespace {

struct Object {
  FileIdentity identity;
  std::uint64_t mount = 0;
  friend bool operator==(const Object&, const Object&) = default;
};

std::optional<Object> objectOf(int fd) {
  auto identity = DescriptorFacts::identity(fd);
  auto mount = DescriptorFacts::mountID(fd);
  if (!identity || !mount) return std::nullopt;
  return Object{*identity, *mount};
}

struct Table {
  std::mutex mutex;
  // A multimap, because several holds may pin one path at once. Its iterators stay valid while
  // other pins come and go, which lets each Entry erase its own.
  std::multimap<std::string, Object, std::less<>> pins;
};

Table& table() {
  static Table* shared = new Table;  // outlives every hold, also those of static objects
  return *shared;
}

// Removes its pin when the last hold goes.
struct Entry {
  using Place = std::multimap<std::string, Object, std::less<>>::iterator;
  explicit Entry(Place at) : at(at) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Place at;
  ~Entry() {
    std::lock_guard lock(table().mutex);
    table().pins.erase(at);
  }
};

}  // namespace

PinnedPlaces::Hold PinnedPlaces::pin(std::string path, int fd) {
  auto object = objectOf(fd);
  if (!object) return nullptr;
  std::lock_guard lock(table().mutex);
  return std::make_shared<const Entry>(table().pins.emplace(std::move(path), *object));
}

bool PinnedPlaces::agrees(std::string_view path, int fd) {
  {
    std::lock_guard lock(table().mutex);
    if (!table().pins.contains(path)) return true;
  }
  // The descriptor is examined without the lock, so the pins are looked up afresh afterwards.
  // While a pin exists, a descriptor that yields no identity or mount counts as disagreeing.
  auto object = objectOf(fd);
  std::lock_guard lock(table().mutex);
  auto [first, last] = table().pins.equal_range(path);
  for (auto it = first; it != last; ++it) {
    if (!object || it->second != *object) return false;
  }
  return true;
}

bool PinnedPlaces::isPinned(std::string_view path) {
  std::lock_guard lock(table().mutex);
  return table().pins.contains(path);
}

}  // namespace sorvex
