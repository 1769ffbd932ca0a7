#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sorvex {

// What one call judged, owned by that call: each object with the real path it was judged at,
// kept open by a descriptor of its own (O_PATH), which keeps its mount too, so that the mount's id
// names that mount for as long as it is held. The paths the call hands on are opened by
// DescriptorFacts::openWithoutLinks, whose contract says what they may reach. Copies share the
// holds (a handle: a const one still holds and lets go); `release` lets them go for every copy,
// once the call's answer is sent. Another call's holds never play a part. One made by default
// judges nothing: paths lead where they lead.
class JudgedPlaces {
 public:
  JudgedPlaces() = default;
  // The holds of a call that judges: empty until it holds what it judged.
  static JudgedPlaces judging();

  bool judges() const { return state_ != nullptr; }
  // What a hold answers for: the object itself, or a folder with everything below it, judged with
  // it (an item carried whole).
  enum class Extent { itself, withContents };
  // Holds the object open as `fd`, judged at the real path `path` (a descriptor of its own is
  // kept); nothing when the descriptor tells nothing, or once released.
  void hold(std::string path, int fd, Extent extent = Extent::itself) const;
  // Whether the object open as `fd` is one held: the same file on the same mount.
  bool holds(int fd) const;
  // Whether `path` is a path this call judged, and, when it is, whether the object open as `fd` is
  // what it was judged to be.
  bool judged(std::string_view path) const;
  bool agrees(std::string_view path, int fd) const;
  // Whether the folder open as `folderFD` stands, by "..", at a folder this call holds, or below
  // one it holds with its contents, and that folder still where it was held: every folder above it,
  // up to the root, the one it was held under. A folder moved since it was judged, one reached in a
  // folder that was, and one below a folder held only itself (whose other contents were never
  // judged: a hidden folder may lie there) do not.
  bool standsWhereHeld(int folderFD) const;
  // Lets every hold go: nothing is held, or admitted, after it.
  void release() const;
  bool isReleased() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sorvex
