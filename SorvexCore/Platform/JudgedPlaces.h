#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sorvex {

// What one call judged, owned by that call: each object with the real path it was judged at,
// kept open by a descriptor of its own (O_PATH), which keeps its mount too, so that the mount's id
// names that mount for as long as it is pinned. The paths the call hands on are opened by
// DescriptorFacts::openWithoutLinks, whose contract says what they may reach. Copies share the
// pins (a handle: a const one still pins and lets go); `release` lets them go for every copy,
// once the call's answer is sent. Another call's pins never play a part. One made by default
// judges nothing: paths lead where they lead.
class JudgedPlaces {
 public:
  JudgedPlaces() = default;
  // The pins of a call that judges: empty until it pins what it judged.
  static JudgedPlaces judging();

  bool judges() const { return state_ != nullptr; }
  // What a pin answers for: the object itself, or a folder with everything below it, judged with
  // it (an item carried whole).
  enum class Extent { itself, withContents };
  // Pins the object open as `fd`, judged at the real path `path` (a descriptor of its own is
  // kept); nothing when the descriptor tells nothing, or once released.
  void pin(std::string path, int fd, Extent extent = Extent::itself) const;
  // Whether the object open as `fd` is one pinned: the same file on the same mount.
  bool pins(int fd) const;
  // Whether `path` is a path this call judged, and, when it is, whether the object open as `fd` is
  // what it was judged to be.
  bool judged(std::string_view path) const;
  bool agrees(std::string_view path, int fd) const;
  // Whether the folder open as `folderFD` stands, by "..", at a folder this call pinned, or below
  // one it pinned with its contents, and that folder still where it was pinned: every folder above it,
  // up to the root, the one it was pinned under. A folder moved since it was judged, one reached in a
  // folder that was, and one below a folder pinned only itself (whose other contents were never
  // judged: a hidden folder may lie there) do not.
  bool standsWherePinned(int folderFD) const;
  // Lets every pin go: nothing is pinned, or admitted, after it.
  void release() const;
  bool isReleased() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sorvex
