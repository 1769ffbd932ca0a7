#pragma once

#include <cstddef>
#include <span>

namespace sorvex {

// Fills the buffer from the kernel's random source (getrandom), waiting only while it is not yet
// seeded at boot. Never fails: an interrupted or short read is repeated.
void fillRandomBytes(std::span<std::byte> buffer);

}  // namespace sorvex
