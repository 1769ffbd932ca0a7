/*
 * Keeps, for one call, a list of objects it has judged, and answers whether a path or an open
 * descriptor still leads to one of them. Callers pin objects first and put the questions
 * afterwards; release ends both. An object is known by its file identity together with its mount,
 * and a folder also by the chain of folders above it. Copies of a handle share one State, whose
 * mutex guards the list and the released flag; descriptors are examined before that mutex is
 * taken.
 */
#include "SorvexCore/Platform/JudgedPlaces.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

namespace {

// The folders above the folder open as `fd`, by "..", up to the root (its own parent); none when
// one cannot be looked at.
std::optional<std::vector<FileIdentity>> foldersAbove(int fd) {
  // For /a/b this gives the identities of /a and then /, nearest first; for the root it gives an
  // empty list, which is a valid answer and differs from none.
  std::vector<FileIdentity> above;
  OwnedFD at;
  int current = fd;
  auto here = DescriptorFacts::identity(current);
  while (here) {
    OwnedFD up(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto parent = DescriptorFacts::identity(up.get());
    if (!parent) return std::nullopt;
    if (*parent == *here) return above;
    above.push_back(*parent);
    // The folder just left is closed only here, after its parent was opened through it, so a deep
    // path holds few descriptors at a time.
    at = std::move(up);
    current = at.get();
    here = parent;
  }
  return std::nullopt;
}

}  // namespace

struct JudgedPlaces::State {
  struct Object {
    FileIdentity identity;
    std::uint64_t mount = 0;
    friend bool operator==(const Object&, const Object&) = default;

    // Both facts are required: without the mount, one file seen through two bind mounts would pass
    // for one place.
    static std::optional<Object> of(int fd) {
      auto identity = DescriptorFacts::identity(fd);
      auto mount = DescriptorFacts::mountID(fd);
      if (!identity || !mount) return std::nullopt;
      return Object{*identity, *mount};
    }
  };
  struct Pinned {
    std::string path;
    Object object;
    OwnedFD fd;
    // For a folder: the folders above it, by "..", up to the root, as it was pinned.
    std::vector<FileIdentity> above;
    Extent extent = Extent::itself;
  };

  std::mutex mutex;
  std::vector<Pinned> pinned;
  bool released = false;
};

JudgedPlaces JudgedPlaces::judging() {
  JudgedPlaces places;
  places.state_ = std::make_shared<State>();
  return places;
}

void JudgedPlaces::pin(std::string path, int fd, Extent extent) const {
  if (!state_) return;
  auto object = State::Object::of(fd);
  if (!object) return;
  // Its own descriptor keeps the object and its mount while the call lasts, whoever closes `fd`.
  OwnedFD own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.isValid()) return;
  struct stat status;
  std::vector<FileIdentity> above;
  // When the chain cannot be read, `above` stays empty, as it does for the root and for a file. A
  // folder other than the root then matches nothing in standsWherePinned.
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) above = foldersAbove(fd).value_or(above);
  std::lock_guard lock(state_->mutex);
  // Checked under the lock that guards the push, so a pin racing with release cannot add an entry
  // after the list was emptied.
  if (state_->released) return;
  state_->pinned.push_back(State::Pinned{std::move(path), *object, std::move(own), std::move(above), extent});
}

bool JudgedPlaces::pins(int fd) const {
  if (!state_) return false;
  auto object = State::Object::of(fd);
  if (!object) return false;
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->pinned.begin(), state_->pinned.end(), [&](const State::Pinned& pin) { return pin.object == *object; });
}

bool JudgedPlaces::judged(std::string_view path) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->pinned.begin(), state_->pinned.end(), [&](const State::Pinned& pin) { return pin.path == path; });
}

bool JudgedPlaces::agrees(std::string_view path, int fd) const {
  if (!state_) return true;
  auto object = State::Object::of(fd);
  std::lock_guard lock(state_->mutex);
  // A path that was never pinned agrees with anything, so ask judged to tell the two cases apart.
  // A path pinned twice must match both pins, and an unreadable descriptor fails for a pinned
  // path.
  return std::all_of(state_->pinned.begin(), state_->pinned.end(),
                     [&](const State::Pinned& pin) { return pin.path != path || (object && pin.object == *object); });
}

bool JudgedPlaces::standsWherePinned(int folderFD) const {
  if (!state_) return true;
  auto chain = foldersAbove(folderFD);
  auto self = DescriptorFacts::identity(folderFD);
  if (!chain || !self) return false;
  // The chain now starts with the folder itself: for /a/b/c it is c, b, a, root.
  chain->insert(chain->begin(), *self);
  std::lock_guard lock(state_->mutex);
  for (std::size_t step = 0; step < chain->size(); ++step) {
    // At step 1 of that example, b is compared with the pins and the rest is a, root. A pin of b
    // counts only if it was made with its contents and had this same rest, so a b moved elsewhere
    // since no longer matches.
    const std::vector<FileIdentity> rest(chain->begin() + static_cast<std::ptrdiff_t>(step) + 1, chain->end());
    const bool pinned = std::any_of(state_->pinned.begin(), state_->pinned.end(), [&](const State::Pinned& each) {
      return (step == 0 || each.extent == Extent::withContents) && each.object.identity == (*chain)[step] &&
             each.above == rest;
    });
    if (pinned) return true;
  }
  return false;
}

void JudgedPlaces::release() const {
  if (!state_) return;
  // Declared outside the locked block, so the pinned descriptors are closed after the mutex is
  // free.
  std::vector<State::Pinned> letGo;
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    letGo.swap(state_->pinned);
  }
}

bool JudgedPlaces::isReleased() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

}  // namespace sorvex
