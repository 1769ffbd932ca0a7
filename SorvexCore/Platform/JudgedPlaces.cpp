#include "SorvexCore/Platform/JudgedPlaces.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

struct JudgedPlaces::State {
  struct Object {
    FileIdentity identity;
    std::uint64_t mount = 0;
    friend bool operator==(const Object&, const Object&) = default;

    static std::optional<Object> of(int fd) {
      auto identity = DescriptorFacts::identity(fd);
      auto mount = DescriptorFacts::mountID(fd);
      if (!identity || !mount) return std::nullopt;
      return Object{*identity, *mount};
    }
  };
  struct Held {
    std::string path;
    Object object;
    OwnedFD fd;
  };

  std::mutex mutex;
  std::vector<Held> held;
  bool released = false;
};

JudgedPlaces JudgedPlaces::judging() {
  JudgedPlaces places;
  places.state_ = std::make_shared<State>();
  return places;
}

void JudgedPlaces::hold(std::string path, int fd) const {
  if (!state_) return;
  auto object = State::Object::of(fd);
  if (!object) return;
  // Its own descriptor keeps the object and its mount while the call lasts, whoever closes `fd`.
  OwnedFD own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.isValid()) return;
  std::lock_guard lock(state_->mutex);
  if (state_->released) return;
  state_->held.push_back(State::Held{std::move(path), *object, std::move(own)});
}

bool JudgedPlaces::holds(int fd) const {
  if (!state_) return false;
  auto object = State::Object::of(fd);
  if (!object) return false;
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->held.begin(), state_->held.end(), [&](const State::Held& held) { return held.object == *object; });
}

bool JudgedPlaces::judged(std::string_view path) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->held.begin(), state_->held.end(), [&](const State::Held& held) { return held.path == path; });
}

bool JudgedPlaces::agrees(std::string_view path, int fd) const {
  if (!state_) return true;
  auto object = State::Object::of(fd);
  std::lock_guard lock(state_->mutex);
  return std::all_of(state_->held.begin(), state_->held.end(),
                     [&](const State::Held& held) { return held.path != path || (object && held.object == *object); });
}

void JudgedPlaces::release() const {
  if (!state_) return;
  std::vector<State::Held> letGo;
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    letGo.swap(state_->held);
  }
}

bool JudgedPlaces::isReleased() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

}  // namespace sorvex
