#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sorvex {

// Whether mounts of this process's mount namespace were attached or detached (made, taken off or
// moved, mount --move there and back included) since a mark was taken. The kernel tells each such
// mount by its unique id (fanotify's mount events) to a process that may administer the
// namespace; to any other it tells only that the namespace's table changed (a poll of its
// mountinfo), and then any change counts for every mount. A change is told once asked, however
// soon after it: its events are queued after it is made, but the table counts it while it is made,
// and a change counted since the last look is waited for.
class MountEvents {
 public:
  class Mark {
   public:
    // Whether a mount of `mounts` (unique ids, DescriptorFacts::mountID) was attached or detached
    // since the mark was taken, or, where the kernel tells no mount by its id, whether anything was.
    // Once seen, always. A mark that could not be taken has seen a change.
    bool sawChange(const std::vector<std::uint64_t>& mounts) const;

    struct State;

   private:
    friend class MountEvents;
    std::shared_ptr<State> state_;
  };

  static Mark mark();
};

}  // namespace sorvex
