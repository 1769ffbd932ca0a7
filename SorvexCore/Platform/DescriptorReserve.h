#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// A few descriptors held back for the moment the process runs out: a server that meets the
// descriptor limit gives them back, so that what it already serves (a tool that opens a file) can
// go on, and takes them again before it accepts more. Not thread-safe: one owner at a time.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(std::size_t count);

  // Takes the descriptors back; false, holding none, when the process cannot open them all.
  bool refill();
  // Gives every held descriptor back to the process.
  void release();
  bool isFull() const { return held_.size() == count_; }

  // How many more descriptors the process may open now, counted without opening one (a look
  // that opened them would leave the process none for that instant); nullopt when the limit is
  // too high to count cheaply.
  static std::optional<std::size_t> available();

 private:
  const std::size_t count_;
  std::vector<OwnedFD> held_;
};

}  // namespace sorvex
