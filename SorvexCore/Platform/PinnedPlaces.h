#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sorvex {

// Objects that paths were judged to name, for as long as an act on them may run. An act that opens
// such a path again by its text (DescriptorFacts::openWithoutLinks, LinkFreeFileManager) fails
// with EXDEV when the text leads to another object by then: a mount made over it since, a folder
// put in its place. So a judgement made on one object is never spent on another. Process-wide and
// thread-safe; a path no pin holds is opened as it is.
class PinnedPlaces {
 public:
  PinnedPlaces() = delete;

  // Keeps the pin while it lives.
  using Hold = std::shared_ptr<const void>;

  // Pins the absolute real path `path` to the object open as `fd` (its device, inode and mount);
  // none when the descriptor tells nothing.
  static Hold pin(std::string path, int fd);
  // Whether the object open as `fd` is what every live pin of `path` names; true when none does.
  static bool agrees(std::string_view path, int fd);
  // Whether a live pin holds `path`.
  static bool isPinned(std::string_view path);
};

}  // namespace sorvex
