#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "LineRequests.h"
#include "SpillBuffer.h"

namespace sorvex {

// The requests a connection has passed on and not seen answered, in a fixed amount of memory
// however many there are: the records spill to a file like the line's own records, and a fixed
// table of chains (by the key's hash) finds them. A chain holds only the requests still owed, so
// an answer looks at few records; the file empties whenever nothing is owed. Not thread-safe.
class OwedRequests {
 public:
  static constexpr std::size_t chains = 65'536;
  static constexpr std::size_t recordMemoryBytes = 65'536;

  OwedRequests();

  std::size_t count() const { return count_; }
  // Where the next record goes: a line's requests added after it can be taken back together.
  std::uint64_t mark() const { return records_.size(); }
  void add(const RequestID& id, std::uint64_t line);
  // One request with this key has its answer: false when none is owed. Its stored text goes.
  bool settle(std::string_view key, IDStore& store);
  // Takes back every request added since `mark` that is still owed.
  void takeBack(std::uint64_t mark);
  // Every request still owed, in the order added; then nothing is owed.
  void drain(const std::function<void(const RequestID&)>& each);

 private:
  struct Header {
    std::uint64_t next = 0;  // 1 + the offset of the next record of the chain; 0 for none
    std::uint8_t owed = 1;
    std::uint8_t keyLength = 0;
  };
  static std::size_t chainOf(std::string_view key);
  Header header(std::uint64_t offset) const;
  void setNext(std::uint64_t previous, std::uint64_t chain, std::uint64_t next);
  // The record at `offset` and where the next one starts.
  std::uint64_t read(std::uint64_t offset, Header& header, RequestID& id) const;
  // Every record from `from` on, in order: each(offset, owed, id).
  template <class Each>
  void walk(std::uint64_t from, const Each& each) const;
  void unlink(std::uint64_t offset, std::string_view key);
  // Nothing is owed any more: what is left of the records goes.
  void emptied();
  void clear();

  SpillBuffer records_{recordMemoryBytes};
  std::string record_;  // the one being written
  std::unique_ptr<std::array<std::uint64_t, chains>> heads_;  // 1 + offset of each chain's newest
  std::size_t count_ = 0;
};

}  // namespace sorvex
