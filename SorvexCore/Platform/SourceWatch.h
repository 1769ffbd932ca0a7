#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct stat;

namespace sorvex {

// How a copy proves that its source did not change between the copy and the source's removal.
enum class SourceProof : std::uint8_t {
  // Every writer goes through this kernel: an inotify watch taken before the data is read sees each
  // write, truncation and attribute change, whatever the file system's clock keeps.
  watched,
  // A writer may be out of this kernel's sight (a network or user-space file system that serves
  // others too), or no watch could be taken: the source's content is compared with the copy's.
  content,
};

// A watch on one open file, taken before its data is read and kept until its name is removed. One
// process-wide inotify descriptor serves all watches; it is read only when a watch is asked, so an
// idle watch costs nothing. Two watches of one file share its state: a change seen by one is seen
// by both.
class SourceWatch {
 public:
  // The proof that the file system of the open file `fd` (whose status is `file`) allows; for
  // `watched`, the watch (when it cannot be taken, the proof is `content`). `knownLocal`: the
  // caller knows from an earlier answer that every writer of that file system is local.
  struct Taken {
    SourceProof proof = SourceProof::content;
    std::shared_ptr<SourceWatch> watch;
  };
  static Taken on(int fd, const struct stat& file, bool knownLocal);

  // While one lives on a thread, a watch refused there for the kernel's limit asks `makeRoom` once
  // to let go of the watches its caller can spare (sources that only wait for their removal), and
  // is taken again before the file is left to a comparison of contents.
  class RoomMaker {
   public:
    explicit RoomMaker(std::function<void()> makeRoom);
    ~RoomMaker();
    RoomMaker(const RoomMaker&) = delete;
    RoomMaker& operator=(const RoomMaker&) = delete;

   private:
    friend class SourceWatch;
    static void makeRoom();
    std::function<void()> makeRoom_;
    RoomMaker* outer_;
  };

  // Whether the file was written to, truncated, had its attributes or links changed, or was deleted
  // since the watch was taken. Lost events count as changes.
  bool changed();
  // Forgets the change of links that the caller's own removal of another name just made.
  void forgetOwnUnlink();

  struct State;
  explicit SourceWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sorvex
