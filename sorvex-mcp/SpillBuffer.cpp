/*
 * Keeps a growing run of bytes in up to three regions that follow one another by offset: memory up
 * to a limit, then a file, then a tail waiting to go to that file. append fills them in that
 * order, and writePending moves the tail into the file once a piece is full. Reads go through
 * look, which serves one region at a time, so its callers loop until they have enough or get an
 * empty view.
 */
#include "SpillBuffer.h"

#include <algorithm>
#include <cstring>

namespace sorvex {

std::uint64_t SpillBuffer::append(std::string_view bytes) {
  const std::uint64_t offset = size_;
  // The file is created only when an append would pass the limit. A refusal is remembered, so
  // later appends go to memory without asking again.
  if (!spills() && size_ + bytes.size() > memoryBytes_ && !fileRefused_) {
    if (auto file = AnonymousFile::create()) {
      file_.emplace(std::move(*file));
    } else {
      fileRefused_ = true;
    }
  }
  if (!spills()) {
    memory_.append(bytes);
    size_ += bytes.size();
    return offset;
  }
  // After a truncate below the limit the file is still open. Memory must be full again before
  // bytes go past it, because file positions count from memoryBytes_.
  if (memory_.size() < memoryBytes_) {
    std::size_t room = std::min(bytes.size(), memoryBytes_ - memory_.size());
    memory_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    size_ += room;
  }
  if (bytes.empty()) return offset;
  // The tail begins where the file ends. This is noted only while it is empty, so later appends
  // extend the same piece.
  if (pending_.empty()) pendingStart_ = size_;
  pending_.append(bytes);
  size_ += bytes.size();
  if (pending_.size() >= pieceBytes) writePending();
  return offset;
}

void SpillBuffer::writePending() {
  if (!spills() || pending_.empty()) return;
  if (!file_->write(pending_, pendingStart_ - memoryBytes_)) {
    // The file cannot take more: everything moves back into memory.
    std::string spilled = read(memoryBytes_, pendingStart_ - memoryBytes_);
    file_.reset();
    fileRefused_ = true;
    memory_.append(spilled);
    memory_.append(pending_);
  }
  pending_.clear();
}

std::string_view SpillBuffer::look(std::uint64_t offset, std::uint64_t length, std::string& scratch) const {
  if (offset < memory_.size()) {
    return std::string_view(memory_).substr(offset, std::min<std::uint64_t>(length, memory_.size() - offset));
  }
  if (!spills() || offset >= size_) return {};
  if (!pending_.empty() && offset >= pendingStart_) {
    return std::string_view(pending_).substr(offset - pendingStart_, length);
  }
  // Bytes from pendingStart_ on are not in the file yet, so a file read stops there. With a limit
  // of 100, offset 150 is file position 50.
  const std::uint64_t fileEnd = pending_.empty() ? size_ : pendingStart_;
  scratch.resize(std::min<std::uint64_t>({length, pieceBytes, fileEnd - offset}));
  auto got = file_->read(scratch, offset - memoryBytes_);
  // A read that fails finds nothing; the caller stops at a short look.
  scratch.resize(got ? *got : 0);
  return scratch;
}

void SpillBuffer::read(std::uint64_t offset, std::uint64_t length,
                       const std::function<void(std::string_view)>& piece) const {
  length = offset >= size_ ? 0 : std::min(length, size_ - offset);
  std::string scratch;
  while (length > 0) {
    std::string_view part = look(offset, std::min<std::uint64_t>(length, pieceBytes), scratch);
    if (part.empty()) return;
    piece(part);
    offset += part.size();
    length -= part.size();
  }
}

std::string SpillBuffer::read(std::uint64_t offset, std::uint64_t length) const {
  std::string bytes;
  read(offset, length, [&](std::string_view part) { bytes.append(part); });
  return bytes;
}

std::size_t SpillBuffer::copy(std::uint64_t offset, char* into, std::size_t length) const {
  std::string scratch;  // only bytes from the file pass through it
  std::size_t copied = 0;
  while (copied < length) {
    std::string_view part = look(offset + copied, length - copied, scratch);
    if (part.empty()) break;
    std::memcpy(into + copied, part.data(), part.size());
    copied += part.size();
  }
  return copied;
}

void SpillBuffer::overwrite(std::uint64_t offset, std::string_view bytes) {
  if (offset >= size_) return;
  // Clipped to what was appended, so overwriting never grows the buffer. A range across regions is
  // then written part by part: memory, file, tail.
  bytes = bytes.substr(0, std::min<std::uint64_t>(bytes.size(), size_ - offset));
  if (offset < memory_.size()) {
    std::size_t count = std::min<std::uint64_t>(bytes.size(), memory_.size() - offset);
    std::memcpy(memory_.data() + offset, bytes.data(), count);
    bytes.remove_prefix(count);
    offset += count;
  }
  if (bytes.empty() || !spills()) return;
  const std::uint64_t fileEnd = pending_.empty() ? size_ : pendingStart_;
  if (offset < fileEnd) {
    std::size_t count = std::min<std::uint64_t>(bytes.size(), fileEnd - offset);
    (void)file_->write(bytes.substr(0, count), offset - memoryBytes_);
    bytes.remove_prefix(count);
    offset += count;
  }
  if (!bytes.empty()) std::memcpy(pending_.data() + (offset - pendingStart_), bytes.data(), bytes.size());
}

void SpillBuffer::truncate(std::uint64_t size) {
  if (size >= size_) return;
  size_ = size;
  if (size < memory_.size()) memory_.resize(size);
  if (!spills()) return;
  if (!pending_.empty() && size >= pendingStart_) {
    pending_.resize(size - pendingStart_);
    return;
  }
  // The cut lies before the tail, so the whole tail goes. The file stays open even at length 0,
  // ready for later appends.
  pending_.clear();
  (void)file_->truncate(size > memoryBytes_ ? size - memoryBytes_ : 0);
}

void SpillBuffer::release(std::uint64_t offset, std::uint64_t length) {
  if (!spills() || offset + length <= memoryBytes_) return;
  const std::uint64_t fileEnd = pending_.empty() ? size_ : pendingStart_;
  // Only the part inside the file can be released. With a limit of 100 and a file end of 300,
  // release(50, 100) covers offsets 100 to 150, file positions 0 to 50.
  std::uint64_t start = std::max<std::uint64_t>(offset, memoryBytes_);
  std::uint64_t end = std::min<std::uint64_t>(offset + length, fileEnd);
  if (end > start) file_->release(start - memoryBytes_, end - start);
}

bool SpillBuffer::Cursor::take(char* into, std::size_t length) {
  if (offset_ > buffer_.size() || length > buffer_.size() - offset_) return false;
  while (length > 0) {
    std::string_view part;
    if (offset_ >= windowStart_ && offset_ < windowStart_ + window_.size()) {
      part = std::string_view(window_).substr(offset_ - windowStart_);
    } else {
      windowStart_ = offset_;
      part = buffer_.look(offset_, buffer_.size() - offset_, window_);
      // windowStart_ has already moved, so old file bytes left in the window would be taken for
      // the bytes at the new offset. The view itself stays valid, as it points into the buffer and
      // not into the window.
      if (part.data() != window_.data()) window_.clear();  // a view of memory: nothing kept
      if (part.empty()) return false;
    }
    std::size_t count = std::min(length, part.size());
    std::memcpy(into, part.data(), count);
    into += count;
    length -= count;
    offset_ += count;
  }
  return true;
}

}  // namespace sorvex
